// Field maps: named lists of 32-byte entries stored on and read back from the server.
#include <gtest/gtest.h>

#include "common/records_support.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Byte j of entry i is seed + i * 32 + j modulo 256, so values run on from one entry to the next
// and a shifted or swapped entry shows. entries(2, 9) holds 9 to 72, and entries(1, 9) equals its
// first half, so a shorter expectation can use the same seed.
std::vector<FieldMapEntry> entries(size_t n, uint8_t seed) {
    std::vector<FieldMapEntry> v(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < 32; ++j) v[i].abData[j] = static_cast<uint8_t>(seed + i * 32 + j);
    return v;
}

using FieldMaps = Connected;

TEST_F(FieldMaps, SetSendsTheNameFieldTheCountAndTheEntries) {
    const auto three = entries(3, 1);
    peer.script(16395, 0, ok(-3000));
    EXPECT_EQ(TOV_SetFieldMap(h, u"映射", 3, three.data()), -3000);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 16395u);
    // The name takes a fixed 64 bytes, the count 4 and the entries 96, which gives the 164 checked
    // below.
    EXPECT_EQ(r.body, cat({field(ansi(u"映射"), 64), u32le(3), raw(three.data(), 96)}));
    EXPECT_EQ(r.body.size(), 164u);

    // A count of zero is still sent, as 68 bytes, but the entries pointer must not be null even
    // then, as the -1 further down shows.
    EXPECT_EQ(TOV_SetFieldMap(h, u"m", 0, three.data()), -3000);
    EXPECT_EQ(peer.lastRequest().body, cat({field("m", 64), u32le(0)}));
    // A name too long for its field is cut to 63 bytes.
    EXPECT_EQ(TOV_SetFieldMap(h, std::u16string(70, u'n').c_str(), 0, three.data()), -3000);
    EXPECT_EQ(peer.lastRequest().body, cat({field(std::string(63, 'n'), 64), u32le(0)}));

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_SetFieldMap(h, nullptr, 3, three.data()), -1);
    EXPECT_EQ(TOV_SetFieldMap(h, u"m", 0, nullptr), -1);
    // Only three entries exist behind the pointer, so this count has to be refused before the
    // entries are read.
    EXPECT_EQ(TOV_SetFieldMap(h, u"m", 0xFFFFFFFFu, three.data()), -1100);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(FieldMaps, GetCopiesWhatTheCapacityHoldsAndTheServersCount) {
    struct Case {
        int32_t capacity;
        Response reply;
        int32_t result;
        int32_t count;
        size_t filled;  // entries that carry reply bytes; the rest of the capacity is zero
    } cases[] = {
        {5, ok(0, cat({u32le(2), raw(entries(2, 9).data(), 64)})), 0, 2, 2},
        // More entries in the map than room: the larger count, the first entries.
        {2, ok(0, cat({u32le(4), raw(entries(2, 9).data(), 64)})), 0, 4, 2},
        // A count that claims more than arrived.
        {3, ok(0, cat({u32le(50), raw(entries(1, 9).data(), 32)})), 0, 50, 1},
        {0, ok(0, u32le(7)), 0, 7, 0},
        {3, ok(-3000), -3000, 0, 0},
        // A reply larger than the buffer: the executor's -1107, and none of it placed.
        {1, ok(0, cat({u32le(2), raw(entries(2, 9).data(), 64)})), -1107, 0, 0},
    };
    for (const Case& c : cases) {
        peer.script(16396, 0, c.reply);
        // The buffer is exactly as large as the capacity claims. Both patterns are nonzero, so a
        // zero found in it afterwards was written by the call.
        Guarded<uint8_t> out(static_cast<size_t>(c.capacity) * 32, 0xEE, 0xA5);
        int32_t n = c.capacity;
        EXPECT_EQ(TOV_GetFieldMap(h, u"图", &n, reinterpret_cast<FieldMapEntry*>(out.data())),
                  c.result);
        EXPECT_EQ(n, c.count) << c.capacity;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 16396u);
        // Unlike the set request, this one starts with the capacity and sends the name at its own
        // length plus a zero byte, not in a 64-byte field.
        EXPECT_EQ(r.body,
                  cat({u32le(static_cast<uint32_t>(c.capacity)), bytesOf(ansi(u"图")), {0}}));
        const auto want = entries(c.filled, 9);
        for (size_t i = 0; i < out.size(); ++i) {
            // With capacity 5 and two entries in the reply, bytes 0 to 63 come from the reply and
            // bytes 64 to 159 must be zero.
            const uint8_t expected =
                i < c.filled * 32 ? reinterpret_cast<const uint8_t*>(want.data())[i] : 0;
            ASSERT_EQ(out[i], expected) << c.capacity << " at " << i;
        }
        EXPECT_TRUE(out.guardsIntact());
    }
}

TEST_F(FieldMaps, GetAfterAFailureHoldsZeros) {
    Guarded<uint8_t> out(64, 0xEE, 0xA5);
    int32_t n = 2;
    EXPECT_EQ(TOV_GetFieldMap(0x7FFFFFF0u, u"m", &n, reinterpret_cast<FieldMapEntry*>(out.data())),
              -6031);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(out.untouched(0));

    Response closing = ok(0, cat({u32le(2), raw(entries(2, 9).data(), 64)}));
    closing.fault = Fault::kCloseMidPage;
    peer.script(16396, 0, closing);
    // The failed call above left n at 0, so the capacity has to be set again before the next call.
    n = 2;
    EXPECT_EQ(TOV_GetFieldMap(h, u"m", &n, reinterpret_cast<FieldMapEntry*>(out.data())), -1201);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(out.untouched(0));
    EXPECT_TRUE(out.guardsIntact());
}

TEST_F(FieldMaps, GetArgumentErrorsSendNothing) {
    const size_t before = peer.requestCount();
    FieldMapEntry e[1];
    int32_t n = 1, negative = -1, huge = INT32_MAX;
    EXPECT_EQ(TOV_GetFieldMap(h, nullptr, &n, e), -1);
    EXPECT_EQ(TOV_GetFieldMap(h, u"m", nullptr, e), -1);
    EXPECT_EQ(TOV_GetFieldMap(h, u"m", &n, nullptr), -1);
    EXPECT_EQ(TOV_GetFieldMap(h, u"m", &negative, e), -1);
    // A refused negative capacity stays as the caller set it, whereas the failures in the previous
    // test reset the count to 0.
    EXPECT_EQ(negative, -1);
    EXPECT_EQ(TOV_GetFieldMap(h, u"m", &huge, e), -1100);
    EXPECT_EQ(peer.requestCount(), before);
}

}  // namespace
