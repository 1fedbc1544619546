// Catalog listings: text lists, single values, database names and table headers, against the
// test server.
#include <gtest/gtest.h>

#include <cstring>

#include "common/catalog_wire.h"
#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

using Listings = Connected;

// A table header element of a listing: a 912-byte wire TableStructure whose field slot holds
// bytes the library must not read.
std::vector<uint8_t> headerElement(const std::string& name, uint32_t value1) {
    // The slot holds one entry while the header announces 7 fields, so the count that
    // TableHeadersBecomeCallerElements reads back as fieldCount can't have been derived from the
    // slot.
    std::vector<WireField> slot = {{1030, 0xFFFFFFFFu, "slot"}};
    std::vector<uint8_t> e = wireTable(name, slot, 7);
    // Offset 260 of the wire element is what the caller later reads as info.value1. A different
    // number per element shows that the elements keep their order.
    putLe32(e, 260, value1);
    return e;
}

}  // namespace

// These calls take no name and behave alike, so one sequence runs for every row. Two rows share
// main number 54 and are told apart on the wire by sub alone.
TEST_F(Listings, TextListsWithoutBlocks) {
    struct Case {
        const char* what;
        int32_t (*fn)(TOV_HCONN, TOV_WCHAR*, int32_t*);
        uint32_t main, sub;
    } cases[] = {
        {"all tables", TOV_GetAllTableName, 54, 0},
        {"backup tables", TOV_GetCanBakTableName, 54, 1},
        {"table types", TOV_GetAllTableType, 16388, 0},
        {"databases", TOV_GetAllDatabaseName, 16397, 0},
        {"system databases", TOV_GetSysDbList, 81, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 2 is the result code of the reply, and the call hands it back as its return value.
        peer.script(c.main, c.sub, okText(ansi(u"表1;t2"), 2));
        TOV_WCHAR out[40];
        // The count goes in as the room in bytes, here 80, and comes back as the length of the
        // text in bytes.
        int32_t n = sizeof out;
        EXPECT_EQ(c.fn(h, out, &n), 2);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main);
        EXPECT_EQ(r.sub, c.sub);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(wide(out), u"表1;t2");
        // Five characters of two bytes each; the terminator is written but not counted.
        EXPECT_EQ(n, 10);

        peer.script(c.main, c.sub, ok(4));  // an empty list
        // A non-zero first character, so that the zero found after the call must have been written
        // by it.
        out[0] = u'x';
        n = sizeof out;
        EXPECT_EQ(c.fn(h, out, &n), 4);
        EXPECT_EQ(out[0], 0);
        // An empty list leaves the count at the room passed in, unlike a text reply, which
        // replaces it. A caller has to look at the text to recognise an empty list.
        EXPECT_EQ(n, static_cast<int32_t>(sizeof out));

        peer.script(c.main, c.sub, okText("abcde"));
        n = 10;  // five characters and a terminator need 12 bytes
        EXPECT_EQ(c.fn(h, out, &n), -1107);
        // Text that doesn't fit sets the count to 0 and doesn't report the size needed, unlike the
        // table headers in mode 1.
        EXPECT_EQ(n, 0);

        // An unchanged request count shows that null pointers are refused before anything is sent.
        const size_t before = peer.requestCount();
        EXPECT_EQ(c.fn(h, nullptr, &n), -1);
        EXPECT_EQ(c.fn(h, out, nullptr), -1);
        EXPECT_EQ(peer.requestCount(), before);
        // The failed call above left the count at 0, so the room is set again.
        n = sizeof out;
        EXPECT_EQ(c.fn(0x7FFFFFF0u, out, &n), -6031);
        EXPECT_EQ(out[0], 0);
    }
}

TEST_F(Listings, TextListsByName) {
    struct Case {
        const char* what;
        int32_t (*fn)(TOV_HCONN, const TOV_WCHAR*, TOV_WCHAR*, int32_t*);
        uint32_t main, sub;
    } cases[] = {
        {"tables in database", TOV_GetTablesListInDB, 16391, 10},
        {"database of table", TOV_GetDBNameofTable, 80, 0},
        {"tables in database, mode 0",
         [](TOV_HCONN c, const TOV_WCHAR* name, TOV_WCHAR* out, int32_t* n) {
             // Fixing the mode at 0 makes the call fit the table's function type. Mode 0 sends the
             // bare name under sub 11; mode 1 uses sub 12 and puts the mode in front of the name.
             return TOV_GetTablesListInDBEx(c, name, out, n, 0);
         },
         16391, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.script(c.main, c.sub, okText("a,b"));
        TOV_WCHAR out[16];
        int32_t n = sizeof out;
        EXPECT_EQ(c.fn(h, u"库db", out, &n), 0);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main);
        EXPECT_EQ(r.sub, c.sub);
        EXPECT_EQ(r.body, withZero(ansi(u"库db")));
        EXPECT_EQ(wide(out), u"a,b");
        EXPECT_EQ(n, 6);
        const size_t before = peer.requestCount();
        EXPECT_EQ(c.fn(h, nullptr, out, &n), -1);
        EXPECT_EQ(c.fn(h, u"d", nullptr, &n), -1);
        EXPECT_EQ(c.fn(h, u"d", out, nullptr), -1);
        EXPECT_EQ(peer.requestCount(), before);
    }
}

TEST_F(Listings, SingleValues) {
    // For these calls the result code itself is the answer, with no data in the reply.
    peer.script(70, 0, ok(3));
    EXPECT_EQ(TOV_GetTableType(h, 0x01020304), 3);
    // The argument travels low byte first: 04 03 02 01.
    EXPECT_EQ(peer.lastRequest().body, u32le(0x01020304));
    peer.script(16389, 0, ok(12));
    EXPECT_EQ(TOV_GetDatabaseCount(h), 12);
    EXPECT_EQ(peer.lastRequest().main, 16389u);
    EXPECT_TRUE(peer.lastRequest().body.empty());
    EXPECT_EQ(TOV_GetDatabaseCount(0x7FFFFFF0u), -6031);
}

TEST_F(Listings, DatabaseNameFillsABufferOfTheGivenSize) {
    // This scripted reply also serves the calls below, up to the next script, while the buffer
    // size varies.
    peer.script(16390, 0, okText(ansi(u"数据库"), 1));
    std::vector<TOV_WCHAR> out(100, 0xAAAA);
    // The size is passed by value and in bytes: 200 for 100 characters. No length comes back, so
    // the text is found by its terminator.
    EXPECT_EQ(TOV_GetDatabaseName(h, 3, out.data(), 200), 1);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 16390u);
    EXPECT_EQ(r.sub, 0u);
    // The index 3 and then the size 200 (0xC8), four bytes each, so the server is told how much
    // room the caller has.
    EXPECT_EQ(r.body, (std::vector<uint8_t>{3, 0, 0, 0, 0xC8, 0, 0, 0}));
    EXPECT_EQ(wide(out.data()), u"数据库");

    // Exactly room for three characters and the terminator, and nothing written beyond.
    std::fill(out.begin(), out.end(), 0xAAAA);
    EXPECT_EQ(TOV_GetDatabaseName(h, 0, out.data(), 8), 1);
    EXPECT_EQ(wide(out.data()), u"数据库");
    // Eight bytes cover out[0] to out[3], which makes out[4] the first character past the given
    // size.
    EXPECT_EQ(out[4], 0xAAAA);
    std::fill(out.begin(), out.end(), 0xAAAA);
    // Six bytes hold the three characters but not their terminator, and that counts as too small
    // rather than giving unterminated text. out[3] is the first character outside.
    EXPECT_EQ(TOV_GetDatabaseName(h, 0, out.data(), 6), -1107);
    EXPECT_EQ(out[3], 0xAAAA);
    EXPECT_EQ(TOV_GetDatabaseName(h, 0, out.data(), 4), -1107);  // the reply is longer than 4 bytes

    peer.script(16390, 0, ok(0));
    out[0] = u'x';
    EXPECT_EQ(TOV_GetDatabaseName(h, 1, out.data(), 200), 0);
    EXPECT_EQ(out[0], 0);
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetDatabaseName(h, 1, nullptr, 200), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

// Wire elements of 912 bytes become caller elements of 1664 bytes, so the output is larger than
// the reply: three elements grow from 2736 to 4992 bytes.
TEST_F(Listings, TableHeadersBecomeCallerElements) {
    const std::vector<uint8_t> three = cat(
        {headerElement("t0", 100), headerElement(ansi(u"表一"), 101), headerElement("t2", 102)});
    ASSERT_EQ(three.size(), 2736u);
    peer.script(16391, 12, ok(0, three));
    CallerBuffer out(6000);
    int32_t n = 6000;
    EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"库", out.bytes.data(), &n, 1), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 16391u);
    EXPECT_EQ(r.sub, 12u);
    // The mode goes first as a 32-bit value, then the name with its zero.
    EXPECT_EQ(r.body, cat({u32le(1), withZero(ansi(u"库"))}));
    EXPECT_EQ(n, 4992);
    const char16_t* names[] = {u"t0", u"表一", u"t2"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto* e = reinterpret_cast<TableStructure*>(out.bytes.data() + 1664 * i);
        EXPECT_EQ(wide(e->name), names[i]);
        // The size stays that of the wire element, 912. A caller who steps through the array must
        // use 1664 instead.
        EXPECT_EQ(e->size, 912u);
        EXPECT_EQ(e->info.value1, 100u + i);
        EXPECT_EQ(e->info.fieldCount, 7);  // carried as the server sent it
        EXPECT_EQ(wide(e->info.text1), u"info-text1");
        // The field slot is neither read nor written.
        for (size_t k = 1272; k < 1664; ++k) ASSERT_EQ(out.bytes[1664 * i + k], 0xEE) << k;
    }
    EXPECT_TRUE(out.untouchedFrom(4992));

    // A partial element is not read.
    std::vector<uint8_t> partial = three;
    // 1000 bytes are one element of 912 and 88 bytes over; the rest is dropped without an error.
    partial.resize(1000);
    peer.script(16391, 12, ok(0, partial));
    CallerBuffer one(6000);
    n = 6000;
    EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"db", one.bytes.data(), &n, 1), 0);
    EXPECT_EQ(n, 1664);
    // The one element ends at 1664, but its field slot from 1272 on is left alone, so the
    // untouched part starts there.
    EXPECT_TRUE(one.untouchedFrom(1272));

    // Less than one element: nothing converted, a count of 0.
    partial.resize(500);
    peer.script(16391, 12, ok(0, partial));
    CallerBuffer none(6000);
    n = 6000;
    EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"db", none.bytes.data(), &n, 1), 0);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(none.untouchedFrom(0));

    // An empty reply: an empty wide text, the count as it was.
    peer.script(16391, 12, ok(6));
    CallerBuffer empty(100);
    n = 100;
    EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"db", empty.bytes.data(), &n, 1), 6);
    // With no data the count keeps the caller's 100, whereas the 500-byte reply above set it to 0.
    EXPECT_EQ(n, 100);
    EXPECT_EQ(empty.bytes[0], 0);
    EXPECT_EQ(empty.bytes[1], 0);
    EXPECT_TRUE(empty.untouchedFrom(2));
}

// The room is checked against the converted size before anything is written. When it falls short,
// the count returns the 4992 bytes needed, except that a room of 0 stays 0.
TEST_F(Listings, TableHeadersNeverOverrunTheCallersBuffer) {
    const std::vector<uint8_t> three =
        cat({headerElement("a", 1), headerElement("b", 2), headerElement("c", 3)});
    struct Case {
        int32_t room, result, bytesAfter;
    } cases[] = {
        {4991, -1107, 4992},  // the reply fits, its caller elements do not
        {2736, -1107, 4992},
        {2000, -1107, 4992},  // the reply itself is longer
        {0, -1107, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        // The same reply each time, so the outcome depends on the room alone. 4991 is one byte
        // short, and 2736 would hold the wire bytes exactly.
        peer.script(16391, 12, ok(0, three));
        CallerBuffer out(6000);
        int32_t n = c.room;
        EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"db", out.bytes.data(), &n, 1), c.result);
        EXPECT_EQ(n, c.bytesAfter);
        EXPECT_TRUE(out.untouchedFrom(0));
    }
    // A negative server result wins over the data that came with it: nothing is converted and the
    // count stays, although 6000 bytes would be enough.
    peer.script(16391, 12, ok(-3000, three));
    CallerBuffer out(6000);
    int32_t n = 6000;
    EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"db", out.bytes.data(), &n, 1), -3000);
    EXPECT_EQ(n, 6000);
    EXPECT_TRUE(out.untouchedFrom(0));

    const size_t before = peer.requestCount();
    // Modes other than 0 and 1 are refused locally; 12 is the sub number that mode 1 sends, not a
    // mode.
    for (int32_t mode : {2, -1, 12})
        EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"db", out.bytes.data(), &n, mode), -1) << mode;
    EXPECT_EQ(TOV_GetTablesListInDBEx(h, nullptr, out.bytes.data(), &n, 1), -1);
    EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"db", nullptr, &n, 1), -1);
    EXPECT_EQ(TOV_GetTablesListInDBEx(h, u"db", out.bytes.data(), nullptr, 1), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Listings, QueryKeys) {
    const std::vector<uint8_t> key = cat({u32le(42), u32le(1000), u32le(0xCAFEF00D)});
    peer.script(16391, 9, ok(0, key));
    // The call gets no buffer size, so the second key stands guard behind the first: its 0xEE
    // bytes must survive.
    QueryKey k[2];
    std::memset(k, 0xEE, sizeof k);
    EXPECT_EQ(TOV_GetTablesQueryInDB(h, u"库", &k[0]), 0);
    EXPECT_EQ(peer.lastRequest().body, withZero(ansi(u"库")));
    EXPECT_EQ(k[0].iQueryNo, 42);
    EXPECT_EQ(k[0].iRecCount, 1000);
    EXPECT_EQ(k[0].dwOpaque2, 0xCAFEF00Du);
    EXPECT_EQ(k[1].iQueryNo, static_cast<int32_t>(0xEEEEEEEE));
    // Two keys make 24 bytes where 12 fit. The call fails instead of writing into k[1].
    peer.script(16391, 9, ok(0, cat({key, key})));
    EXPECT_EQ(TOV_GetTablesQueryInDB(h, u"db", &k[0]), -1107);
    EXPECT_EQ(k[1].iQueryNo, static_cast<int32_t>(0xEEEEEEEE));
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetTablesQueryInDB(h, nullptr, &k[0]), -1);
    EXPECT_EQ(TOV_GetTablesQueryInDB(h, u"db", nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);

    peer.script(79, 0, ok(0, key));
    // The key is returned by value, leaving no room for a result code, so failure shows as
    // iQueryNo -1.
    QueryKey got = TOV_GetTablesFieldsList(h);
    EXPECT_EQ(peer.lastRequest().main, 79u);
    EXPECT_TRUE(peer.lastRequest().body.empty());
    EXPECT_EQ(got.iQueryNo, 42);
    EXPECT_EQ(got.dwOpaque2, 0xCAFEF00Du);
    peer.script(79, 0, ok(-1109, key));
    got = TOV_GetTablesFieldsList(h);
    // The query number 42 from the reply is replaced by -1, and the code -1109 doesn't reach the
    // caller through the key.
    EXPECT_EQ(got.iQueryNo, -1);
    EXPECT_EQ(got.iRecCount, 1000);  // the rest as the server sent it
    got = TOV_GetTablesFieldsList(0x7FFFFFF0u);
    EXPECT_EQ(got.iQueryNo, -1);
    // With an unknown handle there is no reply to copy from, so the record count is 0.
    EXPECT_EQ(got.iRecCount, 0);
}
