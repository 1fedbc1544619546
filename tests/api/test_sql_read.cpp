// Reading fields, records and BLOBs: the request records on the wire and what reaches the
// caller's buffers for replies that fit, are short, are too long or never arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// The key is 12 bytes on the wire and opens the bulk, BLOB and row id requests below.
const QueryKey kKey{7, 100, 0xA1A2A3A4u};

// The four bytes of dwParam all differ, so a wrong byte order shows up in the wire form.
ReadParams params(const std::u16string& p1, const std::u16string& p2) {
    ReadParams p{};
    p.dwParam = 0x01020304u;
    p.byParam = 0x9C;
    setText(p.szParam1, p1);
    setText(p.szParam2, p2);
    return p;
}

// The 37-byte wire form of params(p1, p2) with both texts fitting.
std::vector<uint8_t> paramsWire(const std::string& n1, const std::string& n2) {
    // The layout is 4 bytes of dwParam, 1 of byParam and two text fields of 16, so the texts start
    // at 5 and 21. The zero fill supplies terminators and padding, provided that each text has at
    // most 15 bytes.
    std::vector<uint8_t> w(37, 0);
    w[0] = 4, w[1] = 3, w[2] = 2, w[3] = 1, w[4] = 0x9C;
    std::memcpy(w.data() + 5, n1.data(), n1.size());
    std::memcpy(w.data() + 21, n2.data(), n2.size());
    return w;
}

// A BulkReadRequest with room for n items.
struct BulkRequest {
    // Storage in 32-bit words keeps the request aligned for its integer fields.
    std::vector<uint32_t> storage;
    // There are 24 words for the part before the items, then one word per item and at least one.
    // To test a bad item count, build a valid request and overwrite nItems afterwards, as the
    // argument test does.
    explicit BulkRequest(int32_t n, const ReadParams& p) : storage(24 + (n > 0 ? n : 1)) {
        BulkReadRequest* r = get();
        r->Key = kKey;
        r->dwRec = 0x55u;
        r->Params = p;
        r->nItems = n;
        for (int32_t i = 0; i < n; ++i) r->adwItems[i] = 0x10u + static_cast<uint32_t>(i);
    }
    BulkReadRequest* get() { return reinterpret_cast<BulkReadRequest*>(storage.data()); }
};

}  // namespace

class SqlRead : public Connected {
  protected:
};

TEST_F(SqlRead, TheBulkReadRequestOnTheWire) {
    struct Case {
        int32_t items;
        std::u16string p1, p2;
        std::string n1, n2;  // what the 16-byte narrow fields hold
    };
    // The cut falls between characters: eight Chinese characters need 16 bytes, so seven are kept,
    // which take 14 bytes and leave two zeros. The 20 letters are cut to 15.
    const Case cases[] = {
        {0, u"", u"", "", ""},
        {3, u"字段", u"ab", ansi(u"字段"), "ab"},
        // Too long for 16 bytes: cut to 15 bytes and the terminator.
        {1, u"abcdefghijklmnopqrst", u"七个汉字七个汉字", "abcdefghijklmno",
         ansi(u"七个汉字七个汉")},
    };
    for (const Case& c : cases) {
        BulkRequest req(c.items, params(c.p1, c.p2));
        uint8_t buf[16];
        int32_t len = sizeof buf;
        ASSERT_EQ(TOV_BulkGetColData(h, buf, &len, req.get()), 0);
        std::vector<uint8_t> items;
        for (int32_t i = 0; i < c.items; ++i) items = cat({items, u32le(0x10u + i)});
        // The key, record and parameters take 12 + 4 + 37 = 53 bytes, and three zeros bring the
        // item count to offset 56. Items start at 60 and four zero bytes close the request, which
        // gives 64 + 4n: 76 bytes for three items and still 64 for none.
        const std::vector<uint8_t> expected =
            cat({raw(kKey), u32le(0x55), paramsWire(c.n1, c.n2), std::vector<uint8_t>(3, 0),
                 u32le(static_cast<uint32_t>(c.items)), items, std::vector<uint8_t>(4, 0)});
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.body.size(), 64u + 4u * c.items);
        EXPECT_EQ(r.body, expected) << c.items << " items";
    }
}

TEST_F(SqlRead, TheSixBulkReadsBuildOneRequest) {
    BulkRequest req(2, params(u"p", u"q"));
    using Read = int32_t (*)(TOV_HCONN, void*, int32_t*, const BulkReadRequest*);
    using ReadRecord = int32_t (*)(TOV_HCONN, void*, const int32_t*, const BulkReadRequest*);
    // Exactly one of the two pointers is set in each row. The record reads take the size as const,
    // so they need a function type of their own.
    const struct {
        Read read;
        ReadRecord readRecord;
        uint32_t main;
    } cases[] = {
        {nullptr, TOV_BulkGetRecord, 42},       {nullptr, TOV_BulkGetRecord2, 42},
        {TOV_BulkGetColData, nullptr, 16398},   {TOV_BulkGetColData2, nullptr, 16399},
        {TOV_BulkGetColDataEx, nullptr, 16400}, {TOV_BulkGetColDataEx2, nullptr, 16401},
    };
    std::vector<uint8_t> first;
    for (const auto& c : cases) {
        uint8_t buf[16];
        // The length is set again for each call, since the column reads take it through a pointer
        // they may write to.
        int32_t len = sizeof buf;
        ASSERT_EQ(c.read ? c.read(h, buf, &len, req.get()) : c.readRecord(h, buf, &len, req.get()),
                  0);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main);
        EXPECT_EQ(r.sub, 0u);
        // The first body serves as the reference, so the six calls may differ only in their main
        // command.
        if (first.empty()) first = r.body;
        EXPECT_EQ(r.body, first) << c.main;
    }
}

TEST_F(SqlRead, BulkRecordsAreCopiedOnlyWhenAReplyArrivedAndFitted) {
    BulkRequest req(1, params(u"", u""));
    std::vector<uint8_t> data(40);
    // The bytes run from 1 to 40, so none can be mistaken for the 0xEE fill or for a zeroed byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    Response broken = ok(0, data);
    broken.fault = Fault::kCloseNow;
    Response lying = ok(0, std::vector<uint8_t>(data.begin(), data.begin() + 8));
    // The total length includes 28 bytes ahead of the data, hence 28 + 20 for a claim of 20 bytes.
    lying.totalLength = 28 + 20;  // claims 20 bytes, 8 arrive
    struct Case {
        const char* name;
        Response reply;
        int32_t room, result;
        std::vector<uint8_t> copied;  // the bytes at the start of the caller's buffer
    };
    // Copying depends on the data and not on the sign of the result: -3050 still delivers its 40
    // bytes. A room of exactly 40 is enough, while 39 gives -1107 and copies nothing, not even a
    // part. For the overstated reply, 20 bytes are written: the 8 that came and 12 zeros.
    const Case cases[] = {
        {"a reply that fits", ok(0, data), 48, 0, data},
        {"a reply that fills the buffer", ok(0, data), 40, 0, data},
        {"a negative result with data", ok(-3050, data), 48, -3050, data},
        {"an empty reply", ok(5), 48, 5, {}},
        {"a reply longer than the buffer", ok(0, data), 39, -1107, {}},
        {"a broken connection", broken, 48, -1201, {}},
        // Bytes the header claims but that never came are not the heap's leftovers.
        {"a header claiming more than arrived", lying, 48, 0,
         cat({std::vector<uint8_t>(data.begin(), data.begin() + 8), std::vector<uint8_t>(12, 0)})},
    };
    for (const Case& c : cases) {
        peer.script(42, 0, c.reply);
        // The buffer is larger than the largest stated room, so a write past the room lands in the
        // fill and is seen.
        std::vector<uint8_t> out(64, 0xEE);
        int32_t size = c.room;
        EXPECT_EQ(TOV_BulkGetRecord(h, out.data(), &size, req.get()), c.result) << c.name;
        EXPECT_EQ(size, c.room) << c.name;  // the size is never changed
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.copied.size()), c.copied)
            << c.name;
        // Bytes inside the room but behind the data must keep their fill as well, because these
        // calls do not clear the buffer first.
        for (size_t i = c.copied.size(); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << c.name << " byte " << i;
    }
}

TEST_F(SqlRead, FieldDataAndItsLength) {
    ColDataRequest req{};
    req.Params = params(u"名", u"x");
    for (int i = 0; i < 28; ++i) req.abTail[i] = static_cast<uint8_t>(0xC0 + i);
    peer.script(40, 0, ok(0, bytesOf("field data")));
    uint8_t buf[32];
    std::memset(buf, 0xEE, sizeof buf);
    int32_t len = sizeof buf;
    EXPECT_EQ(TOV_GetColDataEx(h, buf, &len, &req), 0);
    // The length goes in as the capacity, 32, and comes back as the number of bytes received.
    EXPECT_EQ(len, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "field data");
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 40u);
    // This request carries no key: it is the 37 parameter bytes, three zeros and the 28 tail bytes
    // unchanged, 68 in all.
    EXPECT_EQ(r.body, cat({paramsWire(ansi(u"名"), "x"), std::vector<uint8_t>(3, 0),
                           std::vector<uint8_t>(req.abTail, req.abTail + 28)}));

    const RecordSetHandle rs{7, 100, 1, 3, 4, 5};
    // The field length is the server's result code itself, not data in the reply, and the whole
    // record set handle is sent to ask for it.
    peer.script(41, 0, ok(1234));
    EXPECT_EQ(TOV_GetColDataLen(h, &rs), 1234);
    EXPECT_EQ(peer.lastRequest().body, raw(rs));
}

TEST_F(SqlRead, BlobsLandInTheZeroedBuffer) {
    std::vector<uint8_t> blob(5000);  // several pages
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7 + 1);
    struct Case {
        const char* name;
        Response reply;
        uint32_t mode, sub;
        int32_t size, result;
        size_t placed;  // bytes of the blob at the start of the buffer; zeros after, up to size
    };
    // Mode 1 selects sub command 1, while modes 0 and 2 both use 0. The buffer is zeroed up to its
    // stated size even when the reply is an error without data, so the -3060 case must find 4096
    // zeros.
    const Case cases[] = {
        {"a blob that fits", ok(0, blob), 0, 0, 8192, 0, 5000},
        {"mode 1", ok(0, blob), 1, 1, 5000, 0, 5000},
        {"mode 2 is mode 0", ok(0, blob), 2, 0, 6000, 0, 5000},
        {"an empty reply", ok(-3060), 1, 1, 4096, -3060, 0},
    };
    for (const Case& c : cases) {
        peer.script(74, c.sub, c.reply);
        // The 9000 bytes exceed the largest stated size, 8192, so each case has fill behind its
        // end to check.
        std::vector<uint8_t> buf(9000, 0xEE);
        EXPECT_EQ(TOV_GetBLob(h, &kKey, 1, 2, 3, buf.data(), c.size, c.mode), c.result) << c.name;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 74u) << c.name;
        EXPECT_EQ(r.sub, c.sub) << c.name;
        // The stated buffer size is part of the request, after the key and the three numbers.
        EXPECT_EQ(r.body, cat({raw(kKey), u32le(1), u32le(2), u32le(3),
                               u32le(static_cast<uint32_t>(c.size))}))
            << c.name;
        EXPECT_TRUE(std::equal(blob.begin(), blob.begin() + c.placed, buf.begin())) << c.name;
        for (size_t i = c.placed; i < static_cast<size_t>(c.size); ++i)
            ASSERT_EQ(buf[i], 0) << c.name << " byte " << i;
        for (size_t i = static_cast<size_t>(c.size); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << c.name << " byte " << i;
    }
    // Longer than the buffer: -1107, and nothing is written past it.
    peer.script(74, 0, ok(0, blob));
    std::vector<uint8_t> buf(6000, 0xEE);
    // 4999 is one byte too few for the blob. Only the bytes from there on are checked, so the test
    // promises nothing about the contents of the buffer itself after -1107.
    EXPECT_EQ(TOV_GetBLob(h, &kKey, 0, 0, 0, buf.data(), 4999, 0), -1107);
    for (size_t i = 4999; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
}

TEST_F(SqlRead, RowNativeId) {
    peer.script(105, 0, ok(88));
    EXPECT_EQ(TOV_GetRowNativeId(h, &kKey, 0), 88);
    EXPECT_EQ(peer.lastRequest().body, cat({raw(kKey), u32le(0)}));
    const RecordSetHandle whole{7, 100, 0xA1A2A3A4u, 9, 9, 9};
    // A whole handle may stand in for a key: its first three fields match kKey and the trailing
    // nines must not be sent. The reply scripted above also answers this second call.
    EXPECT_EQ(TOV_GetRowNativeId(h, reinterpret_cast<const QueryKey*>(&whole), 12), 88);
    EXPECT_EQ(peer.lastRequest().body, cat({raw(kKey), u32le(12)}));
}

TEST_F(SqlRead, ArgumentErrorsSendNothing) {
    const QueryKey badKey{-1, 0, 0};
    BulkRequest req(1, params(u"", u""));
    BulkRequest negative(1, params(u"", u""));
    negative.get()->nItems = -1;
    BulkRequest huge(1, params(u"", u""));
    // The storage still holds a single item, so the count must be refused before the items are
    // read. At four bytes each, this many would also not fit a 32-bit length.
    huge.get()->nItems = 0x7FFFFFFF;
    uint8_t buf[16];
    int32_t len = sizeof buf;
    int32_t negativeSize = -1;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t code;
    };
    // Record 0 is valid for a row id and -1 is the first value refused. For the bulk and BLOB
    // reads a missing pointer gives -1 and a negative size or count gives -1100. The last case
    // passes good arguments on an unknown connection, so -6031 can only come from the handle.
    const Case cases[] = {
        {"row id, record -1", [&] { return TOV_GetRowNativeId(h, &kKey, -1); }, -6037},
        {"row id, no key", [&] { return TOV_GetRowNativeId(h, nullptr, 0); }, -6037},
        {"row id, a negative query", [&] { return TOV_GetRowNativeId(h, &badKey, 0); }, -6037},
        {"bulk read, no request", [&] { return TOV_BulkGetColData(h, buf, &len, nullptr); }, -1},
        {"bulk read, -1 items", [&] { return TOV_BulkGetColDataEx(h, buf, &len, negative.get()); },
         -1100},
        {"bulk read, too many items", [&] { return TOV_BulkGetColData2(h, buf, &len, huge.get()); },
         -1100},
        {"bulk records, no size", [&] { return TOV_BulkGetRecord(h, buf, nullptr, req.get()); },
         -1},
        {"bulk records, negative size",
         [&] { return TOV_BulkGetRecord2(h, buf, &negativeSize, req.get()); }, -1100},
        {"bulk records, no buffer", [&] { return TOV_BulkGetRecord(h, nullptr, &len, req.get()); },
         -1},
        {"field data, no request", [&] { return TOV_GetColDataEx(h, buf, &len, nullptr); }, -1},
        {"field length, no handle", [&] { return TOV_GetColDataLen(h, nullptr); }, -1},
        {"blob, no key", [&] { return TOV_GetBLob(h, nullptr, 0, 0, 0, buf, 16, 0); }, -1},
        {"blob, negative size", [&] { return TOV_GetBLob(h, &kKey, 0, 0, 0, buf, -1, 0); }, -1100},
        {"blob, no buffer", [&] { return TOV_GetBLob(h, &kKey, 0, 0, 0, nullptr, 16, 0); }, -1},
        {"a closed connection",
         [&] { return TOV_BulkGetRecord(0x7FFFFFF0u, buf, &len, req.get()); }, -6031},
    };
    for (const Case& c : cases) expectNoTraffic(c.call, c.code, c.name);
}
