// Paged record sets: commands and blocks, the refreshed record count, the new key of a random
// subset, and the text export record on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// The first three fields equal those of kKey, so raw(kKey) is also the start of raw(kSet). The
// second field, 100, is the record count that the refresh test expects to find again after a
// failure.
const RecordSetHandle kSet{7, 100, 0xA1A2A3A4u, 3, 0xB1B2B3B4u, 0xC1C2C3C4u};
const QueryKey kKey{7, 100, 0xA1A2A3A4u};

// An ExportRequest of nSize bytes, with the body text copied in as far as it fits.
struct Export {
    std::vector<uint8_t> storage;
    // The storage is zero-filled and never smaller than the struct, so the fixed fields can be
    // written even when nSize is tiny, while nSize itself is stored as given. The names are copied
    // with their terminators and without a length check, so callers must pass names that fit their
    // fields.
    Export(int32_t nSize, const std::u16string& name1, const std::u16string& name2,
           const std::u16string& body)
        : storage(static_cast<size_t>(std::max<int32_t>(nSize, sizeof(ExportRequest))), 0) {
        ExportRequest* e = get();
        e->nSize = nSize;
        std::memcpy(e->szName1, name1.c_str(), (name1.size() + 1) * 2);
        std::memcpy(e->szName2, name2.c_str(), (name2.size() + 1) * 2);
        e->dwValue1 = 0x11223344u;
        e->dwValue2 = 0x55667788u;
        // The room is counted in whole UTF-16 units up to the end of the storage. With 1076 bytes
        // and the body at 1036 it is (1076 - 1036) / 2 = 20.
        const size_t room = (storage.size() - offsetof(ExportRequest, szBody)) / 2;
        auto* text = reinterpret_cast<char16_t*>(storage.data() + offsetof(ExportRequest, szBody));
        // No terminator is added. A shorter body is ended by the zero fill, but one that fills the
        // room runs up to the last byte of the storage.
        for (size_t i = 0; i < body.size() && i < room; ++i) text[i] = body[i];
    }
    ExportRequest* get() { return reinterpret_cast<ExportRequest*>(storage.data()); }
};

}  // namespace

// The tests share one pattern: script the peer's reply for a main and sub command, make the call
// on the connection h, then compare the return value, the caller's structure and the request that
// the peer recorded.
class SqlPaging : public Connected {};

TEST_F(SqlPaging, CommandsAndBlocks) {
    const std::vector<uint8_t> key = raw(kKey);
    // The negative value shows that signed numbers travel as their 32-bit two's complement
    // pattern.
    const int32_t values[3] = {5, -6, 7};
    QueryKey newKey{};
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        uint32_t main, sub;
        std::vector<uint8_t> body;
    };
    // A subset request is the 12-byte key, the number of values, then the values, so three values
    // make 12 + 4 + 12 = 28 bytes and none make 16. The calls that take a key send only those 12
    // bytes, even when the pointer leads to a whole handle. A database name goes in narrow form
    // with one terminator, which is all that remains of an empty name.
    const Case cases[] = {
        {"IsEndPage", [&] { return TOV_IsEndPage(h, &kSet); }, 84, 0, raw(kSet)},
        {"GetVQRecordCount", [&] { return TOV_GetVQRecordCount(h, &kSet); }, 83, 0, raw(kSet)},
        {"GetVQMaxRecordCount, a whole handle",
         [&] { return TOV_GetVQMaxRecordCount(h, reinterpret_cast<const QueryKey*>(&kSet)); },
         34956, 0, key},
        {"VQExpandTo", [&] { return TOV_VQExpandTo(h, &kKey, 500); }, 107, 0,
         cat({key, u32le(500)})},
        {"VQExpandTo 0", [&] { return TOV_VQExpandTo(h, &kKey, 0); }, 107, 0, cat({key, u32le(0)})},
        {"RandomSubSetQuery", [&] { return TOV_RandomSubSetQuery(h, &kKey, values, 3, &newKey); },
         95, 0, cat({key, u32le(3), u32le(5), u32le(static_cast<uint32_t>(-6)), u32le(7)})},
        {"RandomSubSetQuery, no values",
         [&] { return TOV_RandomSubSetQuery(h, &kKey, values, 0, &newKey); }, 95, 0,
         cat({key, u32le(0)})},
        {"GetRecCountByDbName", [&] { return TOV_GetRecCountByDbName(h, &kKey, u"库名"); }, 34955,
         0, cat({key, bytesOf(ansi(u"库名")), {0}})},
        {"GetRecCountByDbName, empty name", [&] { return TOV_GetRecCountByDbName(h, &kKey, u""); },
         34955, 0, cat({key, {0}})},
    };
    for (const Case& c : cases) {
        // The result 17 is neither zero nor negative, so a call that reduced success to 0 would
        // fail here.
        peer.script(c.main, c.sub, ok(17));
        EXPECT_EQ(c.call(), 17) << c.name;  // the server's result comes back unchanged
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main) << c.name;
        EXPECT_EQ(r.sub, c.sub) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

TEST_F(SqlPaging, RefreshStoresTheCountOnlyOnSuccess) {
    struct Case {
        int32_t server, result, count;
    };
    // A server result of zero or more is the new count and the call itself returns 0, so 57 ends
    // up in iRecCount. A negative result is an error code: it is returned and the count stays at
    // 100.
    const Case cases[] = {{57, 0, 57}, {0, 0, 0}, {-1112, -1112, 100}, {-3001, -3001, 100}};
    for (const Case& c : cases) {
        peer.script(82, 0, ok(c.server));
        RecordSetHandle rs = kSet;
        EXPECT_EQ(TOV_RefreshVQDataSet(h, &rs), c.result) << c.server;
        EXPECT_EQ(peer.lastRequest().body, raw(kSet));
        RecordSetHandle expected = kSet;
        expected.iRecCount = c.count;
        // Comparing the whole handle also catches a write to a field other than the count.
        EXPECT_EQ(raw(rs), raw(expected)) << c.server;
    }
    // A lost connection leaves the handle as it was.
    Response broken = ok(5);
    // The reply carries a valid count of 5, so storing it despite the broken connection would show
    // in the handle.
    broken.fault = Fault::kCloseNow;
    peer.script(82, 0, broken);
    RecordSetHandle rs = kSet;
    EXPECT_EQ(TOV_RefreshVQDataSet(h, &rs), -1201);
    EXPECT_EQ(raw(rs), raw(kSet));
}

TEST_F(SqlPaging, TheNewKeyOfARandomSubset) {
    const int32_t values[1] = {1};
    const QueryKey fresh{9, 8, 7};
    struct Case {
        const char* name;
        Response reply;
        int32_t result;
        std::vector<uint8_t> key;
    };
    // The old key has recognisable values in each field, which tells a key left alone from one
    // cleared or partly overwritten.
    const QueryKey old{-5, -5, 0x5A5A5A5Au};
    // A short reply replaces the whole key: 8 bytes give 1 and 2, and the third field becomes 0
    // instead of keeping 0x5A5A5A5A. A reply of 16 bytes is refused with -1107 and the old key
    // stays.
    const Case cases[] = {
        {"12 bytes", ok(0, raw(fresh)), 0, raw(fresh)},
        {"8 bytes", ok(0, {1, 0, 0, 0, 2, 0, 0, 0}), 0, cat({u32le(1), u32le(2), u32le(0)})},
        {"no data", ok(-3070), -3070, raw(old)},
        {"longer than a key", ok(0, std::vector<uint8_t>(16, 3)), -1107, raw(old)},
    };
    for (const Case& c : cases) {
        peer.script(95, 0, c.reply);
        QueryKey k = old;
        EXPECT_EQ(TOV_RandomSubSetQuery(h, &kKey, values, 1, &k), c.result) << c.name;
        EXPECT_EQ(raw(k), c.key) << c.name;
    }
}

TEST_F(SqlPaging, TheExportRecordOnTheWire) {
    const int32_t size = 1036 + 40;  // room for 20 body characters, 40 narrow bytes
    Export e(size, u"名称一", u"name2", u"正文 body");
    // The four data bytes of the reply become the value in result, while the function returns the
    // server's code, here 0.
    peer.script(67, 1, ok(0, u32le(0xCAFEu)));
    int32_t result = -1;
    EXPECT_EQ(TOV_OutputRecToText(h, &result, e.get(), u"文本"), 0);
    EXPECT_EQ(result, 0xCAFE);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 67u);
    EXPECT_EQ(r.sub, 1u);
    const std::vector<uint8_t> text = cat({bytesOf(ansi(u"文本")), {0}});
    ASSERT_EQ(r.body.size(), static_cast<size_t>(size) + text.size());
    // On the wire the block keeps the caller's nSize, although narrow names move the body from
    // offset 1036 to 524. Whatever put does not fill must arrive as zero, which checks the
    // terminators and padding too.
    std::vector<uint8_t> block(static_cast<size_t>(size), 0);
    const auto put = [&](size_t at, const std::vector<uint8_t>& b) {
        std::copy(b.begin(), b.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, u32le(static_cast<uint32_t>(size)));
    put(4, bytesOf(ansi(u"名称一")));
    // Each narrow name takes 256 bytes, so the second starts at 4 + 256 = 260 and the first value
    // at 260 + 256 = 516.
    put(260, bytesOf("name2"));
    put(516, u32le(0x11223344u));
    put(520, u32le(0x55667788u));
    put(524, bytesOf(ansi(u"正文 body")));
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin(), r.body.begin() + size), block);
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + size, r.body.end()), text);

    // A body longer than the room is cut to it, terminator included, and no more of the
    // caller's structure than nSize bytes is read.
    const std::u16string longBody(20, u'长');  // 40 bytes in GBK: 19 characters fit 39 bytes
    Export cut(size, u"", u"", longBody);
    EXPECT_EQ(TOV_OutputRecToText(h, &result, cut.get(), nullptr), 0);
    const Request c = peer.lastRequest();
    ASSERT_EQ(c.body.size(), static_cast<size_t>(size) + 1);
    // 19 characters take 38 of the 40 bytes. The last two are zero, because a character is never
    // split to use the 39th byte.
    EXPECT_EQ(std::string(c.body.begin() + 524, c.body.begin() + 524 + 40),
              ansi(std::u16string(19, u'长')) + std::string(2, '\0'));
    EXPECT_EQ(c.body.back(), 0);  // the absent text goes as a lone terminator
}

TEST_F(SqlPaging, ArgumentErrorsSendNothing) {
    const QueryKey badKey{-1, 0, 0};
    const int32_t values[1] = {1};
    QueryKey newKey{};
    int32_t result = 0;
    // One byte past the fixed part is less than one UTF-16 unit, so the body has no space even for
    // a terminator.
    Export small(1037, u"", u"", u"");
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t code;
    };
    // The code for a bad argument depends on the function: a missing key gives -1, -6037 or -1100.
    // A null value list is refused even with a count of 0, whereas a valid pointer with a count of
    // 0 is a proper request.
    const Case cases[] = {
        {"max count, no key", [&] { return TOV_GetVQMaxRecordCount(h, nullptr); }, -1},
        {"expand, record -1", [&] { return TOV_VQExpandTo(h, &kKey, -1); }, -6037},
        {"expand, no key", [&] { return TOV_VQExpandTo(h, nullptr, 1); }, -6037},
        {"expand, a negative query", [&] { return TOV_VQExpandTo(h, &badKey, 1); }, -6037},
        {"subset, no key", [&] { return TOV_RandomSubSetQuery(h, nullptr, values, 1, &newKey); },
         -1100},
        {"subset, no values", [&] { return TOV_RandomSubSetQuery(h, &kKey, nullptr, 0, &newKey); },
         -1100},
        {"subset, a negative query",
         [&] { return TOV_RandomSubSetQuery(h, &badKey, values, 1, &newKey); }, -1100},
        {"subset, -1 values", [&] { return TOV_RandomSubSetQuery(h, &kKey, values, -1, &newKey); },
         -1100},
        {"subset, no room for the new key",
         [&] { return TOV_RandomSubSetQuery(h, &kKey, values, 1, nullptr); }, -1100},
        {"count by name, no key", [&] { return TOV_GetRecCountByDbName(h, nullptr, u"a"); }, -1},
        {"count by name, no name", [&] { return TOV_GetRecCountByDbName(h, &kKey, nullptr); }, -1},
        {"end page, no handle", [&] { return TOV_IsEndPage(h, nullptr); }, -1},
        {"refresh, no handle", [&] { return TOV_RefreshVQDataSet(h, nullptr); }, -1},
        {"record count, no handle", [&] { return TOV_GetVQRecordCount(h, nullptr); }, -1},
        {"export, no request", [&] { return TOV_OutputRecToText(h, &result, nullptr, u""); }, -1},
        {"export, no result", [&] { return TOV_OutputRecToText(h, nullptr, small.get(), u""); },
         -1},
        {"export, no room for the body's terminator",
         [&] { return TOV_OutputRecToText(h, &result, small.get(), u""); }, -1100},
    };
    for (const Case& c : cases) {
        // The count is taken anew for each case, so a request sent by one call is reported under
        // that case's name.
        const size_t before = peer.requestCount();
        EXPECT_EQ(c.call(), c.code) << c.name;
        EXPECT_EQ(peer.requestCount(), before) << c.name;
    }
}
