// Running SQL and handling record-set handles: commands, blocks, the SQL length limit and the
// decoding of the handle reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// The fields differ from one another, and the three large ones differ in every byte, so a swapped
// field or a wrong byte order changes the 24 bytes the tests compare.
const RecordSetHandle kSet{7, 100, 0xA1A2A3A4u, 3, 0xB1B2B3B4u, 0xC1C2C3C4u};
const RecordSetHandle kOther{-2, 5, 1, 2, 3, 4};

}  // namespace

// Holds the reply buffer and its length for the calls that return raw bytes. replyLen goes in as
// the room and comes back as the reply's length, so it has to be set again before each call that
// shares it.
class SqlExec : public Connected {
  protected:
    uint8_t reply[64] = {};
    int32_t replyLen = sizeof reply;
};

// Every SQL export, called with one statement; the SQL is at the start of its request body.
struct SqlCall {
    const char* name;
    // The arguments are the connection, the SQL and the flag that selects UTF-8. Each wrapper
    // fills in the remaining arguments of its export, so one table of statements can drive them
    // all.
    std::function<int32_t(TOV_HCONN, const TOV_WCHAR*, TOV_BOOL)> call;
};

std::vector<SqlCall> sqlCalls() {
    // These are static because the returned lambdas capture nothing and run after this function
    // has returned. Ordinary locals would be gone by then. The wrappers share them, so the calls
    // must run one after another.
    static RecordSetHandle rs;
    static int32_t value;
    static uint8_t buf[64];
    static int32_t len;
    return {
        {"TOV_ExecSql", [](TOV_HCONN h, const TOV_WCHAR* s,
                           TOV_BOOL u) { return TOV_ExecSql(h, &rs, s, 0, 5, u); }},
        {"TOV_ExecMgrSql", [](TOV_HCONN h, const TOV_WCHAR* s,
                              TOV_BOOL u) { return TOV_ExecMgrSql(h, &value, s, u); }},
        {"TOV_ExecSql2",
         [](TOV_HCONN h, const TOV_WCHAR* s, TOV_BOOL u) {
             // The previous call may have replaced the length with that of its reply, so the full
             // room is offered again. The other wrappers with a buffer do the same.
             len = sizeof buf;
             return TOV_ExecSql2(h, s, 0, buf, &len, 5, u);
         }},
        {"TOV_ExecSqlByCloseOldQuery",
         [](TOV_HCONN h, const TOV_WCHAR* s, TOV_BOOL u) {
             len = sizeof buf;
             return TOV_ExecSqlByCloseOldQuery(h, s, 0, buf, &len, nullptr, 0, 5, u);
         }},
        {"TOV_ExecSql3",
         [](TOV_HCONN h, const TOV_WCHAR* s, TOV_BOOL u) {
             len = sizeof buf;
             return TOV_ExecSql3(h, s, 0, buf, &len, nullptr, 0, 0, nullptr, nullptr, 5, u);
         }},
        {"TOV_ExecSql3Ex",
         [](TOV_HCONN h, const TOV_WCHAR* s, TOV_BOOL u) {
             len = sizeof buf;
             return TOV_ExecSql3Ex(h, s, 0, buf, &len, nullptr, 0, 0, nullptr, nullptr, 5, u);
         }},
    };
}

TEST_F(SqlExec, TheLengthLimitCountsConvertedBytes) {
    // The two sides of the limit: 24575 converted bytes are sent and 24576 are refused. One byte
    // per character here, so the flag makes no difference to the size.
    const std::u16string max(24575, u'a'), over(24576, u'a');
    // 8192 characters of two bytes in the ANSI code page and three in UTF-8.
    const std::u16string wide(8192, u'中');
    // 8191 characters of three bytes make 24573, and the two letters bring it to 24575. By
    // contrast, the 8192 characters of the text above take 16384 bytes in ANSI, which pass, and
    // 24576 in UTF-8, which do not.
    const std::u16string wideMax = std::u16string(8191, u'中') + u"ab";  // 24575 UTF-8 bytes
    struct Case {
        const char16_t* sql;
        TOV_BOOL utf8;
        // Tells whether the statement reaches the peer. When it is false, wire stays empty and is
        // used only in the failure message.
        bool sent;
        std::string wire;
    };
    const Case cases[] = {
        {max.c_str(), 0, true, std::string(24575, 'a')},
        {over.c_str(), 0, false, {}},
        {over.c_str(), 1, false, {}},
        {u"", 0, false, {}},
        {nullptr, 1, false, {}},
        {wide.c_str(), 0, true, ansi(wide)},
        {wide.c_str(), 1, false, {}},
        {wideMax.c_str(), 1, true, utf8(wideMax)},
    };
    for (const SqlCall& c : sqlCalls()) {
        for (const Case& k : cases) {
            const size_t before = peer.requestCount();
            const int32_t r = c.call(h, k.sql, k.utf8);
            const std::string what = std::string(c.name) + " with " +
                                     std::to_string(k.wire.size()) + " bytes, utf8 " +
                                     std::to_string(k.utf8);
            // Too long, empty and null SQL all give -1100 before a request is made. The rest of
            // the loop is skipped because lastRequest would describe an earlier call.
            if (!k.sent) {
                EXPECT_EQ(r, -1100) << what;
                EXPECT_EQ(peer.requestCount(), before) << what;
                continue;
            }
            EXPECT_EQ(r, 0) << what;
            const Request req = peer.lastRequest();
            // This has to stop the test on failure: the iterators built next would run past the
            // end of a shorter body. Only the start is compared, since some exports put further
            // fields behind the SQL.
            ASSERT_GE(req.body.size(), k.wire.size()) << what;
            EXPECT_EQ(std::string(req.body.begin(), req.body.begin() + k.wire.size()), k.wire)
                << what;
        }
    }
    EXPECT_TRUE(peer.problems().empty());
}

TEST_F(SqlExec, CheckSqlSendsAnyLengthUnchanged) {
    // 30000 bytes are well over the 24575 that the executing exports accept. This export passes
    // such a text on, and an empty one too, as an empty body.
    const std::u16string over(30000, u'x');
    EXPECT_EQ(TOV_CheckSql(h, over.c_str(), 0), 0);
    EXPECT_EQ(peer.lastRequest().main, 34957u);
    EXPECT_EQ(peer.lastRequest().bodyText(), std::string(30000, 'x'));
    EXPECT_EQ(TOV_CheckSql(h, u"", 0), 0);
    EXPECT_TRUE(peer.lastRequest().body.empty());
    // The server's failure code comes back unchanged, and the request behind it can still be
    // inspected for the UTF-8 conversion.
    peer.script(34957, 0, ok(-2001));
    EXPECT_EQ(TOV_CheckSql(h, u"选择", 1), -2001);
    EXPECT_EQ(peer.lastRequest().bodyText(), utf8(u"选择"));
}

TEST_F(SqlExec, CommandsAndBlocks) {
    const RecordSetHandle sets[2] = {kSet, kOther};
    // The handles travel as their raw 24 bytes each, in array order, so two of them add 48 bytes
    // to a body.
    const std::vector<uint8_t> setBytes = cat({raw(kSet), raw(kOther)});
    const std::string sel = "select * from t";
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        uint32_t main, sub;
        std::vector<uint8_t> body;
    };
    RecordSetHandle rs{};
    int32_t value = 0;
    // For most SQL exports the sub-command is the caller's own number, as with 7 or 0x1234, while
    // ExecMgrSql has no such argument and sends 5. LockQuery reduces its flag to 0 or 1, so 2 goes
    // out as 1. CloseSql2 puts its count before the handles and still sends a request when the
    // count is 0.
    const Case cases[] = {
        {"ExecSql", [&] { return TOV_ExecSql(h, &rs, u"select * from t", 7, 5, 0); }, 32, 7,
         bytesOf(sel)},
        {"ExecSql UTF-8", [&] { return TOV_ExecSql(h, &rs, u"检索", 0x1234, 5, 1); }, 32, 0x1234,
         bytesOf(utf8(u"检索"))},
        {"ExecSql ANSI", [&] { return TOV_ExecSql(h, &rs, u"检索", 1, 5, 0); }, 32, 1,
         bytesOf(ansi(u"检索"))},
        {"ExecMgrSql", [&] { return TOV_ExecMgrSql(h, &value, u"select * from t", 0); }, 32, 5,
         bytesOf(sel)},
        {"ExecSql2", [&] { return TOV_ExecSql2(h, u"select * from t", 9, reply, &replyLen, 5, 0); },
         90, 9, bytesOf(sel)},
        {"ExecSqlByCloseOldQuery",
         [&] {
             // Two zero bytes follow the SQL, then the count and the handles. They end the text
             // and are not alignment: the 15-byte statement is followed by two as well, which puts
             // the count at offset 17.
             return TOV_ExecSqlByCloseOldQuery(h, u"select * from t", 4, reply, &replyLen, sets, 2,
                                               5, 0);
         },
         96, 4, cat({bytesOf(sel), zeros(2), u32le(2), setBytes})},
        {"ExecSqlByCloseOldQuery, none",
         [&] {
             // A null array is accepted when the count is 0. The count field is still sent, so the
             // body keeps its form.
             return TOV_ExecSqlByCloseOldQuery(h, u"select * from t", 4, reply, &replyLen, nullptr,
                                               0, 5, 0);
         },
         96, 4, cat({bytesOf(sel), zeros(2), u32le(0)})},
        {"ExecSql3, no sets, no texts",
         [&] {
             return TOV_ExecSql3(h, u"select * from t", 2, reply, &replyLen, nullptr, 0,
                                 0xDEADBEEFu, nullptr, nullptr, 5, 0);
         },
         108, 2, cat({bytesOf(sel), zeros(2), u32le(0), u32le(0xDEADBEEFu), u32le(0)})},
        // The flag converts the SQL only: the two texts stay in the ANSI code page.
        {"ExecSql3, UTF-8 SQL",
         [&] {
             // After the two zeros come the number of sets, the caller's number and the byte
             // length of the first text, then the sets and both texts. One ANSI character of two
             // bytes gives the 2. The second text has no length field, so it runs to the end of
             // the body.
             return TOV_ExecSql3(h, u"检索", 3, reply, &replyLen, sets, 2, 9, u"甲", u"乙乙", 5, 1);
         },
         108, 3,
         cat({bytesOf(utf8(u"检索")), zeros(2), u32le(2), u32le(9), u32le(2), setBytes,
              bytesOf(ansi(u"甲")), bytesOf(ansi(u"乙乙"))})},
        {"ExecSql3Ex",
         [&] {
             // The body has the same layout as for ExecSql3, and only the main command changes
             // from 108 to 109. An empty first text gives a length of 0, and the second follows
             // the handle directly.
             return TOV_ExecSql3Ex(h, u"select * from t", 3, reply, &replyLen, sets, 1, 9, u"",
                                   u"b", 5, 0);
         },
         109, 3,
         cat({bytesOf(sel), zeros(2), u32le(1), u32le(9), u32le(0), raw(kSet), bytesOf("b")})},
        {"CloseSql", [&] { return TOV_CloseSql(h, &kSet); }, 33, 0, raw(kSet)},
        {"CloseSql2", [&] { return TOV_CloseSql2(h, sets, 2); }, 97, 0, cat({u32le(2), setBytes})},
        {"CloseSql2, none", [&] { return TOV_CloseSql2(h, nullptr, 0); }, 97, 0, u32le(0)},
        {"LockQuery 1", [&] { return TOV_LockQuery(h, &kSet, 1); }, 36, 1, raw(kSet)},
        {"LockQuery 2", [&] { return TOV_LockQuery(h, &kSet, 2); }, 36, 1, raw(kSet)},
        {"LockQuery 0", [&] { return TOV_LockQuery(h, &kSet, 0); }, 36, 0, raw(kSet)},
        // A whole handle may stand for its key: only the first 12 bytes go.
        {"ValidateQuery",
         [&] { return TOV_ValidateQuery(h, reinterpret_cast<const QueryKey*>(&kSet)); }, 73, 0,
         std::vector<uint8_t>(setBytes.begin(), setBytes.begin() + 12)},
    };
    for (const Case& c : cases) {
        // An earlier call may have shortened the length, and the next one would then offer too
        // little room.
        replyLen = sizeof reply;
        EXPECT_EQ(c.call(), 0) << c.name;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main) << c.name;
        EXPECT_EQ(r.sub, c.sub) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_TRUE(peer.problems().empty());
}

TEST_F(SqlExec, ArgumentErrorsSendNothing) {
    // The array has one element while some cases claim -1 or 0x7FFFFFFF. The count must be refused
    // before the array is read, or the call would run past its end.
    const RecordSetHandle sets[1] = {kSet};
    RecordSetHandle rs{};
    int32_t value = 0;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t code;
    };
    // A missing pointer gives -1, a bad count or an empty statement -1100, and an unknown
    // connection -6031. At 24 bytes a handle, 0x7FFFFFFF handles would need about 51 billion
    // bytes, more than a 32-bit length can hold.
    const Case cases[] = {
        {"ExecSql without a handle", [&] { return TOV_ExecSql(h, nullptr, u"s", 0, 5, 0); }, -1},
        {"ExecMgrSql without a value", [&] { return TOV_ExecMgrSql(h, nullptr, u"s", 0); }, -1},
        {"ExecSqlByCloseOldQuery, -1 sets",
         [&] { return TOV_ExecSqlByCloseOldQuery(h, u"s", 0, reply, &replyLen, sets, -1, 5, 0); },
         -1100},
        {"ExecSqlByCloseOldQuery, sets missing",
         [&] { return TOV_ExecSqlByCloseOldQuery(h, u"s", 0, reply, &replyLen, nullptr, 1, 5, 0); },
         -1},
        {"ExecSql3, -1 sets",
         [&] {
             return TOV_ExecSql3(h, u"s", 0, reply, &replyLen, sets, -1, 0, nullptr, nullptr, 5, 0);
         },
         -1100},
        {"ExecSql3Ex, sets missing",
         [&] {
             return TOV_ExecSql3Ex(h, u"s", 0, reply, &replyLen, nullptr, 2, 0, nullptr, nullptr, 5,
                                   0);
         },
         -1},
        {"ExecSql3, empty SQL",
         [&] { return TOV_ExecSql3(h, u"", 0, reply, &replyLen, sets, 1, 0, u"a", u"b", 5, 0); },
         -1100},
        {"CloseSql2, -1 sets", [&] { return TOV_CloseSql2(h, sets, -1); }, -1100},
        {"CloseSql2, a count too large for one request",
         [&] { return TOV_CloseSql2(h, sets, 0x7FFFFFFF); }, -1100},
        {"CloseSql without a handle", [&] { return TOV_CloseSql(h, nullptr); }, -1},
        {"LockQuery without a handle", [&] { return TOV_LockQuery(h, nullptr, 1); }, -1},
        {"ValidateQuery without a key", [&] { return TOV_ValidateQuery(h, nullptr); }, -1},
        {"a closed connection", [&] { return TOV_ExecSql(0x7FFFFFF0u, &rs, u"s", 0, 5, 0); },
         -6031},
        {"a closed connection, CheckSql", [&] { return TOV_CheckSql(0x7FFFFFF0u, u"s", 0); },
         -6031},
    };
    for (const Case& c : cases) expectNoTraffic(c.call, c.code, c.name);
    (void)value;
}

TEST_F(SqlExec, TheHandleReplyHoldsExactlyWhatArrived) {
    // None of these bytes occurs in kSet, so old contents left in the handle are easy to
    // recognise.
    const RecordSetHandle filled{0x11111111, 0x22222222,  0x33333333u,
                                 0x44444444, 0x55555555u, 0x66666666u};
    const std::vector<uint8_t> full = raw(kSet);
    // The data is a complete, valid handle, so the serial number alone must cause the refusal.
    Response wrongSerial = ok(0, full);
    wrongSerial.serial = 999;
    Response broken = ok(0, full);
    broken.fault = Fault::kCloseNow;
    struct Case {
        const char* name;
        Response reply;
        int32_t result;
        std::vector<uint8_t> handle;  // the caller's handle afterwards
    };
    // Data of 1 to 24 bytes is stored even if the result is negative, as the -3001 case shows.
    // With no data, too much data or a reply that can't be used, the caller's handle stays as it
    // was. The broken connection comes last, and the calls after the loop still expect success on
    // the same h.
    const Case cases[] = {
        {"24 bytes", ok(0, full), 0, full},
        {"24 bytes with a negative result", ok(-3001, full), -3001, full},
        // A short reply: what arrived, and zeros after it (never the caller's old bytes).
        {"10 bytes", ok(0, std::vector<uint8_t>(full.begin(), full.begin() + 10)), 0,
         cat({std::vector<uint8_t>(full.begin(), full.begin() + 10), zeros(14)})},
        {"no data", ok(-3002), -3002, raw(filled)},
        {"longer than a handle", ok(0, std::vector<uint8_t>(25, 0x77)), -1107, raw(filled)},
        {"another request's reply", wrongSerial, -1106, raw(filled)},
        {"a broken connection", broken, -1201, raw(filled)},
    };
    for (const Case& c : cases) {
        peer.script(32, 0, c.reply);
        // Each case starts from a new copy, otherwise a handle stored by one case would hide a
        // missing write in the next.
        RecordSetHandle rs = filled;
        EXPECT_EQ(TOV_ExecSql(h, &rs, u"select", 0, 5, 0), c.result) << c.name;
        EXPECT_EQ(raw(rs), c.handle) << c.name;
    }

    peer.script(32, 5, ok(0, {1, 2, 3, 4}));
    int32_t value = -1;
    EXPECT_EQ(TOV_ExecMgrSql(h, &value, u"x", 0), 0);
    // The four bytes are read as a little-endian number, lowest byte first.
    EXPECT_EQ(value, 0x04030201);
    peer.script(32, 5, ok(0, {9, 9}));
    EXPECT_EQ(TOV_ExecMgrSql(h, &value, u"x", 0), 0);
    // value still held 0x04030201 from the call before. The two bytes that did not arrive must
    // become zero; keeping the old ones would give 0x04030909.
    EXPECT_EQ(value, 0x0909);
}

TEST_F(SqlExec, ServerRepliesPassThroughWithTheirLength) {
    peer.script(90, 0, ok(3, {1, 2, 3, 4, 5}));
    uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    int32_t len = 6;
    EXPECT_EQ(TOV_ExecSql2(h, u"s", 0, buf, &len, 5, 0), 3);
    EXPECT_EQ(len, 5);
    // Of the 6 bytes offered, 5 take the reply and the sixth is cleared. The last two were not
    // offered and keep their fill.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0xEE, 0xEE}));
    // Too long for the buffer: -1107 and the length it needs; nothing beyond the buffer moves.
    peer.script(108, 0, ok(0, std::vector<uint8_t>(40, 7)));
    std::memset(buf, 0xEE, sizeof buf);
    len = 4;
    EXPECT_EQ(TOV_ExecSql3(h, u"s", 0, buf, &len, nullptr, 0, 0, nullptr, nullptr, 5, 0), -1107);
    // The length now holds the size needed, 40, so a caller can allocate that much and try again.
    EXPECT_EQ(len, 40);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(buf[i], 0xEE);
}

TEST_F(SqlExec, TheCallersTimeLimitIsUsed) {
    Response late = ok(0, raw(kSet));
    // The delay lies between the two limits used below: longer than the limit of 1, which must
    // expire first, and far shorter than the largest one.
    late.delayMs = 1500;
    peer.script(32, 0, late);
    RecordSetHandle rs{};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TOV_ExecSql(h, &rs, u"s", 0, 1, 0), -1112);
    // The bound is just under the 1.5 second delay, so a call that waited for the reply and only
    // then reported a timeout would fail here.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.45);
    // The largest limit is a long wait, not a wrapped negative one.
    EXPECT_EQ(TOV_ExecSql(h, &rs, u"s", 0, 0xFFFFFFFFu, 0), 0);
    // rs started as zeros, so finding kSet in it shows that the second call waited for its reply
    // and that the earlier timeout left the connection usable.
    EXPECT_EQ(raw(rs), raw(kSet));
}
