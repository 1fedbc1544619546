// The protocol trace: what a scripted exchange with the peer writes, with times, threads,
// handles, serials and page checks masked, and no secret in it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "peer/fixtures.h"
#include "support/trace.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Runs library calls against a scripted TestPeer with the trace written to a scratch file, then
// compares that file with the expected text. For each case the optional login comes first, then
// the peer's script, then the trace is opened, the call made, the trace closed and the file read.
// Values that change from run to run are replaced by fixed letters before the comparison, while
// the search for secrets uses the raw text, so masking cannot hide a leak. A last test checks that
// a trace switched off leaves no file.
std::string masked(const std::string& text) {
    std::string s = text;
    // The multiline flag lets ^ match at the start of every line; without it only the first line's
    // time and thread number might be removed.
    s = std::regex_replace(
        s, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} T\d+ )", std::regex::multiline),
        "");
    // Needs eight hex digits, so the "h=-" of a call that has no handle yet passes through and can
    // be expected literally.
    s = std::regex_replace(s, std::regex(R"(h=[0-9a-f]{8})"), "h=H");
    s = std::regex_replace(s, std::regex(R"(serial \d+)"), "serial S");
    s = std::regex_replace(s, std::regex(R"(check [0-9a-f]{8})"), "check C");
    // The newline ties the match to the duration that ends a call line.
    s = std::regex_replace(s, std::regex(R"(\d+ us\n)"), "T us\n");
    return s;
}

// Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string,
// which then fails the comparison with the expected text.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds the same form as the trace's byte dumps, two digits and a space per byte without a
// trailing space: "abc" gives "61 62 63". The unsigned char matters, since a negative char would
// print as eight digits.
std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Distinctive values, so that finding either of them in a trace can only mean that the login data
// got through.
const std::u16string kCanaryUser = u"canary-user-5150";
const std::u16string kCanaryPassword = u"Canary-Pw-4417";

// One row per exchange. The script runs after the optional login, so the login cannot use up a
// scripted answer. The handle is passed by reference because the login row's call is what fills it
// in. The expected text is in masked form.
struct TraceCase {
    const char* what;
    int level;
    bool loginFirst;  // log in before the trace opens
    std::function<void(TestPeer&)> script;
    std::function<int32_t(TestPeer&, TOV_HCONN&)> call;
    int32_t result;
    const char* expected;
};

// Sends "abc" as block 1, nothing as block 2 and "z" as block 3; the trace shows no line for the
// empty one. The capacity sizes the buffer and goes in as the length, and the length that comes
// back is dropped because the trace is what is checked.
int32_t command50(TOV_HCONN h, int32_t timeout, int32_t capacity) {
    std::vector<uint8_t> reply(static_cast<size_t>(capacity));
    int32_t len = capacity;
    return TOV_CommandEx(h, 50, 1, timeout, reply.data(), &len, "abc", 3, 1, nullptr, 0, 0, "z", 1);
}

}  // namespace

TEST(Trace, ScriptedExchanges) {
    // Message lengths include a 28-byte header: a 5-byte reply gives 33 and an empty one 28. The
    // 2500-byte reply gives 2528, which arrives in pages of 1004 + 1004 + 520. Each level adds
    // detail: kCalls shows failures and the closing call line, kMessages adds headers and blocks,
    // and kPages adds every page.
    const TraceCase cases[] = {
        {"one-page call", trace::kMessages, true,
         [](TestPeer& p) { p.script(50, 1, ok(0, bytesOf("hello"))); },
         [](TestPeer&, TOV_HCONN& h) { return command50(h, 5, 16); }, 0,
         "  > header 50:1 length 34 serial S session <hidden> attempt 1\n"
         "  > block1 3 bytes: 61 62 63\n"
         "  > block3 1 bytes: 7a\n"
         "  < header result 0 length 33 serial S session <hidden>\n"
         "  < reply 5 bytes: 68 65 6c 6c 6f\n"
         "h=H TOV_CommandEx 50:1 - request 6 reply 5 pages 1/1 attempt 1 result 0 \"\" T us\n"},
        {"multi-page reply", trace::kPages, true,
         [](TestPeer& p) { p.script(50, 1, ok(-7, std::vector<uint8_t>(2500, 0xAB))); },
         [](TestPeer&, TOV_HCONN& h) { return command50(h, 5, 4000); }, -7,
         "  > header 50:1 length 34 serial S session <hidden> attempt 1\n"
         "  > block1 3 bytes: 61 62 63\n"
         "  > block3 1 bytes: 7a\n"
         "    > page 0/1 length 34 mode 1 next 1 check C\n"
         "    < page 0/3 length 1004 mode 1 next 1 check C\n"
         "    < page 1/3 length 1004 mode 1 next 1 check C\n"
         "    < page 2/3 length 520 mode 1 next 1 check C\n"
         "  < header result -7 length 2528 serial S session <hidden>\n"
         "  < reply 2500 bytes: ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ...\n"
         "h=H TOV_CommandEx 50:1 - request 6 reply 2500 pages 1/3 attempt 1 result -7 \"\" T us\n"},
        {"retry after a dropped socket", trace::kMessages, true,
         [](TestPeer& p) {
             Response close;
             close.fault = Fault::kCloseNow;
             // Scripted once only, so the second attempt meets the peer's normal answer and the
             // call ends with result 0.
             p.scriptOnce(close);
         },
         [](TestPeer&, TOV_HCONN& h) { return command50(h, 5, 16); }, 0,
         "  > header 50:1 length 34 serial S session <hidden> attempt 1\n"
         "  > block1 3 bytes: 61 62 63\n"
         "  > block3 1 bytes: 7a\n"
         "  ! attempt 1: socket closed by the peer (-4)\n"
         "  > header 50:1 length 34 serial S session <hidden> attempt 2\n"
         "  > block1 3 bytes: 61 62 63\n"
         "  > block3 1 bytes: 7a\n"
         "  < header result 0 length 28 serial S session <hidden>\n"
         "h=H TOV_CommandEx 50:1 - request 6 reply 0 pages 1/1 attempt 2 result 0 \"\" T us\n"},
        {"time-out", trace::kCalls, true,
         [](TestPeer& p) {
             Response silent;
             silent.fault = Fault::kNoAnswer;
             // Once is enough here: unlike a closed socket, a missing reply is not retried, so the
             // call line reports attempt 1 and 0 reply pages.
             p.scriptOnce(silent);
         },
         [](TestPeer&, TOV_HCONN& h) { return command50(h, 0, 16); }, -1112,
         "  ! attempt 1: socket no reply in time (-3)\n"
         "h=H TOV_CommandEx 50:1 - request 6 reply 0 pages 1/0 attempt 1 result -1112 "
         "\"执行时超时,在限定的时间内服务器没有处理完此指令,服务器仍在继续处理\" T us\n"},
        {"login with canary secrets", trace::kPages, false, [](TestPeer&) {},
         [](TestPeer& p, TOV_HCONN& h) {
             const LoginRecord login = loginRecord(kCanaryUser, kCanaryPassword);
             // Traced at the page level, where the request block and the reply must still appear
             // as hidden. The handle is stored in h, so the loop closes it like the others.
             return TOV_OpenConn(p.address(), p.port(), &login, &h);
         },
         0,
         "  > header 19:0 length 140 serial S session <hidden> attempt 1\n"
         "  > block1 112 bytes: <hidden>\n"
         "    > page 0/1 length 140 mode 0 next 1 check C\n"
         "    < page 0/1 length 160 mode 1 next 1 check C\n"
         "  < header result 0 length 160 serial S session <hidden>\n"
         "  < reply 132 bytes: <hidden>\n"
         "h=- TOV_OpenConn 19:0 TOV_OpenConn request 112 reply 132 pages 1/1 attempt 1 result 0 "
         "\"\" T us\n"},
    };
    for (const TraceCase& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScratchDir dir;
        TestPeer peer;
        TOV_HCONN h = 0;
        // Done while the trace is still closed, which keeps the login's own lines out of the
        // expected text.
        if (tc.loginFirst) {
            const LoginRecord login = loginRecord(u"admin", u"secret");
            ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);
        }
        tc.script(peer);
        const std::filesystem::path file = dir.path() / "trace.txt";
        trace::openForTesting(file.string().c_str(), tc.level);
        EXPECT_EQ(tc.call(peer, h), tc.result);
        // Ends the trace before the file is read and before the connection is closed further down,
        // so the file holds this one call only.
        trace::openForTesting(nullptr, trace::kOff);
        const std::string text = readFile(file);
        EXPECT_EQ(masked(text), tc.expected) << text;
        for (const std::string& secret : {utf8(kCanaryUser), utf8(kCanaryPassword)}) {
            EXPECT_EQ(text.find(secret), std::string::npos);
            // Dumps of long data are cut short, so the whole secret might never appear in hex. The
            // first six characters are enough: "canary" would show as "63 61 6e 61 72 79".
            EXPECT_EQ(text.find(hex(secret.substr(0, 6))), std::string::npos);
        }
        // The session words the peer issued never show, in text or in hex.
        const auto session = peer.lastIssuedSession();
        char word[16];
        // Padding to eight digits keeps leading zeros, so the search is for a full word and not
        // for a short number that could match by chance.
        std::snprintf(word, sizeof word, "%08x", session[0]);
        EXPECT_EQ(text.find(word), std::string::npos);
        if (h != 0) TOV_CloseConn(h);
    }
}

TEST(Trace, OffWritesNothing) {
    ScratchDir dir;
    TestPeer peer;
    const std::filesystem::path file = dir.path() / "trace.txt";
    // A valid path is given on purpose: the level alone must keep the file from being created,
    // even while a login and a command run.
    trace::openForTesting(file.string().c_str(), trace::kOff);
    const LoginRecord login = loginRecord(u"admin", u"secret");
    TOV_HCONN h = 0;
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);
    EXPECT_EQ(command50(h, 5, 16), 0);
    TOV_CloseConn(h);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(trace::active());
}
