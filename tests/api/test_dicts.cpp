// Keyword-extraction, text-mining and sort system dictionaries.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// The zero pair that follows a name when another block comes after it, as a byte vector so that it
// can stand between blocks in cat.
std::vector<uint8_t> sep() {
    return {0, 0};
}

// One export call, the request it must produce, the scripted reply and the result it gives.
struct Exchange {
    const char* name;
    // The handle is a parameter so that a row can be written before the call is made; any output
    // buffers are captured by the row's lambda.
    std::function<int32_t(TOV_HCONN)> call;
    uint32_t main, sub;
    std::vector<uint8_t> body;
    Response reply;
    int32_t result;
};

// Plays the rows in order, with one scripted reply and one request for each. Output written by a
// row's lambda is not checked here; the calling test looks at it afterwards.
void runExchanges(TestPeer& peer, TOV_HCONN h, const std::vector<Exchange>& rows) {
    for (const Exchange& row : rows) {
        SCOPED_TRACE(row.name);
        // The reply is set without command numbers, so a call with a wrong main or sub number
        // shows up in the comparisons below.
        peer.scriptOnce(row.reply);
        const size_t before = peer.requestCount();
        EXPECT_EQ(row.call(h), row.result);
        // This has to stop the run: if nothing was sent, lastRequest would describe an earlier row
        // and the comparisons below would mislead.
        ASSERT_EQ(peer.requestCount(), before + 1);
        const Request req = peer.lastRequest();
        EXPECT_EQ(req.main, row.main);
        EXPECT_EQ(req.sub, row.sub);
        EXPECT_EQ(req.body, row.body);
    }
}

// A wide text reply buffer of 64 bytes with guard units behind it.
struct TextOut {
    // The length of 64 bytes covers units 0 to 31; units 32 to 39 are the guards.
    char16_t units[40];
    int32_t len = 64;
    TextOut() {
        for (char16_t& u : units) u = 0x7777;
    }
    // Reads up to the first zero unit, so it may only be used after a call that wrote a
    // terminator; the constructor's fill has none.
    std::u16string text() const { return units; }
    bool guardsIntact() const {
        for (size_t i = 32; i < 40; ++i)
            if (units[i] != 0x7777) return false;
        return true;
    }
};

std::u16string wide(size_t n, char16_t c) {
    return std::u16string(n, c);
}

}  // namespace

// ---- keyword-extraction dictionaries ----

class KeywordDicts : public Connected {};

TEST_F(KeywordDicts, RequestsCarryTheirBlocks) {
    // Only the "load item" row writes here. The buffer is captured by reference and must live
    // until the checks after the run.
    TextOut out;
    // Three Chinese characters make 6 ANSI bytes, which is the name length expected in the "save
    // item" block.
    const std::string dict = ansi(u"主题词");
    // A new item is a save under the same command, 112, with the number -1, sent as four 0xFF
    // bytes. The numbered name is number, length, name: 4 + 4 + 5 = 13 bytes for "abcde". The
    // name's length is needed because the item text follows without a separator. Deleting and
    // loading send no second text, so their blocks carry no length.
    runExchanges(
        peer, h,
        {
            {"create", [](TOV_HCONN c) { return TOV_KECreateDict(c, u"主题词"); }, 16, 107,
             bytesOf(dict), ok(), 0},
            {"create fails", [](TOV_HCONN c) { return TOV_KECreateDict(c, u"主题词"); }, 16, 107,
             bytesOf(dict), ok(-3300), -3300},
            {"new item: 13-byte numbered name",
             [](TOV_HCONN c) { return TOV_KENewItem(c, u"abcde", u"数据库"); }, 16, 112,
             cat({{0xFF, 0xFF, 0xFF, 0xFF}, u32le(5), bytesOf("abcde"), bytesOf(ansi(u"数据库"))}),
             ok(), 0},
            {"save item", [](TOV_HCONN c) { return TOV_KESaveItem(c, u"主题词", 7, u"xy"); }, 16,
             112, cat({u32le(7), u32le(6), bytesOf(dict), bytesOf("xy")}), ok(-3305), -3305},
            {"delete item", [](TOV_HCONN c) { return TOV_KEDeleteItem(c, u"主题词", 9); }, 16, 113,
             cat({u32le(9), bytesOf(dict)}), ok(), 0},
            {"keywords, flag 0 negates A",
             [](TOV_HCONN c) {
                 // The two numbers travel in the opposite order to the arguments: 2 goes first,
                 // then the 10, which flag 0 turns into -10.
                 char16_t o[8];
                 int32_t n = 16;
                 return TOV_KEGetKeyWords(c, o, &n, u"text", 10, 2, 0);
             },
             16, 110, cat({u32le(2), u32le(static_cast<uint32_t>(-10)), bytesOf("text")}), ok(), 0},
            {"keywords, flag set keeps A",
             [](TOV_HCONN c) {
                 // Any non-zero flag should keep the sign, so 5 is used rather than 1. The flag
                 // itself is not sent, and the empty text adds no bytes.
                 char16_t o[8];
                 int32_t n = 16;
                 return TOV_KEGetKeyWords(c, o, &n, u"", 10, 2, 5);
             },
             16, 110, cat({u32le(2), u32le(10)}), ok(), 0},
            {"keywords, the smallest A negates to itself",
             [](TOV_HCONN c) {
                 // Negating INT32_MIN does not fit in 32 bits; the request must carry the
                 // unchanged pattern 0x80000000. The -1 goes out as 0xFFFFFFFF.
                 char16_t o[8];
                 int32_t n = 16;
                 return TOV_KEGetKeyWords(c, o, &n, u"", INT32_MIN, -1, 0);
             },
             16, 110, cat({u32le(0xFFFFFFFFu), u32le(0x80000000u)}), ok(), 0},
            {"load item",
             [&out](TOV_HCONN c) { return TOV_KELoadItem(c, out.units, &out.len, u"主题词", 3); },
             16, 111, cat({u32le(3), bytesOf(dict)}), okText(ansi(u"检索")), 0},
            {"rids: 7-byte named block",
             [](TOV_HCONN c) {
                 // Here the name has a length but no item number: 4 + 3 = 7 bytes, followed by the
                 // text. The scripted count of 0 means that no id is written.
                 uint32_t ids[4];
                 int32_t n = 4;
                 return TOV_KEGetRids(c, ids, &n, u"abc", u"词");
             },
             16, 109, cat({u32le(3), bytesOf("abc"), bytesOf(ansi(u"词"))}), ok(0, u32le(0)), 0},
        });
    EXPECT_EQ(out.text(), u"检索");
    EXPECT_EQ(out.len, 4);
}

TEST_F(KeywordDicts, TextRepliesFollowTheTextConvention) {
    peer.script(16, 108, okText(ansi(u"主题词;地名")));
    // The reply has 6 characters, so the length becomes 12 although 11 ANSI bytes arrived.
    TextOut out;
    EXPECT_EQ(TOV_KEGetDicts(h, out.units, &out.len), 0);
    EXPECT_EQ(out.text(), u"主题词;地名");
    EXPECT_EQ(out.len, 12);
    EXPECT_TRUE(peer.lastRequest().body.empty());

    // An empty reply gives an empty text and keeps the caller's length.
    peer.script(16, 108, ok());
    TextOut empty;
    EXPECT_EQ(TOV_KEGetDicts(h, empty.units, &empty.len), 0);
    EXPECT_EQ(empty.text(), u"");
    EXPECT_EQ(empty.len, 64);

    // A text reply with an error code still delivers its text.
    peer.script(16, 110, okText("k1 k2", -4442));
    TextOut kw;
    EXPECT_EQ(TOV_KEGetKeyWords(h, kw.units, &kw.len, u"t", 1, 1, 1), -4442);
    EXPECT_EQ(kw.text(), u"k1 k2");
    EXPECT_TRUE(kw.guardsIntact());

    // Too long for the caller's buffer.
    peer.script(16, 111, okText(std::string(70, 'x')));
    // The 70 reply characters exceed the 64 bytes offered, so the call fails, and nothing may
    // spill into the guard units.
    TextOut item;
    EXPECT_EQ(TOV_KELoadItem(h, item.units, &item.len, u"d", 1), -1107);
    EXPECT_TRUE(item.guardsIntact());
}

// Dictionary names live in a 512-byte area: 504 bytes with an item number, 508 without.
TEST_F(KeywordDicts, NamesTooLongForTheNameAreaAreRefused) {
    const size_t before = peer.requestCount();
    uint32_t ids[2];
    int32_t n = 2;
    // Limits count ANSI bytes, not characters. The area also holds the 4-byte length, leaving 512
    // - 4 = 508, so 509 letters or 255 Chinese characters are too long. An item number takes 4
    // more and leaves 504, which 253 Chinese characters exceed by 2.
    EXPECT_EQ(TOV_KEGetRids(h, ids, &n, wide(509, u'n').c_str(), u"t"), -1100);
    EXPECT_EQ(TOV_KEGetRids(h, ids, &n, wide(255, u'词').c_str(), u"t"), -1100);  // 510 bytes
    EXPECT_EQ(TOV_KESaveItem(h, wide(505, u'n').c_str(), 1, u"t"), -1100);
    EXPECT_EQ(TOV_KENewItem(h, wide(253, u'词').c_str(), u"t"), -1100);  // 506 bytes
    EXPECT_EQ(peer.requestCount(), before);
    // The refusal comes before the id count is touched.
    EXPECT_EQ(n, 2);

    // The longest names that still fit, 508 and 504 bytes, must go out whole, with no terminator
    // between name and text.
    EXPECT_EQ(TOV_KEGetRids(h, ids, &n, wide(508, u'n').c_str(), u"t"), 0);
    EXPECT_EQ(peer.lastRequest().body,
              cat({u32le(508), bytesOf(std::string(508, 'n')), bytesOf("t")}));
    EXPECT_EQ(TOV_KESaveItem(h, wide(504, u'n').c_str(), 1, u"t"), 0);
    EXPECT_EQ(peer.lastRequest().body,
              cat({u32le(1), u32le(504), bytesOf(std::string(504, 'n')), bytesOf("t")}));
}

// The id list is bounded by what arrived and by the caller's room.
TEST_F(KeywordDicts, RidsDecodeNoMoreThanArrivedOrFits) {
    struct Row {
        const char* name;
        Response reply;
        int32_t result, count;
        std::vector<uint32_t> ids;  // what lands in the caller's array
    };
    // The room is 3 ids. A claim of 4 is refused and the count becomes the needed 4. A claim of 3
    // with one whole value gives 1, and two trailing bytes do not make another id. The 24-byte
    // reply is refused for its size before its claim is used, so the count stays 3. A negative
    // claim, or fewer than 4 bytes, counts as an empty list.
    const Row rows[] = {
        {"two values",
         ok(0, cat({u32le(2), u32le(11), u32le(0xFFFFFFFEu)})),
         0,
         2,
         {11, 0xFFFFFFFEu}},
        {"full room", ok(0, cat({u32le(3), u32le(1), u32le(2), u32le(3)})), 0, 3, {1, 2, 3}},
        {"none", ok(0, u32le(0)), 0, 0, {}},
        {"count beyond what arrived", ok(0, cat({u32le(3), u32le(5)})), 0, 1, {5}},
        {"count with a partial value", ok(0, cat({u32le(2), u32le(5), {1, 2}})), 0, 1, {5}},
        {"more values than room",
         ok(0, cat({u32le(4), u32le(1), u32le(2), u32le(3), u32le(4)})),
         -1107,
         4,
         {}},
        {"reply longer than the buffer", ok(0, std::vector<uint8_t>(24, 1)), -1107, 3, {}},
        {"reply without a count", ok(0, {1, 0}), 0, 0, {}},
        {"negative count", ok(0, u32le(static_cast<uint32_t>(-2))), 0, 0, {}},
        {"server error", ok(-3301, cat({u32le(1), u32le(9)})), -3301, 3, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer.script(16, 109, row.reply);
        // Three ids are the caller's room and four are guards. All start with the same pattern, so
        // the loop below finds both missing and surplus writes.
        uint32_t ids[3 + 4];
        for (uint32_t& v : ids) v = 0xABABABABu;
        int32_t n = 3;
        EXPECT_EQ(TOV_KEGetRids(h, ids, &n, u"d", u"t"), row.result);
        EXPECT_EQ(n, row.count);
        for (size_t i = 0; i < 7; ++i)
            EXPECT_EQ(ids[i], i < row.ids.size() ? row.ids[i] : 0xABABABABu) << i;
    }
}

// A caller count far beyond any id list is refused before anything is allocated or sent; a
// server that claims a huge list while sending a few values gets the needed count back and
// writes nothing.
TEST_F(KeywordDicts, RidsRefuseAHugeRoomAndAHugeClaim) {
    uint32_t ids[3 + 4];
    for (uint32_t& v : ids) v = 0xABABABABu;
    const size_t before = peer.requestCount();
    // INT32_MAX / 4 ids would still have a byte size within 32 bits, so refusing it takes a real
    // limit and not just an overflow check. The last value is the first one above 1 << 24.
    for (const int32_t huge : {INT32_MAX, INT32_MAX / 4, (1 << 24) + 1}) {
        int32_t n = huge;
        EXPECT_EQ(TOV_KEGetRids(h, ids, &n, u"d", u"t"), -1100) << huge;
        EXPECT_EQ(n, huge);
    }
    EXPECT_EQ(peer.requestCount(), before);

    // The claim is compared with the room before the values that arrived are counted, so two real
    // values do not rescue the reply.
    peer.script(16, 109, ok(0, cat({u32le(0x7FFFFFFFu), u32le(1), u32le(2)})));
    int32_t n = 3;
    EXPECT_EQ(TOV_KEGetRids(h, ids, &n, u"d", u"t"), -1107);
    EXPECT_EQ(n, INT32_MAX);
    for (const uint32_t v : ids) EXPECT_EQ(v, 0xABABABABu);
}

TEST_F(KeywordDicts, ArgumentErrorsSendNothing) {
    const size_t before = peer.requestCount();
    uint32_t ids[2];
    // For the id list a room of 0 or a null array gives -1107, a negative room -1100 and a null
    // count -1. For the text outputs a null buffer or a null length gives -1.
    int32_t n = 0;
    EXPECT_EQ(TOV_KEGetRids(h, ids, &n, u"d", u"t"), -1107);
    n = -1;
    EXPECT_EQ(TOV_KEGetRids(h, ids, &n, u"d", u"t"), -1100);
    n = 2;
    EXPECT_EQ(TOV_KEGetRids(h, nullptr, &n, u"d", u"t"), -1107);
    EXPECT_EQ(TOV_KEGetRids(h, ids, nullptr, u"d", u"t"), -1);
    int32_t len = 64;
    EXPECT_EQ(TOV_KEGetDicts(h, nullptr, &len), -1);
    EXPECT_EQ(TOV_KELoadItem(h, nullptr, &len, u"d", 1), -1);
    char16_t out[4];
    EXPECT_EQ(TOV_KEGetKeyWords(h, out, nullptr, u"t", 1, 1, 1), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

// ---- text-mining dictionaries ----

class TextMiningDicts : public Connected {};

TEST_F(TextMiningDicts, RequestsCarryTheirBlocks) {
    TextOut out;
    // One array serves two rows: loading fills bytes 0 to 3, and unloading gets answer + 4. The
    // 0xCC fill shows which bytes were written.
    uint8_t answer[8];
    std::memset(answer, 0xCC, sizeof answer);
    const std::string dict = ansi(u"行业词典");
    runExchanges(
        peer, h,
        {
            {"segment",
             [&out](TOV_HCONN c) {
                 // The two numbers precede the text on the wire although the text comes first
                 // among the arguments. The -4 checks that a negative number passes unchanged.
                 return TOV_TM_DataSegment(c, u"文本挖掘", 3, -4, out.units, &out.len);
             },
             24589, 0,
             cat({u32le(3), u32le(static_cast<uint32_t>(-4)), bytesOf(ansi(u"文本挖掘"))}),
             okText(ansi(u"文本 挖掘")), 0},
            {"load: only the name, the answer into the caller's buffer",
             [&answer](TOV_HCONN c) { return TOV_TM_LoadDict(c, u"行业词典", answer); }, 24590, 0,
             bytesOf(dict), ok(0, {1, 2, 3, 4}), 0},
            {"unload handle 7",
             [&answer](TOV_HCONN c) { return TOV_TM_UnLoadDict(c, 7, answer + 4); }, 24591, 0,
             u32le(7), ok(-3606, {9, 8}), -3606},
            {"get handle: the result is the server's",
             [](TOV_HCONN c) { return TOV_TM_GetDictHandle(c, u"行业词典"); }, 24595, 0,
             bytesOf(dict), ok(42), 42},
            {"delete handle", [](TOV_HCONN c) { return TOV_TM_DeleteDictHandle(c, 0xFEDCBA98u); },
             24596, 0, u32le(0xFEDCBA98u), ok(-3615), -3615},
        });
    EXPECT_EQ(out.text(), u"文本 挖掘");
    // The length counts 5 units including the space, 10 bytes.
    EXPECT_EQ(out.len, 10);
    // A 2-byte answer is followed by the executor's zero byte; the last byte is left alone.
    const uint8_t expected[8] = {1, 2, 3, 4, 9, 8, 0, 0xCC};
    EXPECT_EQ(std::memcmp(answer, expected, sizeof answer), 0);
}

TEST_F(TextMiningDicts, ErrorsAndLimits) {
    const size_t before = peer.requestCount();
    char16_t out[8];
    int32_t len = 16;
    // This export reports null arguments as -1100, not as the -1 that the dictionary calls below
    // give for a null answer buffer. A length of 0 is -1100 as well, but 1 is a size error.
    EXPECT_EQ(TOV_TM_DataSegment(h, nullptr, 0, 0, out, &len), -1100);
    EXPECT_EQ(TOV_TM_DataSegment(h, u"t", 0, 0, nullptr, &len), -1100);
    EXPECT_EQ(TOV_TM_DataSegment(h, u"t", 0, 0, out, nullptr), -1100);
    len = 0;
    EXPECT_EQ(TOV_TM_DataSegment(h, u"t", 0, 0, out, &len), -1100);
    len = 1;  // no room for a terminator
    EXPECT_EQ(TOV_TM_DataSegment(h, u"t", 0, 0, out, &len), -1107);
    EXPECT_EQ(TOV_TM_LoadDict(h, u"d", nullptr), -1);
    EXPECT_EQ(TOV_TM_UnLoadDict(h, 1, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);

    // An answer longer than 4 bytes does not reach the caller's buffer.
    uint8_t answer[8];
    std::memset(answer, 0xCC, sizeof answer);
    // Five bytes are one more than the answer's room of 4. The bytes behind that room must keep
    // their fill.
    peer.script(24590, 0, ok(0, {1, 2, 3, 4, 5}));
    EXPECT_EQ(TOV_TM_LoadDict(h, u"d", answer), -1107);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(answer[i], 0xCC);
}

// ---- sort system dictionaries ----

namespace {

// Six numbers (24), two bytes and a word (4), four numbers (16), texts of 64, 64, 256 and 1024
// bytes, and two numbers (8) add up to 1460.
constexpr size_t kHeadWire = 1460;

SortDictHead sampleHead() {
    SortDictHead head;
    // Clearing the whole struct also zeroes padding and the text tails, which sameHead compares
    // along with the values.
    std::memset(&head, 0, sizeof head);
    head.dwValue1 = 1;
    head.dwValue2 = 0x80000002u;
    head.dwValue3 = 3;
    head.dwValue4 = 4;
    head.dwValue5 = 5;
    head.dwValue6 = 0xFFFFFFFFu;
    head.byValue1 = 0xB1;
    head.byValue2 = 0xB2;
    head.wValue = 0xC0DE;
    head.dwValue7 = 7;
    head.dwValue8 = 8;
    head.dwValue9 = 9;
    head.dwValue10 = 10;
    // 63 letters are the most that a 64-byte field can hold with its terminator, so a cut one
    // character too early would be noticed.
    setText(head.szText1, std::u16string(63, u'a'));
    setText(head.szText2, u"分类");
    setText(head.szText3, u"第三");
    setText(head.szText4, std::u16string(511, u'中'));  // 1022 bytes and the terminator
    head.dwValue11 = 11;
    head.dwValue12 = 0x12121212u;
    return head;
}

// The wire form of sampleHead(), built by hand from the record's table.
std::vector<uint8_t> sampleWire() {
    // The zero fill supplies terminators and unused field bytes, so only the values have to be
    // placed below.
    std::vector<uint8_t> w(kHeadWire, 0);
    const uint32_t nums[] = {1, 0x80000002u, 3, 4, 5, 0xFFFFFFFFu};
    for (size_t i = 0; i < 6; ++i) std::memcpy(&w[i * 4], u32le(nums[i]).data(), 4);
    w[24] = 0xB1;
    w[25] = 0xB2;
    // The word 0xC0DE is stored low byte first, directly behind the two single bytes and without
    // padding.
    w[26] = 0xDE;
    w[27] = 0xC0;
    for (uint32_t i = 0; i < 4; ++i) std::memcpy(&w[28 + i * 4], u32le(7 + i).data(), 4);
    std::memset(&w[44], 'a', 63);
    const std::string t2 = ansi(u"分类"), t3 = ansi(u"第三"), t4 = ansi(std::u16string(511, u'中'));
    // The text offsets follow from the field sizes: 44 + 64 = 108, 108 + 64 = 172, 172 + 256 = 428
    // and 428 + 1024 = 1452.
    std::memcpy(&w[108], t2.data(), t2.size());
    std::memcpy(&w[172], t3.data(), t3.size());
    std::memcpy(&w[428], t4.data(), t4.size());
    std::memcpy(&w[1452], u32le(11).data(), 4);
    std::memcpy(&w[1456], u32le(0x12121212u).data(), 4);
    return w;
}

// Compares raw memory, so two heads with equal texts still differ if bytes behind a terminator do.
// Both sides must have been zero-filled or fully decoded.
bool sameHead(const SortDictHead& a, const SortDictHead& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

class SortDicts : public Connected {};

TEST_F(SortDicts, RequestsCarryTheirBlocks) {
    const SortDictHead head = sampleHead();
    TextOut out;
    const std::string dict = ansi(u"学科分类");
    // An empty name still leaves its zero pair: deleting an item with an empty second name sends
    // "a" and two zeros, and setting a head under an empty name starts with the pair. Names that
    // stand alone in a body have no pair.
    runExchanges(
        peer, h,
        {
            {"create: name flagged, then the head",
             [&head](TOV_HCONN c) { return TOV_CreateSortSysDict(c, u"学科分类", &head); }, 200, 0,
             cat({bytesOf(dict), sep(), sampleWire()}), ok(), 0},
            {"all names",
             [&out](TOV_HCONN c) { return TOV_GetAllSortSysDictName(c, out.units, &out.len); },
             200,
             1,
             {},
             okText(ansi(u"学科分类,地区")),
             0},
            {"add item",
             [](TOV_HCONN c) { return TOV_AddSortSysDictItem(c, u"学科分类", u"物理"); }, 200, 2,
             cat({bytesOf(dict), sep(), bytesOf(ansi(u"物理"))}), ok(-3704), -3704},
            {"add items from tables: three blocks, two flagged",
             [](TOV_HCONN c) { return TOV_AddSortSysDictItemByTables(c, u"a", u"b", 5); }, 200, 3,
             cat({bytesOf("a"), sep(), bytesOf("b"), sep(), u32le(5)}), ok(0, {1, 2, 3, 4}), 0},
            {"delete item", [](TOV_HCONN c) { return TOV_DeleteSortSysDictItem(c, u"a", u""); },
             200, 4, cat({bytesOf("a"), sep()}), ok(), 0},
            {"update", [](TOV_HCONN c) { return TOV_UpdateSortSysDict(c, u"学科分类"); }, 200, 5,
             bytesOf(dict), ok(-3702), -3702},
            {"import", [](TOV_HCONN c) { return TOV_ImportSortSysDict(c, u"c:\\dict.txt"); }, 200,
             6, bytesOf("c:\\dict.txt"), ok(), 0},
            {"get head",
             [](TOV_HCONN c) {
                 // Needs no initial value because the export fills it; this row checks the request
                 // and the result, and the round-trip test below checks the decoded content.
                 SortDictHead got;
                 return TOV_GetSortSysDictHead(c, u"学科分类", &got);
             },
             200, 7, bytesOf(dict), ok(0, sampleWire()), 0},
            {"set head", [&head](TOV_HCONN c) { return TOV_SetSortSysDictHead(c, u"", &head); },
             200, 8, cat({sep(), sampleWire()}), ok(), 0},
            {"drop", [](TOV_HCONN c) { return TOV_DropSortSysDict(c, u"学科分类"); }, 200, 9,
             bytesOf(dict), ok(-3703), -3703},
        });
    EXPECT_EQ(out.text(), u"学科分类,地区");
}

// What one head sends comes back unchanged when the server returns it.
TEST_F(SortDicts, HeadSurvivesTheRoundTrip) {
    const SortDictHead head = sampleHead();
    ASSERT_EQ(TOV_SetSortSysDictHead(h, u"d", &head), 0);
    const std::vector<uint8_t> body = peer.lastRequest().body;
    ASSERT_EQ(body.size(), 1u + 2 + kHeadWire);
    // The first three bytes are the name "d" and its zero pair; what follows is the head exactly
    // as it was sent.
    peer.script(200, 7, ok(0, std::vector<uint8_t>(body.begin() + 3, body.end())));
    SortDictHead got;
    // The fill proves that decoding clears the text tails too: any 0x5A left behind a terminator
    // would make the comparison fail.
    std::memset(&got, 0x5A, sizeof got);
    EXPECT_EQ(TOV_GetSortSysDictHead(h, u"d", &got), 0);
    EXPECT_TRUE(sameHead(got, head));
}

// Texts too long for their wire field are cut at a character and stay terminated; caller
// texts without a terminator are read no further than their field.
TEST_F(SortDicts, OverlongTextsStayInsideTheirFields) {
    SortDictHead head;
    std::memset(&head, 0, sizeof head);
    for (TOV_WCHAR& u : head.szText1) u = u'x';   // no terminator at all
    for (TOV_WCHAR& u : head.szText2) u = u'类';  // 128 bytes of ANSI for a 64-byte field
    for (TOV_WCHAR& u : head.szText3) u = u'y';
    for (TOV_WCHAR& u : head.szText4) u = u'z';
    // This number lies directly behind the fourth text, at offset 1452, so a text running one byte
    // too far would overwrite its first byte.
    head.dwValue11 = 0xDDDDDDDDu;
    ASSERT_EQ(TOV_CreateSortSysDict(h, u"d", &head), 0);
    const std::vector<uint8_t> body = peer.lastRequest().body;
    ASSERT_EQ(body.size(), 3 + kHeadWire);
    const uint8_t* w = body.data() + 3;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w + 44), 64), std::string(63, 'x') + '\0');
    // Of the 64 bytes one is kept for the terminator. The 63 left hold 31 characters of 2 bytes,
    // so the cut falls at 62 and byte 62 is already zero; half a character must not be sent.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w + 108)), ansi(std::u16string(31, u'类')));
    EXPECT_EQ(w[108 + 62], 0);
    EXPECT_EQ(w[172 + 255], 0);
    EXPECT_EQ(w[428 + 1023], 0);
    EXPECT_EQ(w[1452], 0xDD);

    // A reply whose text fields have no terminator decodes into terminated texts.
    std::vector<uint8_t> wire(kHeadWire, 'q');
    peer.script(200, 7, ok(0, wire));
    SortDictHead got;
    EXPECT_EQ(TOV_GetSortSysDictHead(h, u"d", &got), 0);
    EXPECT_EQ(std::u16string(got.szText1), std::u16string(63, u'q'));
    EXPECT_EQ(std::u16string(got.szText4), std::u16string(1023, u'q'));
    EXPECT_EQ(got.dwValue12, 0x71717171u);
}

TEST_F(SortDicts, GetHeadDecodesOnlyWhatArrived) {
    const SortDictHead sample = sampleHead();
    SortDictHead spoiled;
    std::memset(&spoiled, 0x5A, sizeof spoiled);

    // A negative result, or a reply longer than a head, leaves the record untouched.
    for (const Response& r :
         {ok(-3709, sampleWire()), ok(0, std::vector<uint8_t>(kHeadWire + 1, 1))}) {
        peer.script(200, 7, r);
        SortDictHead got = spoiled;
        // The two replies fail for different reasons, one with the server's code and one for its
        // size, so only the sign is compared.
        EXPECT_LT(TOV_GetSortSysDictHead(h, u"d", &got), 0);
        EXPECT_TRUE(sameHead(got, spoiled));
    }

    // A short reply: the members it covers, the rest zero and empty.
    const std::vector<uint8_t> full = sampleWire();
    // Fifty bytes cover the numbers up to offset 44 and 6 bytes of the first text. The positive
    // result 3 is passed on and does not prevent decoding, unlike a negative one.
    peer.script(200, 7, ok(3, std::vector<uint8_t>(full.begin(), full.begin() + 50)));
    SortDictHead got = spoiled;
    EXPECT_EQ(TOV_GetSortSysDictHead(h, u"d", &got), 3);
    EXPECT_EQ(got.dwValue10, sample.dwValue10);
    EXPECT_EQ(got.wValue, sample.wValue);
    EXPECT_EQ(std::u16string(got.szText1), std::u16string(6, u'a'));
    EXPECT_EQ(got.szText2[0], 0);
    EXPECT_EQ(got.dwValue12, 0u);

    // No data at all: an all-zero head.
    peer.script(200, 7, ok(0));
    // Spoiled again so that the zeros can only come from this call.
    got = spoiled;
    SortDictHead zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(TOV_GetSortSysDictHead(h, u"d", &got), 0);
    EXPECT_TRUE(sameHead(got, zero));

    // The executor's answer of AddSortSysDictItemByTables is bounded to 4 bytes.
    peer.script(200, 3, ok(0, {1, 2, 3, 4, 5}));
    EXPECT_EQ(TOV_AddSortSysDictItemByTables(h, u"a", u"b", 1), -1107);
}

TEST_F(SortDicts, NullHeadsSendNothing) {
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_CreateSortSysDict(h, u"d", nullptr), -1);
    EXPECT_EQ(TOV_SetSortSysDictHead(h, u"d", nullptr), -1);
    EXPECT_EQ(TOV_GetSortSysDictHead(h, u"d", nullptr), -1);
    // One byte cannot hold a wide terminator, so the call fails on the buffer size before anything
    // is sent.
    int32_t len = 1;
    char16_t out[2];
    EXPECT_EQ(TOV_GetAllSortSysDictName(h, out, &len), -1107);
    EXPECT_EQ(peer.requestCount(), before);
}

// ---- every export on a handle that is not open ----

TEST(DictsClosedHandle, EveryExportReturnsInvalidHandleWithNothingSent) {
    // No connection is opened in this test, so the request count must be exactly 0 at the end and
    // needs no earlier value to compare with.
    TestPeer peer;
    const TOV_HCONN closed = 0x7FFFFFF0u;
    char16_t text[32];
    int32_t len = 64;
    uint32_t ids[2];
    int32_t n = 2;
    uint8_t answer[4];
    SortDictHead head{};
    // The length is set to 64 again inside the calls that take it, because an earlier call may
    // have left 0 there. Passing that on could give an argument error, such as the -1100 of
    // TOV_TM_DataSegment, instead of -6031. The id count is not renewed, since it must still be 2
    // after all calls.
    const std::function<int32_t()> calls[] = {
        [&] { return TOV_WordSegment(closed, text, &(len = 64), u"t"); },
        [&] { return TOV_NWordSegment(closed, text, &(len = 64), u"t"); },
        [&] { return TOV_KECreateDict(closed, u"d"); },
        [&] { return TOV_KEGetDicts(closed, text, &(len = 64)); },
        [&] { return TOV_KEGetRids(closed, ids, &n, u"d", u"t"); },
        [&] { return TOV_KEGetKeyWords(closed, text, &(len = 64), u"t", 1, 2, 3); },
        [&] { return TOV_KELoadItem(closed, text, &(len = 64), u"d", 1); },
        [&] { return TOV_KESaveItem(closed, u"d", 1, u"t"); },
        [&] { return TOV_KENewItem(closed, u"d", u"t"); },
        [&] { return TOV_KEDeleteItem(closed, u"d", 1); },
        [&] { return TOV_TM_DataSegment(closed, u"t", 1, 2, text, &(len = 64)); },
        [&] { return TOV_TM_LoadDict(closed, u"d", answer); },
        [&] { return TOV_TM_UnLoadDict(closed, 1, answer); },
        [&] { return TOV_TM_GetDictHandle(closed, u"d"); },
        [&] { return TOV_TM_DeleteDictHandle(closed, 1); },
        [&] { return TOV_CreateSortSysDict(closed, u"d", &head); },
        [&] { return TOV_GetAllSortSysDictName(closed, text, &(len = 64)); },
        [&] { return TOV_AddSortSysDictItem(closed, u"a", u"b"); },
        [&] { return TOV_AddSortSysDictItemByTables(closed, u"a", u"b", 1); },
        [&] { return TOV_DeleteSortSysDictItem(closed, u"a", u"b"); },
        [&] { return TOV_UpdateSortSysDict(closed, u"d"); },
        [&] { return TOV_ImportSortSysDict(closed, u"d"); },
        [&] { return TOV_GetSortSysDictHead(closed, u"d", &head); },
        [&] { return TOV_SetSortSysDictHead(closed, u"d", &head); },
        [&] { return TOV_DropSortSysDict(closed, u"d"); },
    };
    int i = 0;
    for (const auto& call : calls) {
        // The lambdas carry no names, so a failure is traced by its zero-based position in the
        // array.
        SCOPED_TRACE(i++);
        EXPECT_EQ(call(), -6031);
    }
    EXPECT_EQ(peer.requestCount(), 0u);
    EXPECT_EQ(n, 2);
}
