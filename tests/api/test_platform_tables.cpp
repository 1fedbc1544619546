// Tables of the external search platform.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/catalog_wire.h"
#include "peer/fixtures.h"

using namespace quirn::test;

namespace {

class Platform : public Connected {};

// Each case makes three calls: one with the default result 0, whose request is compared byte for
// byte, one with a scripted -3601 that has to come back unchanged, and one on h + 99, which has to
// give -6031.
TEST_F(Platform, RequestBlocks) {
    struct Case {
        const char* what;
        uint32_t main, sub;
        std::function<int32_t(TOV_HCONN)> call;
        std::vector<uint8_t> body;
    };
    // The attach call doesn't keep the argument order: the short goes first in little-endian form
    // (0x0102 becomes 02 01), then six fixed fields of 256 bytes starting with text 3, 1538 bytes
    // in all. A null text 1 is sent as an empty field, so the later offsets don't move. The
    // replacement URL has no fixed width; its size is the converted text plus one zero byte.
    const Case cases[] = {
        {"attach: the short value, then text 3, 1, 2, 4, 5, 6", 69, 0,
         [](TOV_HCONN h) {
             return TOV_ConWYDTable(h, u"一", u"two", u"three", 0x0102, u"4", u"5", u"6");
         },
         cat({{0x02, 0x01},
              field("three", 256),
              field(ansi(u"一"), 256),
              field("two", 256),
              field("4", 256),
              field("5", 256),
              field("6", 256)})},
        {"attach with a null text 1", 69, 0,
         [](TOV_HCONN h) { return TOV_ConWYDTable(h, nullptr, u"b", u"c", 1, u"d", u"e", u"f"); },
         cat({{1, 0},
              field("c", 256),
              field("", 256),
              field("b", 256),
              field("d", 256),
              field("e", 256),
              field("f", 256)})},
        {"replacement URL with its terminator", 16, 130,
         [](TOV_HCONN h) { return TOV_WYDSetReplaceUrl(h, u"http://例/"); },
         cat({bytesOf(ansi(u"http://例/")), {0}})},
        {"connect", 16, 132,
         [](TOV_HCONN h) { return TOV_WYD_Connect(h, u"host", 0x0A0B0C0D, u"user", u"密码"); },
         cat({zeros(64), field("host", 64), u32le(0x0A0B0C0D), field("user", 64),
              field(ansi(u"密码"), 64)})},
        {"table count: 64 zero bytes, then the value", 16, 133,
         [](TOV_HCONN h) { return TOV_WYD_GetTableCount(h, 77); }, cat({zeros(64), u32le(77)})},
    };
    for (const Case& c : cases) {
        // A scripted reply stays in force until it is replaced or cleared. Both attach cases use
        // 69/0, so without this the second would get the first one's -3601 where 0 is expected.
        peer.clearScripts();
        EXPECT_EQ(c.call(h), 0) << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main) << c.what;
        EXPECT_EQ(r.sub, c.sub) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        peer.script(c.main, c.sub, ok(-3601));
        EXPECT_EQ(c.call(h), -3601) << c.what;
        EXPECT_EQ(c.call(h + 99), -6031) << c.what;
    }
    peer.script(16, 133, ok(12));
    EXPECT_EQ(TOV_WYD_GetTableCount(h, 1), 12);
}

// Bad arguments have to be refused before anything is sent, which the unchanged request count
// shows. The expected code depends on the argument: -1 for a null pointer or a zero, -1100 for a
// negative length, -1107 for a positive length that is too small.
TEST_F(Platform, ArgumentErrorsSendNothing) {
    std::vector<TOV_WCHAR> text(8);
    int32_t bytes = 0;
    // Aligned because the bytes are passed as a PlatformFieldList; a plain uint8_t array doesn't
    // guarantee that.
    alignas(PlatformFieldList) uint8_t list[200];
    uint8_t content[8];
    int32_t p = 0;
    const size_t before = peer.requestCount();
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t result;
    };
    // The lambdas capture by reference and run later in the loop, so those that pass a length set
    // bytes just before the call, and no value from an earlier case carries over.
    const Case cases[] = {
        {"attach, short value 0",
         [&] { return TOV_ConWYDTable(h, u"a", u"b", u"c", 0, u"d", u"e", u"f"); }, -1},
        {"attach, null text 2",
         [&] { return TOV_ConWYDTable(h, u"a", nullptr, u"c", 1, u"d", u"e", u"f"); }, -1},
        {"attach, null text 3",
         [&] { return TOV_ConWYDTable(h, u"a", u"b", nullptr, 1, u"d", u"e", u"f"); }, -1},
        {"attach, null text 4",
         [&] { return TOV_ConWYDTable(h, u"a", u"b", u"c", 1, nullptr, u"e", u"f"); }, -1},
        {"attach, null text 5",
         [&] { return TOV_ConWYDTable(h, u"a", u"b", u"c", 1, u"d", nullptr, u"f"); }, -1},
        {"attach, null text 6",
         [&] { return TOV_ConWYDTable(h, u"a", u"b", u"c", 1, u"d", u"e", nullptr); }, -1},
        {"connect, null text 1", [&] { return TOV_WYD_Connect(h, nullptr, 1, u"b", u"c"); }, -1},
        {"connect, null text 2", [&] { return TOV_WYD_Connect(h, u"a", 1, nullptr, u"c"); }, -1},
        {"connect, null text 3", [&] { return TOV_WYD_Connect(h, u"a", 1, u"b", nullptr); }, -1},
        {"table name, length 0",
         [&] {
             bytes = 0;
             return TOV_WYD_GetTableName(h, 1, 2, text.data(), &bytes);
         },
         -1},
        {"table name, null buffer",
         [&] {
             bytes = 16;
             return TOV_WYD_GetTableName(h, 1, 2, nullptr, &bytes);
         },
         -1},
        {"table name, null length",
         [&] { return TOV_WYD_GetTableName(h, 1, 2, text.data(), nullptr); }, -1},
        {"table name, length 1",
         [&] {
             // One byte is positive, so it gets past the check that turns 0 into -1, but it can't
             // hold even one two-byte character.
             bytes = 1;
             return TOV_WYD_GetTableName(h, 1, 2, text.data(), &bytes);
         },
         -1107},
        {"fields, null text",
         [&] {
             bytes = 200;
             return TOV_WYD_GetFieldInfo(h, 1, nullptr, reinterpret_cast<PlatformFieldList*>(list),
                                         &bytes);
         },
         -1},
        {"fields, null list",
         [&] {
             bytes = 200;
             return TOV_WYD_GetFieldInfo(h, 1, u"t", nullptr, &bytes);
         },
         -1},
        {"fields, null length",
         [&] {
             return TOV_WYD_GetFieldInfo(h, 1, u"t", reinterpret_cast<PlatformFieldList*>(list),
                                         nullptr);
         },
         -1},
        {"fields, length 0",
         [&] {
             bytes = 0;
             return TOV_WYD_GetFieldInfo(h, 1, u"t", reinterpret_cast<PlatformFieldList*>(list),
                                         &bytes);
         },
         -1},
        {"fields, negative length",
         [&] {
             bytes = -4;
             return TOV_WYD_GetFieldInfo(h, 1, u"t", reinterpret_cast<PlatformFieldList*>(list),
                                         &bytes);
         },
         -1100},
        {"fields, no room for the count",
         [&] {
             // The list starts with a 4-byte count, so 3 bytes are refused before the number of
             // entries is known.
             bytes = 3;
             return TOV_WYD_GetFieldInfo(h, 1, u"t", reinterpret_cast<PlatformFieldList*>(list),
                                         &bytes);
         },
         -1107},
        {"content, negative capacity",
         [&] {
             // The content call answers -2 even for a negative capacity, which gives -1100 in the
             // field list call.
             bytes = -1;
             return TOV_WYDUrlGetContent(h, u"a", u"b", 1, 2, &p, 3, content, &bytes);
         },
         -2},
        {"content, null text 1",
         [&] {
             bytes = 8;
             return TOV_WYDUrlGetContent(h, nullptr, u"b", 1, 2, &p, 3, content, &bytes);
         },
         -2},
        {"content, null text 2",
         [&] {
             bytes = 8;
             return TOV_WYDUrlGetContent(h, u"a", nullptr, 1, 2, &p, 3, content, &bytes);
         },
         -2},
        {"content, null P",
         [&] {
             bytes = 8;
             return TOV_WYDUrlGetContent(h, u"a", u"b", 1, 2, nullptr, 3, content, &bytes);
         },
         -2},
        {"content, null buffer",
         [&] {
             bytes = 8;
             return TOV_WYDUrlGetContent(h, u"a", u"b", 1, 2, &p, 3, nullptr, &bytes);
         },
         -2},
        {"content, null length",
         [&] { return TOV_WYDUrlGetContent(h, u"a", u"b", 1, 2, &p, 3, content, nullptr); }, -2},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(peer.requestCount(), before);
}

// The length goes in as a capacity in bytes and comes back as 6 for three characters. Twenty bytes
// are ten UTF-16 units, so buf[10] is the first one outside the capacity and has to keep its '#'.
// Reading the buffer as a string also depends on a terminator having been written over the filler.
TEST_F(Platform, TableNameIsATextReply) {
    peer.script(16, 134, okText(ansi(u"平台表")));
    std::vector<TOV_WCHAR> buf(20, u'#');
    int32_t bytes = 20;
    EXPECT_EQ(TOV_WYD_GetTableName(h, 5, 6, buf.data(), &bytes), 0);
    EXPECT_EQ(std::u16string(buf.data()), u"平台表");
    EXPECT_EQ(bytes, 6);
    EXPECT_EQ(buf[10], u'#');
    EXPECT_EQ(peer.lastRequest().body, cat({zeros(64), u32le(5), u32le(6)}));
}

// ---- TOV_WYD_GetFieldInfo ----

std::vector<uint8_t> wireEntry(uint32_t v1, uint32_t v2, const std::string& narrow) {
    return cat({u32le(v1), u32le(v2), field(narrow, 64)});
}

// The announced count is independent of the entries that follow, so a test can build a reply whose
// count is false.
std::vector<uint8_t> fieldReply(uint32_t announced,
                                std::initializer_list<std::vector<uint8_t>> entries) {
    std::vector<uint8_t> out = u32le(announced);
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// An entry in the caller's form takes 4 + 4 + 64 * 2 = 136 bytes against 72 on the wire, because
// the name widens to two bytes per character. A reply smaller than the buffer can therefore still
// be too large once decoded.
constexpr size_t kEntry = sizeof(PlatformFieldEntry);

// A caller array with room for `room` entries and guard bytes behind it.
struct FieldBuffer {
    // A room of 2 gives 4 + 2 * 136 + 64 = 340 bytes, all 0x5A so that a stray write shows. room()
    // leaves out the last 64, while untouchedFrom() checks them too.
    explicit FieldBuffer(size_t room) : bytes(4 + room * kEntry + 64, 0x5A) {}
    PlatformFieldList* list() { return reinterpret_cast<PlatformFieldList*>(bytes.data()); }
    int32_t room() const { return static_cast<int32_t>(bytes.size() - 64); }
    bool untouchedFrom(size_t from) const {
        return std::all_of(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(),
                           [](uint8_t b) { return b == 0x5A; });
    }
    std::vector<uint8_t> bytes;
};

// Two entries arrive in a buffer for three, so the unused slot and the guard bytes both have to
// stay 0x5A. The values are signed: 0xFFFFFFFF reads back as -1.
TEST_F(Platform, FieldInfoDecodesTheEntries) {
    peer.script(
        16, 135,
        ok(0, fieldReply(2, {wireEntry(1, 2, ansi(u"标题")), wireEntry(3, 0xFFFFFFFF, "body")})));
    FieldBuffer buf(3);
    int32_t len = buf.room();
    ASSERT_EQ(TOV_WYD_GetFieldInfo(h, 9, u"表", buf.list(), &len), 0);
    EXPECT_EQ(peer.lastRequest().body, cat({zeros(64), u32le(9), field(ansi(u"表"), 256)}));
    EXPECT_EQ(len, 4 + 2 * 72);  // the reply's length
    const PlatformFieldList* l = buf.list();
    EXPECT_EQ(l->nCount, 2);
    EXPECT_EQ(l->entries[0].nValue1, 1);
    EXPECT_EQ(l->entries[0].nValue2, 2);
    EXPECT_EQ(std::u16string(l->entries[0].szName), u"标题");
    // Finding the entry by byte offset also pins the layout: it begins at 4 + 136 = 140, with no
    // gap after the count or the first entry.
    const auto* second = reinterpret_cast<const PlatformFieldEntry*>(buf.bytes.data() + 4 + kEntry);
    EXPECT_EQ(second->nValue1, 3);
    EXPECT_EQ(second->nValue2, -1);
    EXPECT_EQ(std::u16string(second->szName), u"body");
    EXPECT_TRUE(buf.untouchedFrom(4 + 2 * kEntry));
}

// The count stored is the smaller of the announced one and the whole 72-byte entries that arrived,
// with a negative one taken as 0. The length afterwards is that of the reply as received, except
// when the decoded form doesn't fit: then it is the size needed.
TEST_F(Platform, FieldInfoRepliesThatLieOrDoNotFit) {
    const auto e = wireEntry(4, 5, "f");
    auto partial = fieldReply(2, {e});
    // Makes 4 + 72 + 30 = 106 bytes: one whole entry and the start of a second, though two are
    // announced.
    partial.resize(partial.size() + 30, 'x');
    struct Case {
        const char* what;
        Response reply;
        int32_t result, len;  // len after the call
        int32_t count;        // -1: the array is untouched
    };
    // Announcing 40 in 148 bytes gives (148 - 4) / 72 = 2 entries. A reply of 2 bytes can't hold a
    // count, so 0 is stored. A positive server result still decodes the entries; a negative one
    // leaves the array alone but reports the 76 bytes received.
    const Case cases[] = {
        {"announces 40, holds 2", ok(0, fieldReply(40, {e, e})), 0, 148, 2},
        {"one and a part", ok(0, partial), 0, 106, 1},
        {"negative count", ok(0, fieldReply(0xFFFFFFFFu, {e})), 0, 76, 0},
        {"shorter than the count", ok(0, {7, 7}), 0, 2, 0},
        {"no data", ok(0), 0, 0, 0},
        {"positive result", ok(3, fieldReply(1, {e})), 3, 76, 1},
        // Three entries arrive in 220 bytes but need 412 in the caller's form.
        {"more than the room holds", ok(0, fieldReply(3, {e, e, e})), -1107, 412, -1},
        {"server error", ok(-3600, fieldReply(1, {e})), -3600, 76, -1},
    };
    for (const Case& c : cases) {
        peer.script(16, 135, c.reply);
        FieldBuffer buf(2);
        int32_t len = 300;  // room for 2 entries (276 bytes) and a little more
        EXPECT_EQ(TOV_WYD_GetFieldInfo(h, 1, u"t", buf.list(), &len), c.result) << c.what;
        EXPECT_EQ(len, c.len) << c.what;
        if (c.count < 0) {
            EXPECT_TRUE(buf.untouchedFrom(0)) << c.what;
            continue;
        }
        EXPECT_EQ(buf.list()->nCount, c.count) << c.what;
        if (c.count > 0) {
            EXPECT_EQ(std::u16string(buf.list()->entries[0].szName), u"f") << c.what;
        }
        EXPECT_TRUE(buf.untouchedFrom(4 + static_cast<size_t>(c.count) * kEntry)) << c.what;
    }
    // The size -1107 reported is enough.
    peer.script(16, 135, ok(0, fieldReply(3, {e, e, e})));
    // Its room is 4 + 3 * 136 = 412 bytes, exactly the size reported.
    FieldBuffer big(3);
    int32_t len = big.room();
    EXPECT_EQ(TOV_WYD_GetFieldInfo(h, 1, u"t", big.list(), &len), 0);
    EXPECT_EQ(big.list()->nCount, 3);
}

// ---- TOV_WYDUrlGetContent ----

std::vector<uint8_t> contentReply(int32_t r, uint32_t newLen, uint32_t newP,
                                  const std::string& content) {
    // A head of 12 bytes, then the content. The result r travels inside the body and is separate
    // from the server result given to ok().
    return cat({u32le(static_cast<uint32_t>(r)), u32le(newLen), u32le(newP), bytesOf(content)});
}

// The length and p are read and written: they go out as the capacity and the old value, and come
// back from the reply's head. The call returns the 7 from the body, not the server result 0.
TEST_F(Platform, UrlContentRequestAndReply) {
    peer.script(16, 131, ok(0, contentReply(7, 5, 0x1234, "hello")));
    std::vector<uint8_t> out(1000 + 16, 0x5A);
    int32_t len = 1000;
    int32_t p = 0x55667788;
    EXPECT_EQ(TOV_WYDUrlGetContent(h, u"http://a/", u"页", 11, 22, &p, 33, out.data(), &len), 7);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 16u);
    EXPECT_EQ(r.sub, 131u);
    // The numbers aren't in argument order: 33 comes before the capacity, and the old p goes last.
    EXPECT_EQ(r.body, cat({field("http://a/", 256), field(ansi(u"页"), 256), u32le(11), u32le(22),
                           u32le(33), u32le(1000), u32le(0x55667788)}));
    EXPECT_EQ(len, 5);
    EXPECT_EQ(p, 0x1234);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "hello");
    EXPECT_EQ(out[5], 0x5A);
}

// On success the length is limited by both the capacity and the bytes that arrived. On failure the
// result is -2, the length still equals the capacity, p is still 0, and the first two bytes are
// cleared, or fewer if the capacity is smaller.
TEST_F(Platform, UrlContentBoundsAndFailures) {
    struct Case {
        const char* what;
        Response reply;
        int32_t capacity;
        int32_t result, len, p;
        size_t written;  // bytes of the buffer written
    };
    const std::string big(1020, 'c');
    // The limit of 1032 is the 12-byte head plus 1020 bytes, and one byte more fails. An announced
    // 400 with 3 bytes present becomes 3, and so does 0x80000000, which is negative as an int32_t.
    // With an announced 2 the 3 bytes that arrived are still copied, so written exceeds len. A
    // head with no content behind it is a failure.
    const Case cases[] = {
        // Capacity 1000 offers 1032 bytes: 1020 content bytes arrive, 1000 are kept.
        {"content longer than the capacity", ok(0, contentReply(1, 1020, 9, big)), 1000, 1, 1000, 9,
         1000},
        {"reply longer than 1032 bytes", ok(0, contentReply(1, 1, 9, big + "x")), 1000, -2, 1000, 0,
         2},
        {"a length beyond what arrived", ok(0, contentReply(1, 400, 9, "abc")), 1000, 1, 3, 9, 3},
        {"a negative length", ok(0, contentReply(1, 0x80000000u, 9, "abc")), 1000, 1, 3, 9, 3},
        {"a shorter length is kept", ok(0, contentReply(1, 2, 9, "abc")), 1000, 1, 2, 9, 3},
        {"only the 12-byte head", ok(0, contentReply(1, 0, 9, "")), 1000, -2, 1000, 0, 2},
        {"server error with content", ok(-3600, contentReply(1, 3, 9, "abc")), 1000, -2, 1000, 0,
         2},
        {"a capacity of 1 clears one byte", ok(-3600), 1, -2, 1, 0, 1},
        {"a capacity of 0 clears nothing", ok(-3600), 0, -2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        peer.script(16, 131, c.reply);
        // The 16 guard bytes also keep the vector non-empty at a capacity of 0, so data() isn't
        // null and the -2 can't come from the null check.
        std::vector<uint8_t> out(static_cast<size_t>(c.capacity) + 16, 0x5A);
        int32_t len = c.capacity;
        int32_t p = 0;
        EXPECT_EQ(TOV_WYDUrlGetContent(h, u"a", u"b", 0, 0, &p, 0, out.data(), &len), c.result)
            << c.what;
        EXPECT_EQ(len, c.len) << c.what;
        EXPECT_EQ(p, c.p) << c.what;
        if (c.result == -2) {
            for (size_t i = 0; i < c.written; ++i) EXPECT_EQ(out[i], 0) << c.what;
        }
        for (size_t i = c.written; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0x5A) << c.what << " at " << i;
    }
    std::vector<uint8_t> out(8, 0x5A);
    int32_t len = 8, p = 0;
    // An unknown handle gives -2 here, not the -6031 of the other calls, and also clears the first
    // two bytes.
    EXPECT_EQ(TOV_WYDUrlGetContent(h + 99, u"a", u"b", 0, 0, &p, 0, out.data(), &len), -2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
}

// ---- TOV_WYD_GetColInfo ----

// A wire FieldInfo whose type row is in value4; typeSN names another type on purpose.
std::vector<uint8_t> wireColumn(const std::string& name, uint32_t row, uint32_t length) {
    // A wire record is 216 bytes, with text1 at 0, the type word at 176, value1 at 180, value4 at
    // 192, the length at 196 and value8 at 212.
    std::vector<uint8_t> w(216, 0);
    std::memcpy(w.data(), name.data(), name.size());
    // The type number sits above the low four bits: 1044 << 4 | 2 is 0x4142, from which
    // TOV_TYPEWORD_SN has to give 1044.
    putLe16(w, 176, static_cast<uint16_t>(1044 << 4 | 0x2));
    putLe32(w, 180, 0xA1A1A1A1u);
    putLe32(w, 192, row);
    putLe32(w, 196, length);
    putLe32(w, 212, 0xB2B2B2B2u);
    return w;
}

constexpr size_t kField = sizeof(FieldInfo);

// The columns share the type number 1044 and differ in value4, so a correction looked up by type
// number would give wrong lengths. The other values have to pass through unchanged.
TEST_F(Platform, ColumnInfoCorrectsLengthsByTheRowInValue4) {
    struct Column {
        uint32_t row, length, expected;
    };
    const Column columns[] = {
        {6, 300, 255},     // row 6 keeps its declared length, capped at 255
        {6, 40, 40},       //
        {7, 12, 255},      // row 7 always has 255
        {13, 99, 0},       // row 13 always has 0
        {26, 5000, 5000},  // outside the table: left alone
        {0xFFFFFFFFu, 7, 7},
    };
    std::vector<uint8_t> reply;
    for (const Column& c : columns) {
        const auto w = wireColumn(ansi(u"列"), c.row, c.length);
        reply.insert(reply.end(), w.begin(), w.end());
    }
    constexpr size_t n = std::size(columns);
    peer.script(16, 139, ok(static_cast<int32_t>(n), reply));
    CallerBuffer buf(n * kField + 64);
    EXPECT_EQ(
        TOV_WYD_GetColInfo(h, 0x0D0C0B0A, u"表", reinterpret_cast<FieldInfo*>(buf.bytes.data()),
                           static_cast<int32_t>(n * kField)),
        static_cast<int32_t>(n));
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 16u);
    EXPECT_EQ(r.sub, 139u);
    // The name is terminated but not padded, and no 64 zero bytes come first, unlike the request
    // for field info.
    EXPECT_EQ(r.body, cat({u32le(0x0D0C0B0A), bytesOf(ansi(u"表")), {0}}));
    for (size_t i = 0; i < n; ++i) {
        const auto* f = reinterpret_cast<const FieldInfo*>(buf.bytes.data() + i * kField);
        EXPECT_EQ(f->length, columns[i].expected) << i;
        EXPECT_EQ(wide(f->text1), u"列") << i;
        EXPECT_EQ(TOV_TYPEWORD_SN(f->typeWord), 1044) << i;
        EXPECT_EQ(f->value1, 0xA1A1A1A1u) << i;
        EXPECT_EQ(f->value4, columns[i].row) << i;
        EXPECT_EQ(f->value8, 0xB2B2B2B2u) << i;
    }
    EXPECT_TRUE(buf.untouchedFrom(n * kField));
}

// The number returned is the smaller of the server result and the whole 216-byte records that
// arrived. Whether they fit is judged by their size in the caller's form, and a refusal writes
// nothing.
TEST_F(Platform, ColumnInfoRepliesThatLieOrDoNotFit) {
    const auto col = wireColumn("c", 6, 10);
    auto partial = cat({col, col});
    partial.resize(216 + 100);
    struct Case {
        const char* what;
        Response reply;
        int32_t capacity;
        int32_t result;
        size_t written;  // records
    };
    // A result of 5 with 432 bytes gives 2, and a result of 2 with 316 bytes gives 1. Two records
    // take 432 bytes on the wire, under the capacity of 600, yet need 2 * 392 = 784 once decoded,
    // hence -1107. Three take 648 bytes and already exceed 600 as received.
    const Case cases[] = {
        {"count 5, two records", ok(5, cat({col, col})), 3 * 392, 2, 2},
        {"one and a part", ok(2, partial), 3 * 392, 1, 1},
        {"count 0 with records", ok(0, cat({col})), 3 * 392, 0, 0},
        {"records that need more room than given", ok(2, cat({col, col})), 600, -1107, 0},
        {"server error", ok(-3601, cat({col})), 3 * 392, -3601, 0},
        {"reply longer than the capacity", ok(3, cat({col, col, col})), 600, -1107, 0},
    };
    for (const Case& c : cases) {
        peer.script(16, 139, c.reply);
        // The storage holds three records whatever capacity is passed, so a write beyond a stated
        // 600 bytes lands where untouchedFrom() sees it.
        CallerBuffer buf(3 * kField + 64);
        EXPECT_EQ(TOV_WYD_GetColInfo(h, 1, u"t", reinterpret_cast<FieldInfo*>(buf.bytes.data()),
                                     c.capacity),
                  c.result)
            << c.what;
        EXPECT_TRUE(buf.untouchedFrom(c.written * kField)) << c.what;
        if (c.written > 0) {
            EXPECT_EQ(reinterpret_cast<const FieldInfo*>(buf.bytes.data())->length, 10u) << c.what;
        }
    }
    const size_t before = peer.requestCount();
    FieldInfo one{};
    EXPECT_EQ(TOV_WYD_GetColInfo(h, 1, u"t", nullptr, 392), -1);
    EXPECT_EQ(TOV_WYD_GetColInfo(h, 1, u"t", &one, -1), -1100);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_EQ(TOV_WYD_GetColInfo(h + 99, 1, u"t", &one, 392), -6031);
}

// ---- TOV_CreateZ3950Table ----

class Z3950 : public Connected {
  protected:
    // Texts 2, 4 and 5 stay empty, so a text packed into the wrong slot shows. The terminators
    // come from the zeroed struct, since std::copy writes the characters alone.
    static Z3950Source source() {
        Z3950Source s{};
        const std::u16string t1 = u"z.example", t3 = u"USMARC", t6 = u"书目";
        std::copy(t1.begin(), t1.end(), s.szText1);
        s.dwValue1 = 210;
        std::copy(t3.begin(), t3.end(), s.szText3);
        std::copy(t6.begin(), t6.end(), s.szText6);
        s.dwValue2 = 0x01020304;
        return s;
    }
};

// The block holds 128 bytes of text, 200 of source (64 + 4 + 64 + 4 * 16 + 4) and 696 of table
// definition, 1024 in all, then 216 per field. No fields give 1024 bytes and ten give 3184.
TEST_F(Z3950, PacksTextSourceAndDefinitionIntoOneBlock) {
    for (int32_t fields : {0, 1, 10}) {
        CallerBuffer def = callerTable(u"z表", fields);
        def.def()->size = 0xFEEDFACE;  // sent as the caller gave it
        for (int32_t i = 0; i < fields; ++i) {
            def.field(static_cast<size_t>(i))->length = 100 + static_cast<uint32_t>(i);
            def.field(static_cast<size_t>(i))->typeWord = TOV_TYPEWORD(1030, 1);
        }
        const Z3950Source src = source();
        ASSERT_EQ(TOV_CreateZ3950Table(h, def.def(), &src, u"检索"), 0) << fields;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 16394u);
        EXPECT_EQ(r.sub, 0u);
        const std::vector<uint8_t>& b = r.body;
        ASSERT_EQ(b.size(), 1024u + 216u * static_cast<size_t>(fields)) << fields;
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 128), field(ansi(u"检索"), 128));
        const std::vector<uint8_t> wantSource =
            cat({field("z.example", 64), u32le(210), field("", 64), field("USMARC", 16),
                 field("", 16), field("", 16), field(ansi(u"书目"), 16), u32le(0x01020304)});
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 128, b.begin() + 328), wantSource);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 328, b.begin() + 584), field(ansi(u"z表"), 256));
        EXPECT_EQ(getLe32(b, 584), 0xFEEDFACEu);
        // The definition starts at 328, and its name and size take 260 bytes; the field count ends
        // up at 1016.
        EXPECT_EQ(getLe32(b, 328 + 260 + 428), static_cast<uint32_t>(fields));
        for (int32_t i = 0; i < fields; ++i) {
            const size_t at = 1024 + 216 * static_cast<size_t>(i);
            EXPECT_EQ(getLe16(b, at + 176), TOV_TYPEWORD(1030, 1));
            EXPECT_EQ(getLe32(b, at + 196), 100u + static_cast<uint32_t>(i));
        }
    }
    peer.script(16394, 0, ok(-3008));
    CallerBuffer def = callerTable(u"t", 1);
    const Z3950Source src = source();
    EXPECT_EQ(TOV_CreateZ3950Table(h, def.def(), &src, u"x"), -3008);
}

// The unknown handle is tried last and with good arguments, so its -6031 can't be confused with
// the argument checks, which come back as -1 or, for a field count of -1, as -1100.
TEST_F(Z3950, ArgumentErrorsSendNothing) {
    CallerBuffer def = callerTable(u"t", 1);
    CallerBuffer negative = callerTable(u"t", -1);
    const Z3950Source src = source();
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_CreateZ3950Table(h, nullptr, &src, u"x"), -1);
    EXPECT_EQ(TOV_CreateZ3950Table(h, def.def(), nullptr, u"x"), -1);
    EXPECT_EQ(TOV_CreateZ3950Table(h, def.def(), &src, nullptr), -1);
    EXPECT_EQ(TOV_CreateZ3950Table(h, negative.def(), &src, u"x"), -1100);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_EQ(TOV_CreateZ3950Table(h + 99, def.def(), &src, u"x"), -6031);
}

}  // namespace
