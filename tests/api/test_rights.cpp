// Rights on databases, fields and client addresses: item blocks, the bulk grant entries and
// the validations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "peer/fixtures.h"
#include "proto/codepage.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Builds a record with deliberate rubbish behind the name; accountWire() gives the packed form
// without it. The name may have at most 63 characters, because its terminator is written at index
// name.size() of a 64-character array.
AccountRef account(int32_t value1, const std::u16string& name) {
    AccountRef a;
    std::memset(&a, 0xCC, sizeof a);  // whatever follows the name's terminator must not travel
    a.value1 = value1;
    setText(a.name, name);
    a.name[name.size()] = 0;
    // If the packing copied the whole array instead of stopping at the terminator, these '#'
    // characters would appear in the request body.
    for (size_t i = name.size() + 1; i < 64; ++i) a.name[i] = u'#';
    return a;
}

// Unlike account(), this starts from a zeroed record, so nothing but zeros follows the texts.
RightItem item(int32_t value1, const std::u16string& name, const std::u16string& text1) {
    RightItem r{};
    r.value1 = value1;
    setText(r.name, name);
    setText(r.text1, text1);
    return r;
}

// A packed item is 4 + 64 + 128 = 196 bytes, the size that the later body checks count on. A
// value1 of -7 is sent as 0xFFFFFFF9.
std::vector<uint8_t> itemWire(int32_t value1, const std::u16string& name,
                              const std::u16string& text1) {
    return cat(
        {u32le(static_cast<uint32_t>(value1)), field(ansi(name), 64), field(ansi(text1), 128)});
}

std::vector<uint8_t> accountWire(int32_t value1, const std::u16string& name) {
    return cat({u32le(static_cast<uint32_t>(value1)), field(ansi(name), 64)});
}

using TextCall = std::function<int32_t(TOV_WCHAR*, int32_t*)>;

}  // namespace

class Rights : public Connected {};

// Each reply carries both a failure code and a text, so the test shows that the text is still
// delivered when the server's result is negative.
TEST_F(Rights, TextRepliesOfOneAccountOrItem) {
    const AccountRef acct = account(0x11223344, u"王五");
    const RightItem one = item(-7, u"editors", u"数据库1");
    struct Case {
        const char* what;
        TextCall call;
        uint32_t sub;
        std::vector<uint8_t> body;
    };
    // The calls for one account or one item send the bare record. GetAllDBField takes an array, so
    // its record is preceded by a count word even when there is just one.
    const Case cases[] = {
        {"GetAllDB", [&](TOV_WCHAR* t, int32_t* n) { return TOV_GetAllDB(h, t, n, &acct); }, 22,
         accountWire(0x11223344, u"王五")},
        {"GetIP", [&](TOV_WCHAR* t, int32_t* n) { return TOV_GetIP(h, t, n, &acct); }, 19,
         accountWire(0x11223344, u"王五")},
        {"GetDBField", [&](TOV_WCHAR* t, int32_t* n) { return TOV_GetDBField(h, t, n, &one); }, 20,
         itemWire(-7, u"editors", u"数据库1")},
        {"GetAllDBField",
         [&](TOV_WCHAR* t, int32_t* n) { return TOV_GetAllDBField(h, t, n, &one, 1); }, 26,
         cat({u32le(1), itemWire(-7, u"editors", u"数据库1")})},
    };
    for (const Case& c : cases) {
        peer.script(17, c.sub, okText(ansi(u"库a;库b"), -3206));
        TOV_WCHAR text[16];
        int32_t bytes = sizeof text;
        EXPECT_EQ(c.call(text, &bytes), -3206) << c.what;
        EXPECT_EQ(std::u16string(text), u"库a;库b") << c.what;
        // Five characters are reported as 10 bytes, without the terminator.
        EXPECT_EQ(bytes, 10) << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 17u) << c.what;
        EXPECT_EQ(r.sub, c.sub) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        const size_t before = peer.requestCount();
        // A null text buffer is refused before anything is sent, which the unchanged request count
        // confirms for each export.
        EXPECT_EQ(c.call(nullptr, &bytes), -1) << c.what;
        EXPECT_EQ(peer.requestCount(), before) << c.what;
    }
    ASSERT_EQ(accountWire(0, u"x").size(), 68u);
    const size_t before = peer.requestCount();
    TOV_WCHAR text[16];
    int32_t bytes = sizeof text;
    EXPECT_EQ(TOV_GetAllDB(h, text, &bytes, nullptr), -1);
    EXPECT_EQ(TOV_GetIP(h, text, &bytes, nullptr), -1);
    EXPECT_EQ(TOV_GetDBField(h, text, &bytes, nullptr), -1);
    EXPECT_EQ(TOV_GetAllDBField(h, text, &bytes, nullptr, 1), -1);
    EXPECT_EQ(TOV_GetAllDBField(h, text, &bytes, &one, -1), -1);  // a negative count
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Rights, GrantIPAndItemGrants) {
    const AccountRef acct = account(5, u"guest");
    EXPECT_EQ(TOV_GrantIP(h, &acct, u"127.0.0.1;10.*"), 0);
    EXPECT_EQ(peer.lastRequest().sub, 9u);
    // The account record keeps its fixed 68 bytes, and the address text follows at its own length
    // with a terminator.
    EXPECT_EQ(peer.lastRequest().body,
              cat({accountWire(5, u"guest"), withZero(u"127.0.0.1;10.*")}));

    const RightItem items[3] = {item(1, u"u1", u"库1"), item(2, u"组2", u"库2"),
                                item(3, u"u3", u"")};
    const std::vector<uint8_t> wireItems =
        cat({itemWire(1, u"u1", u"库1"), itemWire(2, u"组2", u"库2"), itemWire(3, u"u3", u"")});
    // Three items of 196 bytes each.
    ASSERT_EQ(wireItems.size(), 588u);
    struct Case {
        const char* what;
        int32_t (*call)(TOV_HCONN, const RightItem*, const TOV_WCHAR*, int32_t);
        uint32_t sub;
    };
    // Both grants pack their arguments alike and differ only in the sub command: a count word, the
    // items, then the text with its terminator. The same checks can therefore run over both.
    for (const Case& c :
         {Case{"GrantDBField", TOV_GrantDBField, 10}, Case{"GrantDBRight", TOV_GrantDBRight, 11}}) {
        EXPECT_EQ(c.call(h, items, u"字段,列", 3), 0) << c.what;
        Request r = peer.lastRequest();
        EXPECT_EQ(r.sub, c.sub) << c.what;
        EXPECT_EQ(r.body, cat({u32le(3), wireItems, withZero(u"字段,列")})) << c.what;
        // A null item pointer is accepted only because the count is 0; the same pointer with a
        // count of 2 is refused below.
        EXPECT_EQ(c.call(h, nullptr, u"", 0), 0) << c.what;  // no items: an empty block 2
        EXPECT_EQ(peer.lastRequest().body, cat({u32le(0), {0}})) << c.what;
        const size_t before = peer.requestCount();
        EXPECT_EQ(c.call(h, items, u"x", -1), -1) << c.what;
        EXPECT_EQ(c.call(h, nullptr, u"x", 2), -1) << c.what;
        EXPECT_EQ(c.call(h, items, nullptr, 3), -1) << c.what;
        // Only three items exist, so the count has to be refused before the array is walked. The
        // code is -1100, where a negative count gives -1.
        EXPECT_EQ(c.call(h, items, u"x", INT32_MAX), -1100) << c.what;
        EXPECT_EQ(peer.requestCount(), before) << c.what;
    }
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GrantIP(h, nullptr, u"x"), -1);
    EXPECT_EQ(TOV_GrantIP(h, &acct, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

// The caller's area is the item count times 4 bytes, here 12, and the reply must stay within it
// whatever its length.
TEST_F(Rights, RightValuesLandInTheCallersAreaOnly) {
    const RightItem items[3] = {item(1, u"a", u"d1"), item(2, u"b", u"d2"), item(3, u"c", u"d3")};
    struct Case {
        const char* what;
        Response reply;
        int32_t result;
        std::vector<uint8_t> area;  // the 12 bytes of the three values afterwards
    };
    const std::vector<uint8_t> fill(12, 0xA5);
    const std::vector<uint8_t> values = cat({u32le(7), u32le(0), u32le(0xFFFFFFFF)});
    // The second reply has 5 bytes and gets one zero byte after it, so 6 of the 12 bytes keep
    // their fill. The third has 16 bytes, more than the area, and must leave all 12 as they were.
    const Case cases[] = {
        {"12 bytes fill the three values", ok(0, values), 0, values},
        {"a short reply is followed by a zero byte", ok(0, {1, 2, 3, 4, 5}), 0,
         cat({{1, 2, 3, 4, 5, 0}, std::vector<uint8_t>(6, 0xA5)})},
        {"a longer reply is refused", ok(0, std::vector<uint8_t>(16, 9)), -1107, fill},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        // The guard directly follows the three values, so a write past the area lands in bytes
        // that are checked.
        struct {
            int32_t rights[3];
            uint8_t guard[16];
        } out;
        std::memset(&out, 0xA5, sizeof out);
        EXPECT_EQ(TOV_GetAllDBRight(h, items, out.rights, 3), c.result) << c.what;
        const auto* b = reinterpret_cast<const uint8_t*>(out.rights);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 12), c.area) << c.what;
        for (uint8_t g : out.guard) ASSERT_EQ(g, 0xA5) << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.sub, 25u);
        EXPECT_EQ(r.body, cat({u32le(3), itemWire(1, u"a", u"d1"), itemWire(2, u"b", u"d2"),
                               itemWire(3, u"c", u"d3")}));
    }

    peer.script(17, 21, ok(0, u32le(0x0F)));
    struct {
        int32_t answer;
        uint8_t guard[8];
    } one;
    std::memset(&one, 0xA5, sizeof one);
    EXPECT_EQ(TOV_GetDBRight(h, &items[1], &one.answer), 0);
    EXPECT_EQ(one.answer, 0x0F);
    EXPECT_EQ(peer.lastRequest().body, itemWire(2, u"b", u"d2"));
    peer.script(17, 21, ok(0, {1, 2, 3, 4, 5}));
    // The area for a single right is 4 bytes, so a fifth byte is enough for a refusal. Only the
    // guard is checked after it, not the answer.
    EXPECT_EQ(TOV_GetDBRight(h, &items[1], &one.answer), -1107);
    for (uint8_t g : one.guard) EXPECT_EQ(g, 0xA5);

    const size_t before = peer.requestCount();
    int32_t rights[3];
    EXPECT_EQ(TOV_GetAllDBRight(h, items, nullptr, 3), -1);
    EXPECT_EQ(TOV_GetAllDBRight(h, nullptr, rights, 3), -1);
    EXPECT_EQ(TOV_GetAllDBRight(h, items, rights, -2), -1);
    EXPECT_EQ(TOV_GetDBRight(h, nullptr, rights), -1);
    EXPECT_EQ(TOV_GetDBRight(h, items, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

// ValidateDBField reserves two bytes for each UTF-16 unit of its text plus one for the terminator,
// whatever the text needs once converted. ValidateDBRight sends a 4-byte value after the item
// instead.
TEST_F(Rights, ValidationBlocks) {
    const RightItem one = item(9, u"v", u"库");
    struct Case {
        const char* what;
        std::u16string text;
        std::vector<uint8_t> tail;  // what follows the 196 item bytes
    };
    const Case cases[] = {
        {"10 ASCII characters", u"0123456789",
         cat({bytesOf("0123456789"), std::vector<uint8_t>(11, 0)})},
        {"3 Chinese characters fill their room", u"中文字", cat({bytesOf(ansi(u"中文字")), {0}})},
        {"an empty text is its terminator", u"", {0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TOV_ValidateDBField(h, &one, c.text.c_str()), 0) << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.sub, 13u) << c.what;
        // 196 item bytes, two bytes per character and one terminator: 217 for the ten digits,
        // though only 10 bytes of text are in use, and 203 for the three Chinese characters, which
        // need all of their 6.
        EXPECT_EQ(r.body.size(), 197 + 2 * c.text.size()) << c.what;
        EXPECT_EQ(r.body, cat({itemWire(9, u"v", u"库"), c.tail})) << c.what;
    }
    EXPECT_EQ(TOV_ValidateDBRight(h, &one, -3), 0);
    EXPECT_EQ(peer.lastRequest().sub, 14u);
    EXPECT_EQ(peer.lastRequest().body,
              cat({itemWire(9, u"v", u"库"), u32le(static_cast<uint32_t>(-3))}));

    const size_t before = peer.requestCount();
    // These two exports report a missing argument as -2, where the other calls in this file give
    // -1.
    EXPECT_EQ(TOV_ValidateDBField(h, nullptr, u"x"), -2);
    EXPECT_EQ(TOV_ValidateDBField(h, &one, nullptr), -2);
    EXPECT_EQ(TOV_ValidateDBRight(h, nullptr, 1), -2);
    EXPECT_EQ(peer.requestCount(), before);
}

namespace {

// A caller buffer of bulk grant entries, built one entry at a time.
struct GrantBuffer {
    // Entries lie back to back without alignment. Adding one may move the storage, so a pointer
    // from data() holds only until the next add().
    std::vector<uint8_t> bytes;
    // Appends an entry whose length word is its real size plus pad (or forced when given).
    void add(int32_t value1, const std::u16string& name, const std::u16string& text1,
             const std::u16string& text2, int pad = 0, std::optional<int32_t> forcedLength = {}) {
        // Caller layout of an entry: the length at 0, value1 at 4, name at 8 (128 bytes), text1 at
        // 136 (256 bytes) and text2 at 392 with its terminator. The name and text1 are not checked
        // here against the room they have.
        const size_t at = bytes.size();
        // The fixed part of 392 bytes, then text2 with its terminator, then the padding. A
        // one-character text2 gives 396; five characters with a pad of 3 give 392 + 12 + 3 = 407.
        const size_t size = 392 + 2 * (text2.size() + 1) + static_cast<size_t>(pad);
        // All bytes but the padding are overwritten below, so 0xEE remains only there and would
        // show if padding were ever sent.
        bytes.resize(at + size, 0xEE);
        uint8_t* e = bytes.data() + at;
        // A forced length changes the word alone. The buffer still gets the real number of bytes,
        // which lets a test make the two disagree.
        const int32_t length = forcedLength.value_or(static_cast<int32_t>(size));
        // memcpy is needed because an earlier padded entry can leave this one at an odd address,
        // where storing through an int32_t pointer would be undefined.
        std::memcpy(e, &length, 4);
        std::memcpy(e + 4, &value1, 4);
        // Zeroes the 384 bytes of name and text1 first, so that any text shorter than its field is
        // terminated.
        std::memset(e + 8, 0, 384);
        std::memcpy(e + 8, name.data(), name.size() * 2);
        std::memcpy(e + 136, text1.data(), text1.size() * 2);
        std::memcpy(e + 392, text2.c_str(), (text2.size() + 1) * 2);
    }
    // The pointer is good for the first entry only; the next one starts where the length word of
    // the one before says, not at a multiple of the struct's size.
    const RightGrant* data() const { return reinterpret_cast<const RightGrant*>(bytes.data()); }
    int32_t total() const { return static_cast<int32_t>(bytes.size()); }
};

// The packed length word is computed anew from the converted text and is not the caller's. Its
// fixed share is 4 + 4 + 64 + 128 and 1 for the terminator, 201 in all, so a text2 of "c" gives
// 202.
std::vector<uint8_t> grantWire(int32_t value1, const std::u16string& name,
                               const std::u16string& text1, const std::u16string& text2) {
    const std::string narrow = ansi(text2);
    return cat({u32le(static_cast<uint32_t>(201 + narrow.size())),
                u32le(static_cast<uint32_t>(value1)),
                field(ansi(name), 64),
                field(ansi(text1), 128),
                bytesOf(narrow),
                {0}});
}

}  // namespace

// The walk has to step by each entry's own length. The second entry is 407 bytes long with its
// padding, so a walk that assumed a fixed size or even addresses would miss the third.
TEST_F(Rights, BulkGrantsWalkTheEntriesByTheirOwnLengths) {
    GrantBuffer grants;
    grants.add(1, u"u1", u"库1", u"");              // 394 bytes: wire length 201
    grants.add(-2, u"组2", u"库2", u"字段a,b", 3);  // padded: the next entry starts unaligned
    grants.add(3, u"u3", u"", u"c");
    // The padding of the second entry has no counterpart here: its 407 caller bytes become 201 + 7
    // = 208 packed ones.
    const std::vector<uint8_t> wire =
        cat({grantWire(1, u"u1", u"库1", u""), grantWire(-2, u"组2", u"库2", u"字段a,b"),
             grantWire(3, u"u3", u"", u"c")});
    EXPECT_EQ(wire[0], 201);
    struct Case {
        const char* what;
        int32_t (*call)(TOV_HCONN, const RightGrant*, int32_t, int32_t);
        uint32_t sub;
    };
    // The two exports build identical bodies and differ in the sub command, and, as the 399-byte
    // total below shows, in the smallest total they accept.
    for (const Case& c : {Case{"GrantAllDBField", TOV_GrantAllDBField, 24},
                          Case{"GrantAllDBRight", TOV_GrantAllDBRight, 23}}) {
        // Exactly the caller's bytes on the heap: reading one byte past them is caught.
        const std::vector<uint8_t> exact = grants.bytes;
        peer.script(17, c.sub, ok(-3006));
        EXPECT_EQ(c.call(h, reinterpret_cast<const RightGrant*>(exact.data()), grants.total(), 3),
                  -3006)
            << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.sub, c.sub) << c.what;
        EXPECT_EQ(r.body, cat({u32le(3), wire})) << c.what;
        // Fewer items than entries send only those.
        EXPECT_EQ(c.call(h, grants.data(), grants.total(), 1), -3006) << c.what;
        EXPECT_EQ(peer.lastRequest().body, cat({u32le(1), grantWire(1, u"u1", u"库1", u"")}))
            << c.what;
    }

    // The scripted -3006 would otherwise still answer the right grant below, which expects 0.
    peer.clearScripts();
    // A total of 399 bytes: too short for the field grant, fine for the right grant.
    GrantBuffer small;
    // 392 bytes, two characters of 2 bytes and 3 of padding make the 399.
    small.add(4, u"u4", u"d", u"x", 3);
    ASSERT_EQ(small.total(), 399);
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GrantAllDBField(h, small.data(), 399, 1), -1100);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_EQ(TOV_GrantAllDBRight(h, small.data(), 399, 1), 0);
    EXPECT_EQ(peer.lastRequest().body, cat({u32le(1), grantWire(4, u"u4", u"d", u"x")}));
    // No items: the count and an empty block.
    EXPECT_EQ(TOV_GrantAllDBRight(h, nullptr, 0, 0), 0);
    EXPECT_EQ(peer.lastRequest().body, u32le(0));
}

// Each case breaks one rule that the walk depends on. Wrong totals and lengths give -1100, while a
// negative count or missing entries give -1, and in no case is a request sent.
TEST_F(Rights, BulkGrantEntriesThatCannotBeRightAreRefused) {
    struct Case {
        const char* what;
        std::function<void(GrantBuffer&)> build;
        int32_t total;  // -1: the buffer's size
        int32_t items;
        int32_t result;
    };
    // Two entries of 396 bytes each, 792 in all; the shortened totals below are counted from these
    // sizes.
    const auto twoGood = [](GrantBuffer& g) {
        g.add(1, u"a", u"b", u"c");
        g.add(2, u"d", u"e", u"f");
    };
    // The limits are missed narrowly. A total of 791 lacks one byte of the second entry, and 398
    // leaves two bytes for a 4-byte length word. A length of 391 is below the fixed 392, 393
    // leaves one byte for a 2-byte terminator, and 397 goes one past the 396 present.
    const Case cases[] = {
        {"a negative total", twoGood, -400, 2, -1100},
        {"more items than the total holds", twoGood, -1, 3, -1100},
        {"a total that cuts the last entry", twoGood, 396 + 395, 2, -1100},
        {"a total that cuts the next length word", twoGood, 396 + 2, 2, -1100},
        {"a length below the fixed part", [](GrantBuffer& g) { g.add(1, u"a", u"b", u"", 0, 391); },
         -1, 1, -1100},
        {"a length with no room for the terminator",
         [](GrantBuffer& g) { g.add(1, u"a", u"b", u"", 0, 393); }, -1, 1, -1100},
        {"a negative length", [](GrantBuffer& g) { g.add(1, u"a", u"b", u"", 0, -394); }, -1, 1,
         -1100},
        {"a length reaching past the total",
         [](GrantBuffer& g) { g.add(1, u"a", u"b", u"c", 0, 397); }, -1, 1, -1100},
        {"text2 running past its entry",
         [](GrantBuffer& g) {
             // The entry really takes 412 bytes but claims 394, which leaves room for only the
             // first character of text2. The search for the terminator must stop at the claimed
             // length, although the buffer goes on.
             g.add(1, u"a", u"b", u"long text", 0, 394);  // terminator lies beyond 394 bytes
         },
         -1, 1, -1100},
        {"a negative count", twoGood, -1, -1, -1},
        {"no entries for a positive count", nullptr, 800, 1, -1},
    };
    for (const Case& c : cases) {
        GrantBuffer g;
        if (c.build) c.build(g);
        const int32_t total = c.total == -1 ? g.total() : c.total;
        const size_t before = peer.requestCount();
        // A case without a builder passes a null pointer, together with the total of 800 given in
        // its row.
        const RightGrant* p = c.build ? g.data() : nullptr;
        EXPECT_EQ(TOV_GrantAllDBRight(h, p, total, c.items), c.result) << c.what;
        // The field grant refuses a total of 399 for its size alone, so on the shorter buffers its
        // result would say nothing about the rule being tested. Negative totals are still passed
        // to both exports.
        if (total >= 400 || total < 0) {
            EXPECT_EQ(TOV_GrantAllDBField(h, p, total, c.items), c.result) << c.what;
        }
        EXPECT_EQ(peer.requestCount(), before) << c.what;
    }
}

// With a code page of up to three bytes per unit, wire records can outgrow the caller's
// entries: they must still fit the caller's total.
class RightsUtf8 : public Rights {
  protected:
    // The code page is chosen before the base fixture is set up and dropped only after it is torn
    // down, so the whole life of the fixture runs under it.
    void SetUp() override {
        codePage_.emplace("65001");
        Rights::SetUp();
    }
    void TearDown() override {
        Rights::TearDown();
        codePage_.reset();
    }
    // Held as an optional so that SetUp() and TearDown() decide when it exists, instead of the
    // construction and destruction of the fixture object.
    std::optional<AnsiCodePage> codePage_;
};

// In UTF-8 each of these characters takes 3 bytes instead of 2, so the packed record needs 201 +
// 900 = 1101 bytes while the caller's total is only 994. Both grants must refuse that, although
// the entry itself is well formed.
TEST_F(RightsUtf8, WireRecordsMustFitTheTotal) {
    const std::u16string wide(300, u'字');  // 602 caller bytes, 900 wire bytes
    GrantBuffer g;
    g.add(1, u"a", u"b", wide);
    ASSERT_EQ(g.total(), 392 + 602);
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GrantAllDBField(h, g.data(), g.total(), 1), -1100);
    EXPECT_EQ(TOV_GrantAllDBRight(h, g.data(), g.total(), 1), -1100);
    EXPECT_EQ(peer.requestCount(), before);
    // The same entry with room to spare in the total goes out whole.
    const int32_t roomy = 201 + 900;
    // Only the total grows, by 107 zero bytes; the length word inside the entry still says 994.
    // The new total equals the packed size exactly, so the limit itself is allowed.
    std::vector<uint8_t> padded = g.bytes;
    padded.resize(static_cast<size_t>(roomy), 0);
    EXPECT_EQ(TOV_GrantAllDBRight(h, reinterpret_cast<const RightGrant*>(padded.data()), roomy, 1),
              0);
    // The 4-byte count comes on top of the record and is not held against the total.
    EXPECT_EQ(peer.lastRequest().body.size(), 4u + 1101u);

    // The validation text keeps its field of two bytes per unit: three-byte characters are cut
    // at a character boundary and the field stays terminated (6 bytes of text, then 1 zero).
    const RightItem one = item(1, u"v", u"");
    // Three units reserve 6 bytes and a terminator, while the text would need 9. Two whole
    // characters fit, and the body is 196 + 7 = 203 bytes.
    EXPECT_EQ(TOV_ValidateDBField(h, &one, u"字字字"), 0);
    const Request r = peer.lastRequest();
    ASSERT_EQ(r.body.size(), 203u);
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 196, r.body.end()),
              cat({bytesOf(utf8(u"字字")), {0}}));
}

// Every text passed in starts with the same marker, so a single search of the log covers names,
// databases, fields and addresses alike.
TEST_F(Rights, GrantTextsNeverReachTheLog) {
    ScratchDir dir;
    GrantBuffer g;
    g.add(1, u"acct-NAME", u"acct-DB", u"acct-FIELDS");
    const AccountRef acct = account(1, u"acct-NAME");
    const RightItem one = item(1, u"acct-NAME", u"acct-DB");
    Response broken;
    broken.fault = Fault::kBadChecksum;
    // Every command of group 17 gets a reply with a bad checksum, which makes all five calls below
    // fail and gives the library something to log. Other commands are still answered normally.
    peer.setHandler([&](const Request& r) { return r.main == 17 ? broken : ok(); });
    TOV_WCHAR text[8];
    int32_t bytes = sizeof text;
    // Any negative result will do here, since the test is about what gets logged and not about the
    // exact code.
    EXPECT_LT(TOV_GrantAllDBField(h, g.data(), g.total(), 1), 0);
    EXPECT_LT(TOV_GrantAllDBRight(h, g.data(), g.total(), 1), 0);
    EXPECT_LT(TOV_GrantIP(h, &acct, u"acct-IP"), 0);
    EXPECT_LT(TOV_GetIP(h, text, &bytes, &acct), 0);
    EXPECT_LT(TOV_ValidateDBField(h, &one, u"acct-FIELDS"), 0);
    // This has to hold for the next check to mean anything, because an empty log would contain no
    // marker either.
    EXPECT_NE(dir.log().find("[Error]"), std::string::npos);  // the failures were logged
    EXPECT_EQ(dir.log().find("acct-"), std::string::npos) << dir.log();
}
