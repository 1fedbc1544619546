// Record writes: bulk field values, added and appended records, deleted rows, BLOBs, updates.
#include <gtest/gtest.h>

#include "common/records_support.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Three different values, so that swapped members would show in the 12 raw bytes compared.
const QueryKey kKey{7, 40, 0xD1D2D3D4u};

// Allocates the structure and its trailing array as one block: the bytes before aiFields plus 4
// per entry. nCount matches the array here; tests overwrite it afterwards to make bad input.
Sized<FieldList> fieldList(std::vector<int32_t> fields) {
    Sized<FieldList> f(offsetof(FieldList, aiFields) + fields.size() * 4);
    f->Key = kKey;
    f->nCount = static_cast<int32_t>(fields.size());
    // An empty vector's data() may be null, which memcpy doesn't accept even for 0 bytes.
    if (!fields.empty())
        std::memcpy(f.bytes() + offsetof(FieldList, aiFields), fields.data(), fields.size() * 4);
    return f;
}

Sized<RecList> recList(std::vector<int32_t> recs) {
    Sized<RecList> r(offsetof(RecList, aiRecs) + recs.size() * 4);
    r->nCount = static_cast<int32_t>(recs.size());
    if (!recs.empty())
        std::memcpy(r.bytes() + offsetof(RecList, aiRecs), recs.data(), recs.size() * 4);
    return r;
}

// A value of nLen bytes whose storage holds the whole text (which may be longer).
Sized<RecordData> recordData(int32_t nLen, const std::u16string& text) {
    Sized<RecordData> d(offsetof(RecordData, szText) + (text.size() + 1) * 2);
    d->nLen = nLen;
    d.putText(offsetof(RecordData, szText), text);
    return d;
}

std::vector<uint8_t> keyBytes() {
    return raw(&kKey, 12);
}

using Writes = Connected;

// The wire order is not the argument order: the record list goes first, then the key and the field
// list, then the value. The length sent is that of the converted text, not nLen.
TEST_F(Writes, BulkFieldValues) {
    auto fields = fieldList({3, 4});
    auto recs = recList({7, 8});
    auto data = recordData(8, u"ab中文");
    peer.script(43, 0, ok(2));
    EXPECT_EQ(TOV_BulkSetRecordEx(h, fields.get(), recs.get(), data.get()), 2);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 43u);
    EXPECT_EQ(r.sub, 0u);
    const std::string value = ansi(u"ab中文");
    EXPECT_EQ(r.body, cat({u32le(2), u32le(7), u32le(8), keyBytes(), u32le(2), u32le(3), u32le(4),
                           u32le(static_cast<uint32_t>(value.size())), bytesOf(value)}));
}

// nLen counts bytes of two-byte characters, so nLen / 2 characters are sent: 10 and 11 both give
// five. A zero character inside doesn't end the text, and an nLen of 1, 0 or less sends an empty
// value.
TEST_F(Writes, TheValueIsNLenOverTwoCharactersWithoutTerminator) {
    auto fields = fieldList({1});
    auto recs = recList({0});
    struct Case {
        int32_t nLen;
        std::u16string text;
        std::string sent;
    } cases[] = {
        {10, u"abcdefgh", "abcde"},  // five characters, though more follow
        {11, u"abcdefgh", "abcde"},
        {10, std::u16string(u"abc\0e", 5), std::string("abc\0e", 5)},
        {2, u"中", ansi(u"中")},
        {1, u"abc", ""},  // does not convert: no text
        {0, u"abc", ""},
        {-4, u"abc", ""},
    };
    for (const Case& c : cases) {
        auto data = recordData(c.nLen, c.text);
        ASSERT_EQ(TOV_BulkSetRecordEx(h, fields.get(), recs.get(), data.get()), 0);
        const std::vector<uint8_t>& body = peer.lastRequest().body;
        // The record list takes 8 bytes (count and one number), and the key, field count and one
        // field take 20, so the 4-byte value length starts at 28.
        ASSERT_EQ(body.size(), 8u + 20u + 4u + c.sent.size()) << c.nLen;
        EXPECT_EQ(std::vector<uint8_t>(body.begin() + 28, body.end()),
                  cat({u32le(static_cast<uint32_t>(c.sent.size())), bytesOf(c.sent)}))
            << c.nLen;
    }
}

// TOV_SetColData and TOV_BulkSetRecord have to send the same bytes as the bulk form does with
// lists of one entry.
TEST_F(Writes, OneFieldAndOneRecordGoLikeTheBulkForm) {
    auto data = recordData(6, u"xyz");
    // Data is a nested RecordData, so the offset of its text adds to that of Data. The 8 bytes
    // hold "xyz" and its terminator.
    Sized<ColData> col(offsetof(ColData, Data) + offsetof(RecordData, szText) + 8);
    col->Key = kKey;
    col->dwRec = 9;
    col->dwField = 5;
    col->Data.nLen = 6;
    col.putText(offsetof(ColData, Data) + offsetof(RecordData, szText), u"xyz");
    ASSERT_EQ(TOV_SetColData(h, col.get()), 0);
    const std::vector<uint8_t> single = peer.lastRequest().body;

    ASSERT_EQ(TOV_BulkSetRecordEx(h, fieldList({5}).get(), recList({9}).get(), data.get()), 0);
    EXPECT_EQ(peer.lastRequest().body, single);
    ASSERT_EQ(TOV_BulkSetRecord(h, fieldList({5}).get(), 9, data.get()), 0);
    EXPECT_EQ(peer.lastRequest().body, single);
    EXPECT_EQ(std::vector<uint8_t>(single.begin(), single.begin() + 8), cat({u32le(1), u32le(9)}));

    ASSERT_EQ(TOV_BulkSetRecord(h, fieldList({5, 6}).get(), 7, data.get()), 0);
    const std::vector<uint8_t> two = peer.lastRequest().body;
    EXPECT_EQ(std::vector<uint8_t>(two.begin(), two.begin() + 8), cat({u32le(1), u32le(7)}));
}

TEST_F(Writes, FieldWriteArgumentErrorsSendNothing) {
    const size_t before = peer.requestCount();
    auto fields = fieldList({1});
    auto recs = recList({1});
    auto data = recordData(2, u"a");
    EXPECT_EQ(TOV_BulkSetRecordEx(h, nullptr, recs.get(), data.get()), -1);
    EXPECT_EQ(TOV_BulkSetRecordEx(h, fields.get(), nullptr, data.get()), -1);
    EXPECT_EQ(TOV_BulkSetRecordEx(h, fields.get(), recs.get(), nullptr), -1);
    EXPECT_EQ(TOV_SetColData(h, nullptr), -1);
    EXPECT_EQ(TOV_BulkSetRecord(h, nullptr, 1, data.get()), -1);
    EXPECT_EQ(TOV_BulkSetRecord(h, fields.get(), 1, nullptr), -1);
    fields->nCount = -1;
    EXPECT_EQ(TOV_BulkSetRecordEx(h, fields.get(), recs.get(), data.get()), -1100);
    // Restored so that the record count is the one bad argument in the loop.
    fields->nCount = 1;
    // The storage holds one number, so these counts have to be refused before the list is read.
    // INT32_MAX / 4 entries take 2147483644 bytes, which still fits an int32_t, but the other
    // parts of the body push the sum over.
    for (int32_t bad : {-1, INT32_MAX, INT32_MAX / 4}) {
        recs->nCount = bad;
        EXPECT_EQ(TOV_BulkSetRecordEx(h, fields.get(), recs.get(), data.get()), -1100) << bad;
    }
    EXPECT_EQ(peer.requestCount(), before);
    recs->nCount = 1;
    // The arguments are valid again, so it is the unknown handle that fails.
    EXPECT_EQ(TOV_BulkSetRecordEx(0x7FFFFFF0u, fields.get(), recs.get(), data.get()), -6031);
}

Sized<RecordText> recordText(const std::u16string& table, int32_t nLen,
                             const std::u16string& text) {
    Sized<RecordText> t(offsetof(RecordText, szText) + (text.size() + 1) * 2);
    setText(t->szTable, table);
    t->nLen = nLen;
    t.putText(offsetof(RecordText, szText), text);
    return t;
}

// Both calls send the same block under different request numbers: 256 bytes of table name, nLen, a
// text field of nLen bytes and 4 zero bytes, here 256 + 4 + 100 + 4 = 364.
TEST_F(Writes, AddedAndAppendedRecords) {
    auto rec = recordText(u"表一", 100, u"0123456789");
    const std::vector<uint8_t> block =
        cat({field(ansi(u"表一"), 256), u32le(100), field("0123456789", 100), zeros(4)});
    ASSERT_EQ(block.size(), 364u);
    struct Case {
        int32_t (*call)(TOV_HCONN, const RecordText*);
        uint32_t main, sub;
    } cases[] = {{TOV_AddRecord, 37, 0}, {TOV_AppentTable, 38, 1}};
    for (const Case& c : cases) {
        // This reply stays in force, which is why the later calls in this test expect -3019 too.
        peer.script(c.main, c.sub, ok(-3019));
        EXPECT_EQ(c.call(h, rec.get()), -3019);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main);
        EXPECT_EQ(r.sub, c.sub);
        EXPECT_EQ(r.body, block);
    }

    // A text longer than its room is cut to nLen - 1 bytes; a table name to 255.
    auto longer = recordText(std::u16string(300, u't'), 4, u"abcdefgh");
    ASSERT_EQ(TOV_AddRecord(h, longer.get()), -3019);
    EXPECT_EQ(peer.lastRequest().body,
              cat({field(std::string(255, 't'), 256), u32le(4), field("abc", 4), zeros(4)}));
    // With nLen 0 there is no text field, not even a terminator, which leaves 264 bytes.
    auto empty = recordText(u"t", 0, u"abc");
    ASSERT_EQ(TOV_AppentTable(h, empty.get()), -3019);
    EXPECT_EQ(peer.lastRequest().body, cat({field("t", 256), u32le(0), zeros(4)}));

    const size_t before = peer.requestCount();
    auto negative = recordText(u"t", -1, u"abc");
    EXPECT_EQ(TOV_AddRecord(h, negative.get()), -1100);
    EXPECT_EQ(TOV_AppentTable(h, negative.get()), -1100);
    EXPECT_EQ(TOV_AddRecord(h, nullptr), -1);
    EXPECT_EQ(TOV_AppentTable(h, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

// An empty and a null name both send an empty body. A name that is given goes without padding or
// terminator.
TEST_F(Writes, AppendSequenceNames) {
    EXPECT_EQ(TOV_AppentStart(h, u""), 0);
    EXPECT_TRUE(peer.lastRequest().body.empty());
    EXPECT_EQ(peer.lastRequest().sub, 0u);
    EXPECT_EQ(TOV_AppentStart(h, nullptr), 0);
    EXPECT_TRUE(peer.lastRequest().body.empty());
    peer.script(38, 2, ok(12));
    EXPECT_EQ(TOV_AppentEnd(h, u"表"), 12);
    EXPECT_EQ(peer.lastRequest().main, 38u);
    EXPECT_EQ(peer.lastRequest().sub, 2u);
    EXPECT_EQ(peer.lastRequest().body, bytesOf(ansi(u"表")));
}

// The record set handle is sent as its 24 raw bytes. An empty row list is not an error: its count
// of 0 is still sent.
TEST_F(Writes, DeletedRows) {
    const RecordSetHandle set = recordSet();
    EXPECT_EQ(TOV_DelRecordsetRow(h, &set), 0);
    EXPECT_EQ(peer.lastRequest().main, 34u);
    EXPECT_EQ(peer.lastRequest().body, raw(&set, 24));
    EXPECT_EQ(TOV_DelRecordsetRows(h, &set, recList({}).get()), 0);
    EXPECT_EQ(peer.lastRequest().body, cat({raw(&set, 24), u32le(0)}));
    EXPECT_EQ(TOV_DelRecordsetRows(h, &set, recList({4, 6}).get()), 0);
    EXPECT_EQ(peer.lastRequest().body, cat({raw(&set, 24), u32le(2), u32le(4), u32le(6)}));

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_DelRecordsetRow(h, nullptr), -1);
    EXPECT_EQ(TOV_DelRecordsetRows(h, nullptr, recList({1}).get()), -1);
    EXPECT_EQ(TOV_DelRecordsetRows(h, &set, nullptr), -1);
    auto bad = recList({1});
    bad->nCount = -2;
    EXPECT_EQ(TOV_DelRecordsetRows(h, &set, bad.get()), -1100);
    EXPECT_EQ(peer.requestCount(), before);
}

// The block is 32 + 4 * (nLen / 4) bytes: a 28-byte head, the data and 1 to 4 zero bytes. With 11
// the data ends at 39 and one zero follows; with 8 it ends at 36 and four follow.
TEST_F(Writes, BlobBlockLengths) {
    std::vector<uint8_t> data(16);
    // Values from 0xF0 up can't be mistaken for the zero padding.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xF0 + i);
    struct Case {
        int32_t nLen;
        size_t block;
    } cases[] = {{8, 40}, {9, 40}, {11, 40}, {12, 44}, {0, 32}, {1, 32}, {3, 32}};
    for (const Case& c : cases) {
        EXPECT_EQ(TOV_SetBLob(h, &kKey, 1, 2, 3, data.data(), c.nLen), 0);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 75u);
        EXPECT_EQ(r.sub, 0u);
        ASSERT_EQ(r.body.size(), c.block) << c.nLen;
        EXPECT_EQ(
            r.body,
            cat({keyBytes(), u32le(1), u32le(2), u32le(3), u32le(static_cast<uint32_t>(c.nLen)),
                 raw(data.data(), static_cast<size_t>(c.nLen)), zeros(c.block - 28 - c.nLen)}))
            << c.nLen;
    }
    // No data at all with a length of 0.
    EXPECT_EQ(TOV_SetBLob(h, &kKey, 0, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(peer.lastRequest().body.size(), 32u);

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_SetBLob(h, nullptr, 0, 0, 0, data.data(), 4), -1);
    // A null pointer passes with length 0, as above, but not with a length of 4.
    EXPECT_EQ(TOV_SetBLob(h, &kKey, 0, 0, 0, nullptr, 4), -1);
    EXPECT_EQ(TOV_SetBLob(h, &kKey, 0, 0, 0, data.data(), -1), -1100);
    EXPECT_EQ(TOV_SetBLob(h, &kKey, 0, 0, 0, data.data(), INT32_MAX), -1100);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Writes, AManyMegabyteBlobIsOneRequestOfManyPages) {
    std::vector<uint8_t> data(3 * 1024 * 1024 + 5);
    uint32_t x = 12345;
    // A fixed generator keeps runs repeatable, and its unsigned overflow wraps by definition.
    // Varied bytes make a lost or swapped page show.
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    peer.script(75, 0, ok(0));
    const size_t before = peer.requestCount();
    ASSERT_EQ(TOV_SetBLob(h, &kKey, 4, 5, 6, data.data(), static_cast<int32_t>(data.size())), 0);
    ASSERT_EQ(peer.requestCount(), before + 1);
    const Request r = peer.lastRequest();
    // For 3145733 bytes this is 3145764, so three zero bytes follow the data. With 28 more bytes,
    // and 1003 added to round up, that makes 3134 pages.
    const size_t block = 32 + 4 * (data.size() / 4);
    ASSERT_EQ(r.body.size(), block);
    EXPECT_EQ(r.pageLens.size(), (24 + block + 4 + 1003) / 1004);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.body.begin() + 28));
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 24, r.body.begin() + 28),
              u32le(static_cast<uint32_t>(data.size())));
    EXPECT_TRUE(peer.problems().empty());
}

// The 77 in the reply is dropped, and the call returns the server result 3. A reply without data
// is accepted as well, while 8 bytes exceed the room for the reply and give -1107.
TEST_F(Writes, BulkUpdateReadsAndDropsAFourByteReply) {
    peer.script(91, 0, ok(3, u32le(77)));
    EXPECT_EQ(TOV_BulkUpdate(h, u"update t set a=1"), 3);
    EXPECT_EQ(peer.lastRequest().main, 91u);
    EXPECT_EQ(peer.lastRequest().body, bytesOf("update t set a=1"));
    peer.script(91, 0, ok(0));
    EXPECT_EQ(TOV_BulkUpdate(h, u"x"), 0);
    peer.script(91, 0, ok(0, zeros(8)));
    EXPECT_EQ(TOV_BulkUpdate(h, u"x"), -1107);
}

}  // namespace
