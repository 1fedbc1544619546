// Table lifecycle: each export's request on the wire, its reply handling and its argument
// checks, against the test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "api/catalog/table_records.h"
#include "common/catalog_wire.h"
#include "peer/fixtures.h"
#include "proto/codepage.h"

using namespace quirn;
using namespace quirn::test;

namespace {

using Tables = Connected;

// Stands between two texts in one block. The first text carries no terminator of its own, so two
// zero bytes follow it, and the last text then ends with a single zero.
std::vector<uint8_t> sep() {
    return {0, 0};
}

// The wire form of a caller definition, as the library's own packing produces it.
std::vector<uint8_t> packed(const TableStructure& def, api::SizeWord size) {
    // EXPECT_EQ is used because ASSERT_EQ cannot stand in a function that returns a value. A
    // packing error is recorded as a failure, and the caller then compares against whatever w
    // holds.
    std::vector<uint8_t> w;
    EXPECT_EQ(api::packTable(def, size, w), 0);
    return w;
}

}  // namespace

// The six exports share one signature and one body form, so a table of function pointers drives
// them. Each row gives the main and sub command that must appear in the request.
TEST_F(Tables, NameCommandsSendTheNameWithItsTerminator) {
    struct Case {
        const char* what;
        int32_t (*fn)(TOV_HCONN, const TOV_WCHAR*);
        uint32_t main, sub;
    } cases[] = {
        {"drop", TOV_DropTableByName, 51, 0}, {"clear", TOV_ClearTableByName, 52, 0},
        {"import", TOV_ImportTable, 45, 0},   {"pack", TOV_PackTable, 47, 0},
        {"open", TOV_OpenTable, 48, 0},       {"handle", TOV_GetTableHandle, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script stays in force for its command, so both the named call and the empty-name
        // call below get 4711 from it.
        peer.script(c.main, c.sub, ok(4711));
        EXPECT_EQ(c.fn(h, u"表T1"), 4711);  // the server's result, a table handle for 50:0
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main);
        EXPECT_EQ(r.sub, c.sub);
        EXPECT_EQ(r.body, withZero(ansi(u"表T1")));
        EXPECT_EQ(c.fn(h, u""), 4711);
        // An empty name is valid and is sent as its terminator alone. Only a null pointer is
        // refused.
        EXPECT_EQ(peer.lastRequest().body, std::vector<uint8_t>{0});

        // The count is taken after the successful calls, so an unchanged count proves that neither
        // refusal reached the server. A null name gives -1, and a connection handle that was never
        // opened gives -6031.
        const size_t before = peer.requestCount();
        EXPECT_EQ(c.fn(h, nullptr), -1);
        EXPECT_EQ(peer.requestCount(), before);
        EXPECT_EQ(c.fn(0x7FFFFFF0u, u"t"), -6031);
        EXPECT_EQ(peer.requestCount(), before);
    }
    // The pack answer word is taken and dropped.
    peer.script(47, 0, ok(3, {1, 2, 3, 4}));
    EXPECT_EQ(TOV_PackTable(h, u"t"), 3);
}

// Closing takes two requests. 50:0 sends the name and its result is the table handle, then 49:0
// sends that handle as a 32-bit word. The close result, here 5, is what the caller gets.
TEST_F(Tables, CloseTableClosesByTheHandleTheLookupGave) {
    // -3000 looks like a server error code, yet the close must still go out: a negative lookup
    // result is passed on as a handle and does not end the call.
    for (int32_t handle : {77, -3000}) {
        SCOPED_TRACE(handle);
        peer.script(50, 0, ok(handle));
        peer.script(49, 0, ok(5));
        // The peer keeps its requests across passes of the loop, so the check needs the number of
        // closes seen before this one.
        const size_t before = peer.requestsFor(49, 0).size();
        EXPECT_EQ(TOV_CloseTable(h, u"tbl"), 5);
        EXPECT_EQ(peer.requestsFor(50, 0).back().body, withZero("tbl"));
        const auto closes = peer.requestsFor(49, 0);
        // Exactly one more close must have arrived. Without this stop, back() in the second pass
        // could read the close left by the first pass.
        ASSERT_EQ(closes.size(), before + 1);
        // The handle keeps its bit pattern on the wire: -3000 goes out as 0xFFFFF448.
        EXPECT_EQ(closes.back().body, u32le(static_cast<uint32_t>(handle)));
    }
    // A null name is refused before the lookup, so neither of the two requests is sent.
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_CloseTable(h, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

// Both exports send the first text without a terminator, then two zero bytes, then the second text
// with one zero.
TEST_F(Tables, TwoTextCommandsSeparateTheFirstText) {
    struct Case {
        int32_t (*fn)(TOV_HCONN, const TOV_WCHAR*, const TOV_WCHAR*);
        uint32_t main;
    } cases[] = {{TOV_ImportTable2, 16392}, {TOV_MoveTable, 16393}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main);
        // Nothing is scripted here, so the peer's default reply supplies the result 0.
        EXPECT_EQ(c.fn(h, u"源src", u"dst"), 0);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main);
        EXPECT_EQ(r.sub, 0u);
        EXPECT_EQ(r.body, cat({bytesOf(ansi(u"源src")), sep(), withZero("dst")}));
        EXPECT_EQ(c.fn(h, u"", u""), 0);
        // With two empty texts only the framing is left: two separator bytes and the terminator of
        // the second text.
        EXPECT_EQ(peer.lastRequest().body, (std::vector<uint8_t>{0, 0, 0}));
        const size_t before = peer.requestCount();
        EXPECT_EQ(c.fn(h, nullptr, u"x"), -1);
        EXPECT_EQ(c.fn(h, u"x", nullptr), -1);
        EXPECT_EQ(peer.requestCount(), before);
    }
}

// The block starts with three 32-bit lengths, followed by the three texts run together and one
// closing zero. The lengths are the only way to tell where a text ends, so they must count
// converted bytes: 表 is one wide unit but counts as 2.
TEST_F(Tables, RenameBlockCountsNarrowBytes) {
    struct Case {
        // Only the current name is required. A null renamed or third text is sent like an empty
        // one, with length 0 and no bytes.
        const char16_t *current, *renamed, *third;
        std::vector<uint8_t> body;
    } cases[] = {
        {u"ab", u"xyz", nullptr, cat({u32le(2), u32le(3), u32le(0), bytesOf("abxyz"), {0}})},
        {u"ab", u"xyz", u"", cat({u32le(2), u32le(3), u32le(0), bytesOf("abxyz"), {0}})},
        {u"ab", u"xyz", u"q", cat({u32le(2), u32le(3), u32le(1), bytesOf("abxyzq"), {0}})},
        {u"表", nullptr, nullptr, cat({u32le(2), u32le(0), u32le(0), bytesOf(ansi(u"表")), {0}})},
        {u"", u"新", u"db", cat({u32le(0), u32le(2), u32le(1), bytesOf(ansi(u"新") + "db"), {0}})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TOV_TableRename(h, c.current, c.renamed, c.third), 0);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 53u);
        EXPECT_EQ(r.sub, 0u);
        EXPECT_EQ(r.body, c.body);
    }
    // Three lengths of 4 bytes, 5 text bytes and the closing zero make 18. This ties the expected
    // bodies to a number that does not come from the helpers.
    EXPECT_EQ(cases[0].body.size(), 18u);
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_TableRename(h, nullptr, u"x", u"y"), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

// Unlike the rename block, the three header words count wide units, not bytes: 表 counts 1 and 中文
// counts 2 although they take 2 and 4 bytes. The words follow the order first, fourth, second, as
// 1, 0, 5 in the first row shows. The third text has no count and is marked by its terminator.
TEST_F(Tables, UnionBlockCountsWideUnitsInItsHeader) {
    struct Case {
        const char16_t *t1, *t2, *t3, *t4;
        std::vector<uint8_t> body;
    } cases[] = {
        {u"A", u"BCDEF", nullptr, nullptr, cat({u32le(1), u32le(0), u32le(5), bytesOf("ABCDEF")})},
        {u"A", u"BCDEF", u"", u"", cat({u32le(1), u32le(0), u32le(5), bytesOf("ABCDEF")})},
        // Order: first, fourth, second, then the third with its zero.
        {u"表", u"ab", u"x", u"中文",
         cat({u32le(1), u32le(2), u32le(2), bytesOf(ansi(u"表") + ansi(u"中文") + "ab"),
              withZero("x")})},
        {u"", u"", u"三", nullptr, cat({u32le(0), u32le(0), u32le(0), withZero(ansi(u"三"))})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TOV_CreateUnionTable(h, c.t1, c.t2, c.t3, c.t4), 0);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 44u);
        EXPECT_EQ(r.sub, 141u);
        EXPECT_EQ(r.body, c.body);
    }
    // Twelve header bytes and six text bytes: a null or empty third text adds nothing, not even
    // its zero.
    EXPECT_EQ(cases[0].body.size(), 18u);
    const size_t before = peer.requestCount();
    // The first two texts must be present. The third and fourth may be null, as the rows above
    // show.
    EXPECT_EQ(TOV_CreateUnionTable(h, nullptr, u"b", u"c", u"d"), -1);
    EXPECT_EQ(TOV_CreateUnionTable(h, u"a", nullptr, u"c", u"d"), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Tables, UnionBlockHoldsTextsThatTakeThreeBytesPerUnit) {
    // With a UTF-8 server code page a Chinese character takes 3 bytes, more than the two per
    // unit a double-byte code page needs: the block must still hold every text byte.
    int32_t rc;
    {
        // The code page override lives only in this block, so the result is carried out in rc and
        // checked after the override has ended.
        const AnsiCodePage utf8Server("65001");
        rc = TOV_CreateUnionTable(h, u"中文中文", u"表表表表", u"联合联合", u"四四四四");
    }
    EXPECT_EQ(rc, 0);
    // The header still counts 4 units per text while each text takes 12 bytes. The body is 12 + 4
    // * 12 + 1 = 61 bytes, where two bytes per unit would give room for only 45.
    EXPECT_EQ(peer.lastRequest().body,
              cat({u32le(4), u32le(4), u32le(4),
                   bytesOf(utf8(u"中文中文") + utf8(u"四四四四") + utf8(u"表表表表")),
                   withZero(utf8(u"联合联合"))}));
}

// The length argument goes in as the room in bytes and comes back as the bytes of text written,
// without the terminator: five units of "t1,t2" give 10.
TEST_F(Tables, UnionTableInfoIsOneText) {
    peer.script(55, 142, okText("t1,t2", 2));
    TOV_WCHAR out[32];
    int32_t n = sizeof out;
    EXPECT_EQ(TOV_GetUnionTableInfo(h, u"联合u", out, &n), 2);
    EXPECT_EQ(wide(out), u"t1,t2");
    EXPECT_EQ(n, 10);
    EXPECT_EQ(peer.lastRequest().body, bytesOf(ansi(u"联合u")));  // without its terminator

    peer.script(55, 142, ok(0));
    // A marker in the first unit makes it visible that a reply without data still writes an empty
    // string. The length argument is left at the room in that case.
    out[0] = u'x';
    n = sizeof out;
    EXPECT_EQ(TOV_GetUnionTableInfo(h, u"u", out, &n), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(n, static_cast<int32_t>(sizeof out));
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetUnionTableInfo(h, nullptr, out, &n), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

// A definition is a 696-byte header plus 216 bytes per field on the wire. The checks at fixed
// offsets pin the layout on their own, since the comparison with packed() uses the library's own
// packing on both sides.
TEST_F(Tables, CreateSendsTheDefinitionWithItsComputedSize) {
    CallerBuffer def = callerTable(u"新表", 3);
    def.def()->size = 9999;  // not what goes out
    TOV_WCHAR* f2 = def.field(2)->text1;
    f2[0] = u'c';
    def.field(2)->typeWord = TOV_TYPEWORD(1031, 0);
    def.field(2)->length = 4000;  // sent as declared
    peer.script(44, 137, ok(0));
    EXPECT_EQ(TOV_CreateTable(h, def.def()), 0);
    Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 44u);
    EXPECT_EQ(r.sub, 137u);
    // Three fields: 696 + 3 * 216 = 1344. The same number must stand in the size word at offset
    // 256 in place of the caller's 9999.
    ASSERT_EQ(r.body.size(), 1344u);
    EXPECT_EQ(getLe32(r.body, 256), 1344u);
    EXPECT_EQ(getLe32(r.body, 688), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data())), ansi(u"新表"));
    // Field 2 starts at 696 + 2 * 216 = 1128. Its type word lies 176 bytes into the field and its
    // length 196 bytes into it.
    EXPECT_EQ(r.body[696 + 432], 'c');
    EXPECT_EQ(getLe16(r.body, 696 + 432 + 176), 1031 << 4);
    EXPECT_EQ(getLe32(r.body, 696 + 432 + 196), 4000u);
    EXPECT_EQ(r.body, packed(*def.def(), api::SizeWord::kComputed));

    // With a text in a 128-byte field first; a long text is cut to fit with its terminator.
    CallerBuffer one = callerTable(u"t", 1);
    EXPECT_EQ(TOV_CreateTable2(h, one.def(), u"文本"), 0);
    r = peer.lastRequest();
    EXPECT_EQ(r.main, 44u);
    EXPECT_EQ(r.sub, 138u);
    // The whole field starts as zeros, so the comparison also proves that the bytes behind the
    // short text are zero and carry no leftovers.
    std::vector<uint8_t> field(128, 0);
    const std::string t = ansi(u"文本");
    std::memcpy(field.data(), t.data(), t.size());
    EXPECT_EQ(r.body, cat({field, packed(*one.def(), api::SizeWord::kComputed)}));
    // The definition now starts at 128, so its size word moves there too. It counts the definition
    // alone, 696 + 216 = 912, without the text field in front.
    EXPECT_EQ(getLe32(r.body, 128 + 256), 912u);
    const std::u16string longText(200, u'z');
    EXPECT_EQ(TOV_CreateTable2(h, one.def(), longText.c_str()), 0);
    r = peer.lastRequest();
    // Building a string from the body stops at the first zero byte, so a length of exactly 127
    // also proves the terminator in the last byte of the field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data())), std::string(127, 'z'));
    EXPECT_EQ(r.body.size(), 128u + 912u);

    CallerBuffer none = callerTable(u"t", 0);
    // A definition without fields is accepted and sent as the bare header.
    EXPECT_EQ(TOV_CreateTable(h, none.def()), 0);
    EXPECT_EQ(peer.lastRequest().body.size(), 696u);

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_CreateTable(h, nullptr), -1);
    EXPECT_EQ(TOV_CreateTable2(h, nullptr, u"x"), -1);
    EXPECT_EQ(TOV_CreateTable2(h, one.def(), nullptr), -1);
    // A negative field count gives -1100, while a null argument gives -1. Both are found before
    // anything is sent.
    none.def()->info.fieldCount = -1;
    EXPECT_EQ(TOV_CreateTable(h, none.def()), -1100);
    EXPECT_EQ(TOV_CreateTable2(h, none.def(), u"x"), -1100);
    EXPECT_EQ(peer.requestCount(), before);
}

// The body is the packed definition followed by the list, whose first element says how many values
// come after it. The size word is the caller's own here, unlike in the create commands.
TEST_F(Tables, ModifySendsTheCallersSizeAndTheCountedList) {
    CallerBuffer def = callerTable(u"t", 1);
    def.def()->size = 0;
    // The leading 2 counts the 7 and the 9. The count is sent along with the values, which makes
    // 12 bytes.
    const int32_t list[] = {2, 7, 9};
    peer.script(46, 0, ok(1, {0xA1, 0xA2, 0xA3, 0xA4}));
    uint8_t answer[8];
    std::memset(answer, 0xEE, sizeof answer);
    EXPECT_EQ(TOV_ModiTableStru(h, answer, def.def(), list), 1);
    Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 46u);
    EXPECT_EQ(r.sub, 0u);
    ASSERT_EQ(r.body.size(), 912u + 12u);
    EXPECT_EQ(getLe32(r.body, 256), 0u);  // the caller's size, not the computed one
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 912, r.body.end()),
              cat({u32le(2), u32le(7), u32le(9)}));
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 4),
              (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));
    // The answer is one 4-byte word. The fill value behind it shows that the copy stops there.
    EXPECT_EQ(answer[4], 0xEE);

    // A count of 0 is valid and still sends the count word: 912 + 4 = 916 bytes.
    const int32_t empty[] = {0};
    def.def()->size = 12345;
    EXPECT_EQ(TOV_ModiTableStru(h, nullptr, def.def(), empty), 1);  // the answer is dropped
    r = peer.lastRequest();
    EXPECT_EQ(r.body.size(), 916u);
    EXPECT_EQ(getLe32(r.body, 256), 12345u);

    // Six bytes do not fit the 4-byte answer word, so the call fails with -1107 even though the
    // server's result was 0.
    peer.script(46, 0, ok(0, std::vector<uint8_t>(6, 1)));
    EXPECT_EQ(TOV_ModiTableStru(h, answer, def.def(), list), -1107);  // more than the answer word

    const size_t before = peer.requestCount();
    const int32_t negative[] = {-1};
    EXPECT_EQ(TOV_ModiTableStru(h, answer, def.def(), negative), -1100);
    EXPECT_EQ(TOV_ModiTableStru(h, answer, nullptr, list), -1);
    EXPECT_EQ(TOV_ModiTableStru(h, answer, def.def(), nullptr), -1);
    def.def()->info.fieldCount = -2;
    EXPECT_EQ(TOV_ModiTableStru(h, answer, def.def(), list), -1100);
    EXPECT_EQ(peer.requestCount(), before);
}

// The body holds the definition, a 32-bit item count, 288 bytes per item and last the counted
// list. The list has no fixed place: its offset depends on both the field count and the item
// count.
TEST_F(Tables, ModifyExAppendsTheItemsToTheDefinition) {
    CallerBuffer def = callerTable(u"t", 1);
    def.def()->size = 777;
    // The zero initialization supplies the terminators, because the memcpy calls below copy the
    // text units alone.
    ModifyItem items[2] = {};
    const std::u16string a = u"旧名", b = u"newname";
    std::memcpy(items[0].text1, a.data(), a.size() * 2);
    std::memcpy(items[1].text2, b.data(), b.size() * 2);
    // The values run from 1 to 32, so the first and last byte checked below show that the array
    // arrives whole and in order.
    for (int k = 0; k < 32; ++k) items[1].bytes1[k] = static_cast<uint8_t>(k + 1);
    const int32_t list[] = {1, 5};
    peer.script(78, 0, ok(0, {9, 9, 9, 9}));
    uint8_t answer[4] = {};
    EXPECT_EQ(TOV_ModiTableStruEx(h, answer, def.def(), list, items, 2), 0);
    Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 78u);
    EXPECT_EQ(r.sub, 0u);
    // 912 + 4 + 2 * 288 = 1492 bytes come before the list, and the list {1, 5} adds 8.
    ASSERT_EQ(r.body.size(), 1492u + 8u);
    const std::vector<uint8_t> def1(r.body.begin(), r.body.begin() + 912);
    EXPECT_EQ(def1, packed(*def.def(), api::SizeWord::kCallerValue));
    EXPECT_EQ(getLe32(r.body, 912), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data() + 916)), ansi(a));
    // Offsets within an item: first text at 0, second text at 128, the bytes at 256. The first
    // item has no second text, so a zero is expected there.
    EXPECT_EQ(r.body[916 + 128], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data() + 916 + 288 + 128)),
              "newname");
    EXPECT_EQ(r.body[916 + 288 + 256], 1);
    EXPECT_EQ(r.body[916 + 288 + 287], 32);
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 1492, r.body.end()), cat({u32le(1), u32le(5)}));
    EXPECT_EQ(answer[0], 9);

    // Null items are accepted when the count is 0. The zero count word is still sent, and the list
    // follows it directly at 916.
    EXPECT_EQ(TOV_ModiTableStruEx(h, answer, def.def(), list, nullptr, 0), 0);
    r = peer.lastRequest();
    ASSERT_EQ(r.body.size(), 916u + 8u);
    EXPECT_EQ(getLe32(r.body, 912), 0u);

    const size_t before = peer.requestCount();
    // A negative item count gives -1100, and null items with a positive count give -1. A negative
    // count in the list is refused with -1100 as well.
    EXPECT_EQ(TOV_ModiTableStruEx(h, answer, def.def(), list, items, -1), -1100);
    EXPECT_EQ(TOV_ModiTableStruEx(h, answer, def.def(), list, nullptr, 1), -1);
    EXPECT_EQ(TOV_ModiTableStruEx(h, answer, nullptr, list, items, 1), -1);
    EXPECT_EQ(TOV_ModiTableStruEx(h, answer, def.def(), nullptr, items, 1), -1);
    const int32_t negative[] = {-3};
    EXPECT_EQ(TOV_ModiTableStruEx(h, answer, def.def(), negative, items, 1), -1100);
    EXPECT_EQ(peer.requestCount(), before);
}

// A reply of 696 + 2 * 216 = 1128 bytes unpacks to 1272 + 2 * 392 = 2056 bytes in the caller's
// form. The length argument comes back as the unpacked size.
TEST_F(Tables, DescribeUnpacksTheDefinitionAndCorrectsLengthsOnResultZero) {
    const std::vector<uint8_t> reply =
        wireTable(ansi(u"表x"), {{1030, 300, "name"}, {1031, 10, "body"}});
    for (int32_t result : {0, 5}) {
        SCOPED_TRACE(result);
        peer.script(55, 0, ok(result, reply));
        CallerBuffer out(3000);
        int32_t n = 3000;
        EXPECT_EQ(TOV_GetTableInfoByName(h, out.def(), &n, u"表x"), result);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 55u);
        EXPECT_EQ(r.sub, 0u);
        EXPECT_EQ(r.body, withZero(ansi(u"表x")));
        EXPECT_EQ(n, 2056);
        EXPECT_TRUE(out.untouchedFrom(2056));
        EXPECT_EQ(wide(out.def()->name), u"表x");
        // The size member holds the wire size of the definition, not the 2056 bytes it takes in
        // the caller's buffer.
        EXPECT_EQ(out.def()->size, 1128u);
        EXPECT_EQ(out.def()->info.value1, 0x11111111u);
        EXPECT_EQ(wide(out.def()->info.text1), u"info-text1");
        EXPECT_EQ(out.def()->info.fieldCount, 2);
        EXPECT_EQ(out.def()->info.value8, 0x88888888u);
        EXPECT_EQ(wide(out.field(0)->text1), u"name");
        EXPECT_EQ(wide(out.field(1)->text1), u"body");
        EXPECT_EQ(out.field(1)->typeWord, (1031 << 4) | 3);
        EXPECT_EQ(out.field(1)->value1, 0xA0A0A0A1u);
        EXPECT_EQ(out.field(1)->value8, 0xB0B0B0B1u);
        // The length rule runs for result 0 only.
        EXPECT_EQ(out.field(0)->length, result == 0 ? 255u : 300u);
        // With result 0 the declared 300 and 10 both become 255. With result 5 the two lengths
        // stay as the reply gave them.
        EXPECT_EQ(out.field(1)->length, result == 0 ? 255u : 10u);
    }
    peer.script(55, 0, ok(0, wireTable("empty", {})));
    // A definition without fields needs the 1272-byte header and no more, so a buffer of exactly
    // that size must do.
    CallerBuffer header(1272);
    int32_t n = 1272;
    EXPECT_EQ(TOV_GetTableInfoByName(h, header.def(), &n, u"empty"), 0);
    EXPECT_EQ(n, 1272);
    EXPECT_EQ(wide(header.def()->name), u"empty");
}

TEST_F(Tables, DescribeNeverWritesPastTheCallersRoom) {
    const std::vector<uint8_t> reply =
        wireTable("t", {{1030, 1}, {1030, 2}});  // 1128 bytes, 2056 unpacked
    struct Case {
        // The room is given in bytes of the caller's form, so it is compared with 2056 and not
        // with the 1128 bytes on the wire.
        int32_t room;
        int32_t result;
        // When the definition does not fit, this becomes the size needed, so a caller can try
        // again with 2056. A room of zero or less is left as it was.
        int32_t bytesAfter;
    } cases[] = {
        {2055, -1107, 2056},  // the reply arrives, its caller form would not fit
        {1664, -1107, 2056}, {563, -1107, 2056},  // the reply itself is longer than twice the room
        {0, -1107, 0},                            // no room at all: the executor refuses any data
        {-8, -1107, -8},     {2056, 0, 2056},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        peer.script(55, 0, ok(0, reply));
        CallerBuffer out(3000);
        int32_t n = c.room;
        const size_t before = peer.requestsFor(55, 0).size();
        EXPECT_EQ(TOV_GetTableInfoByName(h, out.def(), &n, u"t"), c.result);
        EXPECT_EQ(peer.requestsFor(55, 0).size(), before + 1);  // always asked
        EXPECT_EQ(n, c.bytesAfter);
        // A refused reply must leave the buffer unchanged from its first byte. There is no partly
        // filled definition.
        EXPECT_TRUE(out.untouchedFrom(c.result == 0 ? 2056 : 0));
    }
}

// A reply must hold a whole header and as many whole fields as its count promises. Otherwise the
// call gives -1106 and leaves both the buffer and the length argument alone, whatever result the
// server sent.
TEST_F(Tables, DescribeRefusesRepliesThatAreNoWholeDefinition) {
    std::vector<uint8_t> shortHeader = wireTable("t", {});
    // One byte less than the 696-byte header.
    shortHeader.resize(695);
    std::vector<uint8_t> cutField = wireTable("t", {{1030, 1}, {1030, 2}});
    // The count still says two fields, but 1127 of the 1128 bytes are left.
    cutField.resize(cutField.size() - 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        int32_t result;
    } cases[] = {
        {"no data", {}, 0},
        {"short header", shortHeader, 0},
        {"fewer fields than counted", wireTable("t", {{1030, 1}}, 2), 0},
        {"last field cut", cutField, 0},
        {"negative count", wireTable("t", {{1030, 1}}, -1), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.script(55, 0, ok(c.result, c.data));
        CallerBuffer out(4000);
        int32_t n = 4000;
        EXPECT_EQ(TOV_GetTableInfoByName(h, out.def(), &n, u"t"), -1106);
        EXPECT_EQ(n, 4000);
        EXPECT_TRUE(out.untouchedFrom(0));
    }
    // A server error leaves everything as it was, even with data.
    peer.script(55, 0, ok(-3000, wireTable("t", {{1030, 1}})));
    CallerBuffer out(4000);
    int32_t n = 4000;
    // The server's own error code is passed on and its data is not looked at. The buffer stays
    // untouched, which lets the next step use it again.
    EXPECT_EQ(TOV_GetTableInfoByName(h, out.def(), &n, u"t"), -3000);
    EXPECT_EQ(n, 4000);
    EXPECT_TRUE(out.untouchedFrom(0));

    // Extra bytes after the promised fields are ignored.
    std::vector<uint8_t> extra = wireTable("t", {{1030, 1}, {1030, 2}}, 1);
    peer.script(55, 0, ok(0, extra));
    EXPECT_EQ(TOV_GetTableInfoByName(h, out.def(), &n, u"t"), 0);
    EXPECT_EQ(n, 1664);
    EXPECT_TRUE(out.untouchedFrom(1664));

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetTableInfoByName(h, nullptr, &n, u"t"), -1);
    EXPECT_EQ(TOV_GetTableInfoByName(h, out.def(), nullptr, u"t"), -1);
    EXPECT_EQ(TOV_GetTableInfoByName(h, out.def(), &n, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
    // An unknown connection is reported with -6031 and the length argument keeps its last value.
    EXPECT_EQ(TOV_GetTableInfoByName(0x7FFFFFF0u, out.def(), &n, u"t"), -6031);
    EXPECT_EQ(n, 1664);
}
