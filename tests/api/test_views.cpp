// Views: the requests of the view exports and the decoding of their replies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// One wire entry of a view description: its length, the bytes reserved for the first text,
// the first text in its reserved room, then the second text (each narrow, terminated).
std::vector<uint8_t> wireEntry(const std::string& first, const std::string& second,
                               int32_t reserved = -1, int32_t length = -1) {
    // The default of -1 stands for the text plus its terminator. A negative room therefore cannot
    // be built through this helper, and the decoding test spells that entry out word by word.
    if (reserved < 0) reserved = static_cast<int32_t>(first.size() + 1);
    std::vector<uint8_t> texts(first.begin(), first.end());
    texts.resize(static_cast<size_t>(reserved), 0);
    texts.insert(texts.end(), second.begin(), second.end());
    texts.push_back(0);
    // The length covers its own word and the reserved word, so "a" and "bc" give 8 + 2 + 3 = 13. A
    // length passed in changes this word alone and the bytes that follow stay as built, which is
    // how the tests make entries that misstate their size.
    if (length < 0) length = static_cast<int32_t>(8 + texts.size());
    return cat(
        {u32le(static_cast<uint32_t>(length)), u32le(static_cast<uint32_t>(reserved)), texts});
}

std::vector<uint8_t> viewReply(int32_t count, std::initializer_list<std::vector<uint8_t>> entries) {
    // The caller's list holds the byte total of its entries where the reply has this first word,
    // so a decoder that copied the word through would fail the comparison. The count is written as
    // given and may disagree with the entries.
    std::vector<uint8_t> out = cat({u32le(0xA5A5A5A5), u32le(static_cast<uint32_t>(count))});
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// One caller entry as the caller's list holds it.
std::vector<uint8_t> callerEntry(const std::u16string& first, const std::u16string& second) {
    // The vector starts zeroed and is one character longer than the text, so the last two bytes
    // stay as the wide terminator.
    const auto wide = [](const std::u16string& s) {
        std::vector<uint8_t> b((s.size() + 1) * 2, 0);
        std::memcpy(b.data(), s.data(), s.size() * 2);
        return b;
    };
    // The length is in bytes, but the word after it counts characters of the first text with its
    // terminator: "a" and "bc" give 8 + 4 + 6 = 18 and 2.
    const int32_t length =
        static_cast<int32_t>(8 + 2 * (first.size() + 1) + 2 * (second.size() + 1));
    return cat({u32le(static_cast<uint32_t>(length)),
                u32le(static_cast<uint32_t>(first.size() + 1)), wide(first), wide(second)});
}

// The caller's buffer for TOV_GetViewInfo, with guard bytes after the room it states.
struct ViewBuffer {
    static constexpr size_t kGuard = 16;
    // The export is told of room bytes only. A write up to 16 bytes past them still lands in
    // memory the vector owns and shows as changed filler instead of corrupting the heap.
    explicit ViewBuffer(int32_t room)
        : bytes(static_cast<size_t>(room) + kGuard, 0xEE), room(room) {}
    int32_t run(TOV_HCONN h, int32_t v1 = 0, int32_t v2 = 0) {
        // The export overwrites the count, so it is set to the full room again before the call.
        n = room;
        return TOV_GetViewInfo(h, bytes.data(), &n, v1, v2);
    }
    std::vector<uint8_t> list(size_t len) const {
        return {bytes.begin(), bytes.begin() + static_cast<long>(len)};
    }
    bool guardIntact() const {
        for (size_t i = static_cast<size_t>(room); i < bytes.size(); ++i)
            if (bytes[i] != 0xEE) return false;
        return true;
    }
    // Declared before room and so initialised first. The constructor sizes it from its parameter
    // of the same name, not from the member, which has no value yet at that point.
    std::vector<uint8_t> bytes;
    int32_t room;
    int32_t n = 0;
};

using Views = Connected;

}  // namespace

TEST_F(Views, EachExportSendsItsCommandAndBlocks) {
    const std::u16string chinese = u"视图名";  // 3 characters: 6 bytes in ANSI, 9 in UTF-8
    // The two encodings must differ in length for the cases below to tell them apart; otherwise a
    // name sent in the wrong code page could go unnoticed.
    ASSERT_EQ(ansi(chinese).size(), 6u);
    ASSERT_EQ(utf8(u"中").size(), 3u);
    char16_t text[64];
    int32_t n = sizeof text;
    uint8_t info[64];
    int32_t infoBytes = sizeof info;
    // Each case gives a label, the call, the command, the sub-command and the expected body. For a
    // create, the fourth argument travels as the sub-command and the fifth picks the encoding of
    // the sql, never that of the name. Terminators differ by command: create and index send the
    // name with one, delete and sql text without.
    const RequestCase cases[] = {
        {"list names",
         [&](TOV_HCONN c) {
             // The lambda runs later, inside expectRequests, and an earlier call may have changed
             // the shared count, so the full size is restored here.
             n = sizeof text;
             return TOV_GetAllViewName(c, text, &n);
         },
         62,
         0,
         {}},
        {"create, ANSI sql, sub-command 2",
         [](TOV_HCONN c) { return TOV_CreateView(c, u"v1", u"select * from t", 2, 0); }, 63, 2,
         cat({bytesOf("v1"), zeros(2), bytesOf(std::string("select * from t", 16))})},
        {"create, UTF-8 sql", [](TOV_HCONN c) { return TOV_CreateView(c, u"v1", u"中", 0, 1); }, 63,
         0, cat({bytesOf("v1"), zeros(2), bytesOf(utf8(u"中")), zeros(1)})},
        {"create, the same sql in ANSI",
         [](TOV_HCONN c) { return TOV_CreateView(c, u"v1", u"中", 255, 0); }, 63, 255,
         cat({bytesOf("v1"), zeros(2), bytesOf(ansi(u"中")), zeros(1)})},
        {"create, the name stays ANSI with UTF-8 sql",
         [&](TOV_HCONN c) { return TOV_CreateView(c, chinese.c_str(), u"", 1, 1); }, 63, 1,
         cat({bytesOf(ansi(chinese)), zeros(2), zeros(1)})},
        {"delete: name without terminator", [](TOV_HCONN c) { return TOV_DeleteView(c, u"abcd"); },
         66, 0, bytesOf("abcd")},
        {"delete: ANSI name", [&](TOV_HCONN c) { return TOV_DeleteView(c, chinese.c_str()); }, 66,
         0, bytesOf(ansi(chinese))},
        {"delete: empty name is an empty block",
         [](TOV_HCONN c) { return TOV_DeleteView(c, u""); },
         66,
         0,
         {}},
        {"index: name with terminator", [](TOV_HCONN c) { return TOV_GetViewIndex(c, u"abcd"); },
         65, 0, bytesOf(std::string("abcd", 5))},
        {"sql text: name without terminator",
         [&](TOV_HCONN c) {
             n = sizeof text;
             return TOV_GetViewSQL(c, chinese.c_str(), text, &n, 1);
         },
         93, 0, bytesOf(ansi(chinese))},
        {"description: the two values and four zero bytes",
         [&](TOV_HCONN c) {
             infoBytes = sizeof info;
             return TOV_GetViewInfo(c, info, &infoBytes, 7, -2);
         },
         64, 0, cat({u32le(7), u32le(0xFFFFFFFE), zeros(4)})},
    };
    expectRequests(peer, h, cases);
}

TEST_F(Views, ServerResultsComeBackUnchanged) {
    // The reply is scripted for a command and sub-command pair, so the create below must pass 7 to
    // meet its reply under 63, 7.
    peer.script(65, 0, ok(17));
    EXPECT_EQ(TOV_GetViewIndex(h, u"v"), 17);
    peer.script(66, 0, ok(-3001));
    EXPECT_EQ(TOV_DeleteView(h, u"v"), -3001);
    peer.script(63, 7, ok(-3007));
    EXPECT_EQ(TOV_CreateView(h, u"v", u"select 1", 7, 0), -3007);
    // This handle belongs to no open connection, so the call fails with a code of the library and
    // needs no scripted reply.
    EXPECT_EQ(TOV_DeleteView(h + 1000, u"v"), -6031);
}

TEST_F(Views, ArgumentErrorsSendNothing) {
    char16_t text[16];
    int32_t n = sizeof text;
    // Counts are in bytes: 1 is positive, and so passes the check that refuses 0 and -4, but
    // cannot hold a two-byte terminator.
    int32_t zero = 0, negative = -4, one = 1;
    uint8_t info[64];
    // The list opens with two 4-byte words, so 7 is the largest count that is still too small for
    // it.
    int32_t infoBytes = sizeof info, small = 7, below = -2;
    // The expected codes differ by export. A null argument gives -1 for create, delete, index,
    // list and description, but -6037 for the sql text, which also refuses an empty name that way.
    const struct {
        const char* what;
        std::function<int32_t()> call;
        int32_t expected;
    } cases[] = {
        {"create: null name", [&] { return TOV_CreateView(h, nullptr, u"s", 0, 0); }, -1},
        {"create: null sql", [&] { return TOV_CreateView(h, u"v", nullptr, 0, 1); }, -1},
        {"delete: null name", [&] { return TOV_DeleteView(h, nullptr); }, -1},
        {"index: null name", [&] { return TOV_GetViewIndex(h, nullptr); }, -1},
        {"list: null buffer", [&] { return TOV_GetAllViewName(h, nullptr, &n); }, -1},
        {"list: null count", [&] { return TOV_GetAllViewName(h, text, nullptr); }, -1},
        {"sql: null name", [&] { return TOV_GetViewSQL(h, nullptr, text, &n, 0); }, -6037},
        {"sql: empty name", [&] { return TOV_GetViewSQL(h, u"", text, &n, 0); }, -6037},
        {"sql: null buffer", [&] { return TOV_GetViewSQL(h, u"v", nullptr, &n, 0); }, -6037},
        {"sql: null count", [&] { return TOV_GetViewSQL(h, u"v", text, nullptr, 0); }, -6037},
        {"sql: count 0", [&] { return TOV_GetViewSQL(h, u"v", text, &zero, 0); }, -6037},
        {"sql: negative count", [&] { return TOV_GetViewSQL(h, u"v", text, &negative, 0); }, -6037},
        {"sql: count 1 holds no terminator", [&] { return TOV_GetViewSQL(h, u"v", text, &one, 0); },
         -1107},
        {"info: null buffer", [&] { return TOV_GetViewInfo(h, nullptr, &infoBytes, 0, 0); }, -1},
        {"info: null count", [&] { return TOV_GetViewInfo(h, info, nullptr, 0, 0); }, -1},
        {"info: negative count", [&] { return TOV_GetViewInfo(h, info, &below, 0, 0); }, -1100},
        {"info: no room for the list header",
         [&] { return TOV_GetViewInfo(h, info, &small, 0, 0); }, -1107},
    };
    // The connection was made before the test body and may have sent requests itself, so the check
    // compares against this value and not against zero.
    const size_t before = peer.requestCount();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(tc.call(), tc.expected);
    }
    EXPECT_EQ(peer.requestCount(), before);
    // The lambdas captured the counts by reference, so these checks see whether a refused call
    // wrote to them.
    EXPECT_EQ(small, 7);
    EXPECT_EQ(below, -2);
}

TEST_F(Views, TextRepliesFollowTheCallersCodePageChoice) {
    const std::u16string sql = u"select 标题 from 文献";
    char16_t text[64];
    int32_t n = sizeof text;

    peer.script(93, 0, okText(utf8(sql)));
    ASSERT_EQ(TOV_GetViewSQL(h, u"v", text, &n, 1), 0);
    EXPECT_EQ(std::u16string(text), sql);
    // The count comes back in bytes without the terminator: 17 characters give 34, although the
    // UTF-8 reply had 25 bytes.
    EXPECT_EQ(n, static_cast<int32_t>(sql.size() * 2));

    peer.script(93, 0, okText(ansi(sql)));
    n = sizeof text;
    ASSERT_EQ(TOV_GetViewSQL(h, u"v", text, &n, 0), 0);
    EXPECT_EQ(std::u16string(text), sql);

    // 5 characters and a terminator need 12 bytes.
    peer.script(62, 0, okText("v1;v2"));
    n = 100;
    ASSERT_EQ(TOV_GetAllViewName(h, text, &n), 0);
    EXPECT_EQ(std::u16string(text), u"v1;v2");
    EXPECT_EQ(n, 10);
    // The scripted reply also serves this second call. Its 5 narrow bytes would fit in 10, but the
    // wide text with its terminator does not.
    n = 10;
    EXPECT_EQ(TOV_GetAllViewName(h, text, &n), -1107);

    peer.script(62, 0, ok(0));
    n = 40;
    // A known character goes in first, so the zero found afterwards must have been written by the
    // call.
    text[0] = u'x';
    ASSERT_EQ(TOV_GetAllViewName(h, text, &n), 0);
    EXPECT_EQ(text[0], 0);
    // An empty reply still terminates the text but leaves the count as passed in, whereas the
    // failed sql call below sets its count to 0.
    EXPECT_EQ(n, 40);

    n = sizeof text;
    EXPECT_EQ(TOV_GetViewSQL(h + 1000, u"v", text, &n, 0), -6031);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(n, 0);
}

TEST_F(Views, DescriptionEntriesBecomeWideEntries) {
    // Two entries of one and two, then one and one characters: 18 and 16 caller bytes.
    const std::vector<uint8_t> reply = viewReply(2, {wireEntry("a", "bc"), wireEntry("x", "y")});
    peer.script(64, 0, ok(3, reply));
    ViewBuffer out(200);
    ASSERT_EQ(out.run(h), 3);                              // the server's result is passed on
    EXPECT_EQ(out.n, static_cast<int32_t>(reply.size()));  // the count holds the reply's length
    // The first word is 18 + 16 = 34, the entries without the 8 header bytes. The list thus takes
    // 42 bytes while the count reports the 33 of the reply, so the count cannot be used as the
    // length of the list.
    const std::vector<uint8_t> expected =
        cat({u32le(34), u32le(2), callerEntry(u"a", u"bc"), callerEntry(u"x", u"y")});
    EXPECT_EQ(out.list(expected.size()), expected);
    EXPECT_TRUE(out.guardIntact());

    // Narrow texts are ANSI; the reserved room may be larger than the first text needs.
    peer.script(64, 0, ok(0, viewReply(1, {wireEntry(ansi(u"标题"), ansi(u"文献名称"), 20)})));
    ViewBuffer wide(200);
    ASSERT_EQ(wide.run(h), 0);
    // The reserved 20 bytes are not carried over. The entry is packed anew with room for two
    // characters and a terminator, so its second word is 3 and its length 8 + 6 + 10 = 24.
    const std::vector<uint8_t> chinese =
        cat({u32le(8 + 6 + 10), u32le(1), callerEntry(u"标题", u"文献名称")});
    EXPECT_EQ(wide.list(chinese.size()), chinese);
}

TEST_F(Views, DescriptionDecodingStopsAtTheEndOfWhatArrived) {
    const std::vector<uint8_t> one = callerEntry(u"a", u"bc");
    const std::vector<uint8_t> good = wireEntry("a", "bc");
    const std::vector<uint8_t> whole = wireEntry("x", "yz");
    // The length word still says 13 while 11 bytes remain, so the last entry claims two bytes that
    // never arrived.
    const std::vector<uint8_t> cut(whole.begin(), whole.end() - 2);
    // A bad entry ends the decoding without an error: the entries before it are kept, and the
    // header states the count and bytes actually decoded, not what the reply promised. Both words
    // are read as signed, so 0xFFFFFFF0 is a length of -16. In the last case "ab" fills its room
    // of 2 and "cde" the 3 bytes left, and the caller's form adds both terminators: 8 + 6 + 8 =
    // 22.
    const struct {
        const char* what;
        std::vector<uint8_t> reply;
        std::vector<uint8_t> list;
    } cases[] = {
        {"an entry of length 0 ends the list", viewReply(3, {good, zeros(8), wireEntry("x", "y")}),
         cat({u32le(18), u32le(1), one})},
        {"a negative entry length ends the list", viewReply(2, {good, u32le(0xFFFFFFF0), u32le(1)}),
         cat({u32le(18), u32le(1), one})},
        {"the count promises more than arrived", viewReply(5, {good}),
         cat({u32le(18), u32le(1), one})},
        {"an entry runs past the reply", viewReply(2, {good, cut}),
         cat({u32le(18), u32le(1), one})},
        {"an entry longer than the reply says", viewReply(1, {wireEntry("a", "bc", -1, 4000)}),
         cat({u32le(0), u32le(0)})},
        {"reserved room beyond the entry", viewReply(2, {good, wireEntry("a", "b", 90, 12)}),
         cat({u32le(18), u32le(1), one})},
        {"a negative reserved room",
         viewReply(2, {good, cat({u32le(12), u32le(0xFFFFFFFF), bytesOf("abc"), zeros(1)})}),
         cat({u32le(18), u32le(1), one})},
        {"a negative count", viewReply(-1, {good}), cat({u32le(0), u32le(0)})},
        {"a reply shorter than its header", {1, 2, 3}, cat({u32le(0), u32le(0)})},
        {"no reply data", {}, cat({u32le(0), u32le(0)})},
        {"texts without terminators end with their room",
         viewReply(1, {cat({u32le(8 + 2 + 3), u32le(2), bytesOf("ab"), bytesOf("cde")})}),
         cat({u32le(8 + 6 + 8), u32le(1), callerEntry(u"ab", u"cde")})},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        peer.script(64, 0, ok(0, tc.reply));
        // A reply may take up half the room. Half of 256 is 128, enough for the longest reply
        // here, 8 + 13 + 100 = 121 bytes, so no case fails for lack of space.
        ViewBuffer out(256);
        ASSERT_EQ(out.run(h), 0);
        EXPECT_EQ(out.list(tc.list.size()), tc.list);
        EXPECT_TRUE(out.guardIntact());
    }
}

TEST_F(Views, DescriptionFailuresLeaveTheListAlone) {
    // A reply longer than half the caller's room: the exchange's -1107, with the length the
    // reply needed in the count.
    const std::vector<uint8_t> longer =
        viewReply(2, {wireEntry("abc", "def"), wireEntry("x", "y")});
    // The reply has 8 + 16 + 12 = 36 bytes and half of the 40 below is 20, so this assertion keeps
    // the case on the failing side if the entries are edited.
    ASSERT_GT(longer.size(), 20u);
    peer.script(64, 0, ok(0, longer));
    ViewBuffer tight(40);
    EXPECT_EQ(tight.run(h), -1107);
    EXPECT_EQ(tight.n, static_cast<int32_t>(longer.size()));
    // Not even the two header words are written on failure, so a caller must look at the result
    // before reading the list.
    EXPECT_EQ(tight.list(8), std::vector<uint8_t>(8, 0xEE));
    EXPECT_TRUE(tight.guardIntact());

    // The same reply in exactly twice its length is decoded.
    ViewBuffer exact(static_cast<int32_t>(longer.size() * 2));
    EXPECT_EQ(exact.run(h), 0);
    // The decoded list needs 8 + 24 + 16 = 48 of the 72 bytes; the limit is set by the length of
    // the reply, not by that of the list.
    EXPECT_EQ(exact.list(8), cat({u32le(24 + 16), u32le(2)}));
    EXPECT_TRUE(exact.guardIntact());

    // The reply is well formed, so the untouched buffer is due to the negative result alone. A
    // positive result, such as the 3 in the test above, still has its list decoded.
    peer.script(64, 0, ok(-3001, viewReply(1, {wireEntry("a", "b")})));
    ViewBuffer failed(200);
    EXPECT_EQ(failed.run(h), -3001);
    EXPECT_EQ(failed.list(8), std::vector<uint8_t>(8, 0xEE));

    ViewBuffer closed(200);
    EXPECT_EQ(closed.run(h + 1000), -6031);
    EXPECT_EQ(closed.list(8), std::vector<uint8_t>(8, 0xEE));
}
