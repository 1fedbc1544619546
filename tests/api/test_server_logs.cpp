// The server's log list and log lines, and the tables behind a record.
#include <gtest/gtest.h>

#include <cstring>

#include "common/server_files_helpers.h"
#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// The fixture adds nothing to Connected, which supplies the connection h and the scripted peer.
// Each test sets a reply, calls the export, then checks both the caller's buffers and the request
// that reached the peer. Buffers are filled with '#' beforehand wherever a test must tell an
// untouched unit from a written one.
class ServerLogs : public Connected {};

}  // namespace

TEST_F(ServerLogs, LogListIsATextReply) {
    peer.script(16, 140, okText(ansi(u"日志1.txt;日志2.txt")));
    TOV_WCHAR text[64];
    int32_t bytes = sizeof text;
    EXPECT_EQ(TOV_GetServerLogList(h, text, &bytes), 0);
    EXPECT_EQ(std::u16string(text), u"日志1.txt;日志2.txt");
    // The length comes back in bytes of the converted UTF-16 text, without its terminator: 15
    // units of 2 bytes give 30, although the ANSI text on the wire is shorter.
    EXPECT_EQ(bytes, 30);
    EXPECT_TRUE(peer.lastRequest().body.empty());
    peer.script(16, 140, ok());
    // Without this fill the text of the first call would remain, and the zero expected at text[0]
    // would be harder to tell from old contents.
    std::fill(std::begin(text), std::end(text), u'#');
    bytes = 64;
    EXPECT_EQ(TOV_GetServerLogList(h, text, &bytes), 0);
    EXPECT_EQ(text[0], 0);  // an empty text...
    EXPECT_EQ(bytes, 64);   // ...and the length as it was
}

TEST_F(ServerLogs, LogLinesSendTheFifthArgumentFirst) {
    // The reply fills the 1012-byte buffer exactly: it was offered room + 12 bytes.
    const std::string lines = "line one\nline two";
    // The 17 characters and their terminator make N 18. With the 4 bytes of N itself that is 22
    // bytes, and the zeros added next bring the reply to 1012.
    auto data = counted(18, cat({bytesOf(lines), {0}}));  // N counts the terminator
    data.resize(1012, 0);
    peer.script(16, 6, ok(0, data));
    std::vector<TOV_WCHAR> text(1000 + 8, u'#');
    int32_t length = 1000;
    ASSERT_EQ(TOV_GetServerLogLines(h, text.data(), &length, 7, 3), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 16u);
    EXPECT_EQ(r.sub, 6u);
    // The body holds the fifth argument, then the room offered, then the fourth argument. Three
    // different values make a swapped order show.
    EXPECT_EQ(r.body, cat({u32le(3), u32le(1000), u32le(7)}));
    EXPECT_EQ(length, 18);
    EXPECT_EQ(std::u16string(text.data()), u"line one\nline two");
    // One byte more makes 1013, which no longer fits the 1000 + 12 offered. The call must fail and
    // leave the caller's length alone.
    data.push_back(0);
    peer.script(16, 6, ok(0, data));
    length = 1000;
    EXPECT_EQ(TOV_GetServerLogLines(h, text.data(), &length, 7, 3), -1107);
    EXPECT_EQ(length, 1000);
}

TEST_F(ServerLogs, LogLinesStayWithinTheRoomAndTheCount) {
    struct Case {
        const char* what;
        Response reply;
        int32_t room;
        int32_t result, lengthAfter;
        std::u16string text;  // what the buffer holds; "#": untouched
    };
    // N counts characters, not bytes: N = 4 on a 7-byte ANSI text yields two Chinese characters
    // and "ab" cut to "a" only if the terminator takes a place, so the expected three characters
    // fix that rule. With a room of 5, four characters and a terminator are written, yet the
    // length still reports the N of 50 that the server sent.
    const Case cases[] = {
        {"N smaller than the text", ok(0, counted(4, bytesOf(ansi(u"中文abc")))), 20, 0, 4,
         u"中文a"},
        {"N larger than the room", ok(0, counted(50, bytesOf("abcdefgh"))), 5, 0, 50, u"abcd"},
        {"N of 0 writes nothing", ok(0, counted(0, bytesOf("abc"))), 20, 0, 0, u"#"},
        {"a negative N", ok(0, counted(static_cast<uint32_t>(-2), bytesOf("abc"))), 20, 0, -2,
         u"#"},
        {"a reply too short for N", ok(0, {1, 2, 3}), 20, 0, 0, u"#"},
        {"no text behind N", ok(0, counted(9, {})), 20, 0, 9, u""},
        {"a positive result is not decoded", ok(2, counted(3, bytesOf("abc"))), 20, 2, 20, u"#"},
        {"a negative result is not decoded", ok(-1, counted(3, bytesOf("abc"))), 20, -1, 20, u"#"},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        std::vector<TOV_WCHAR> text(static_cast<size_t>(c.room) + 8, u'#');
        // Some cases expect nothing to be written, so this zero gives the string built from the
        // buffer an end inside the vector.
        text.back() = 0;
        int32_t length = c.room;
        EXPECT_EQ(TOV_GetServerLogLines(h, text.data(), &length, 0, 0), c.result) << c.what;
        EXPECT_EQ(length, c.lengthAfter) << c.what;
        if (c.text == u"#") {
            EXPECT_EQ(text[0], u'#') << c.what;
        } else {
            EXPECT_EQ(std::u16string(text.data()), c.text) << c.what;
        }
        // The eight units past the room are guards. The last one is left out because it holds the
        // zero set above.
        for (size_t i = static_cast<size_t>(c.room); i < text.size() - 1; ++i)
            ASSERT_EQ(text[i], u'#') << c.what;
    }
    const size_t before = peer.requestCount();
    TOV_WCHAR text[4];
    int32_t length = 0;
    EXPECT_EQ(TOV_GetServerLogLines(h, text, &length, 0, 0), -1107);
    // The room is valid again from here, so the null text buffer is the only reason left for
    // -1107.
    length = 4;
    EXPECT_EQ(TOV_GetServerLogLines(h, nullptr, &length, 0, 0), -1107);
    EXPECT_EQ(TOV_GetServerLogLines(h, text, nullptr, 0, 0), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ServerLogs, TableNamesOfARecord) {
    RecordSetHandle rs{7, 100, 0xA, 3, 0xB, 0xC};
    const auto names = cat({field(ansi(u"新闻库"), 256), field("archive", 256)});
    peer.script(39, 0, ok(0, counted(2, names)));
    // There is space for three names but only two are offered, so the third slot can show a write
    // past the count.
    std::vector<TOV_WCHAR> out(3 * 256, u'#');
    int32_t count = 2;
    ASSERT_EQ(TOV_GetTableNameByRecord(h, out.data(), &count, &rs), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 39u);
    EXPECT_EQ(r.sub, 0u);
    ASSERT_EQ(r.body.size(), 24u);
    EXPECT_EQ(std::memcmp(r.body.data(), &rs, 24), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::u16string(out.data()), u"新闻库");
    // Names are 256 bytes apart in the reply but 256 UTF-16 units apart in the caller's buffer, so
    // the second starts at unit 256 and the unoffered third slot at 512.
    EXPECT_EQ(std::u16string(out.data() + 256), u"archive");
    EXPECT_EQ(out[512], u'#');

    struct Case {
        const char* what;
        Response reply;
        int32_t room;
        int32_t result;
    };
    // In all of these cases the count and the buffer must stay as they were. A reply with a
    // nonzero result hands that result back undecoded, even when its names are well formed; a bad
    // count under result 0 becomes -1.
    const Case cases[] = {
        {"more names than the room", ok(0, counted(3, names)), 2, -1},
        {"no names", ok(0, counted(0, {})), 2, -1},
        {"a negative count", ok(0, counted(static_cast<uint32_t>(-1), names)), 2, -1},
        {"more names named than arrived", ok(0, counted(2, field("x", 256))), 2, -1},
        {"a reply too short for its count", ok(0, {1, 2}), 2, -1},
        {"a server failure", ok(-3000, counted(2, names)), 2, -3000},
        {"a positive result", ok(5, counted(2, names)), 2, 5},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        std::vector<TOV_WCHAR> names2(3 * 256, u'#');
        count = c.room;
        EXPECT_EQ(TOV_GetTableNameByRecord(h, names2.data(), &count, &rs), c.result) << c.what;
        EXPECT_EQ(count, c.room) << c.what;
        EXPECT_EQ(names2[0], u'#') << c.what;
    }
    const size_t before = peer.requestCount();
    count = 0;
    EXPECT_EQ(TOV_GetTableNameByRecord(h, out.data(), &count, &rs), -1107);
    // A count of 1 is acceptable, so each of the following calls fails for its null pointer alone:
    // -1107 for the buffer, -1 for the handle or the count.
    count = 1;
    EXPECT_EQ(TOV_GetTableNameByRecord(h, nullptr, &count, &rs), -1107);
    EXPECT_EQ(TOV_GetTableNameByRecord(h, out.data(), &count, nullptr), -1);
    EXPECT_EQ(TOV_GetTableNameByRecord(h, out.data(), nullptr, &rs), -1);
    EXPECT_EQ(peer.requestCount(), before);
}
