// The record-list decoder and the request-block builder every family shares: a count from the
// reply is bounded by what arrived and by the caller's room; a block never grows a field
// outside what was appended.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/road/records.h"
#include "api/road/request.h"

namespace {

using namespace quirn;
using namespace quirn::api;

// A record whose size in the reply differs from its size in memory: 6 packed bytes against 8 with
// the usual tail padding. Stepping through one side by the other's size would misplace the second
// record.
struct Pair {
    uint32_t a;
    uint16_t b;
};
constexpr Member kPairMembers[] = {QUIRN_U32(Pair, a, 0), QUIRN_U16(Pair, b, 4)};
constexpr Layout kPair{kPairMembers, sizeof(Pair), 6};

// The stated count and the number of records present are separate, so a reply can claim more or
// less than it holds: list(1000, 2) is 8 + 2 * 6 = 20 bytes long.
std::vector<uint8_t> list(int32_t count, int records) {
    wire::Writer w;
    w.u32(0xDEADBEEFu);  // the word the server lists lead with
    w.i32(count);
    for (int i = 0; i < records; ++i) {
        w.u32(static_cast<uint32_t>(100 + i));
        w.u16(static_cast<uint16_t>(i));
    }
    return w.bytes();
}

TEST(RecordsRoad, TakesNoMoreThanCountedArrivedOrRoom) {
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        int32_t got;  // bytes the transport says arrived (-1: all of the reply)
        int32_t room;
        int32_t taken;
    };
    // In the cut case 8 + 6 * 2 + 5 = 25 of 26 bytes arrive, so the third record lacks one byte
    // and two are taken. The negative length is -9 because -1 already stands for the whole reply.
    const Case cases[] = {
        {"as counted", list(3, 3), -1, 5, 3},
        {"count above what arrived", list(1000, 2), -1, 5, 2},
        {"count above the room", list(4, 4), -1, 2, 2},
        {"a huge count", list(INT32_MAX, 1), -1, 5, 1},
        {"a negative count", list(-7, 3), -1, 5, 0},
        {"a record cut short", list(3, 3), 8 + 6 * 2 + 5, 5, 2},
        {"no count word", list(3, 3), 6, 5, 0},
        {"nothing arrived", list(3, 3), 0, 5, 0},
        {"a negative length", list(3, 3), -9, 5, 0},
    };
    for (const Case& c : cases) {
        Pair out[6];
        std::memset(out, 0xA5, sizeof out);
        const int32_t got = c.got == -1 ? static_cast<int32_t>(c.reply.size()) : c.got;
        EXPECT_EQ(takeRecords(kPair, c.reply.data(), got, kServerList, c.room, out), c.taken)
            << c.what;
        for (int i = 0; i < c.taken; ++i) {
            EXPECT_EQ(out[i].a, static_cast<uint32_t>(100 + i)) << c.what;
            EXPECT_EQ(out[i].b, i) << c.what;
        }
        // The fill must survive from the first untaken record onward; padding inside a taken
        // record is not examined.
        const auto* rest = reinterpret_cast<const uint8_t*>(out + c.taken);
        for (size_t i = 0; i < sizeof(Pair) * static_cast<size_t>(6 - c.taken); ++i)
            ASSERT_EQ(rest[i], 0xA5) << c.what;
    }
}

TEST(RecordsRoad, RoomChecksBeforeAnythingIsSent) {
    Pair out[2];
    struct Case {
        int32_t room;
        void* list;
        int32_t maxRoom;
        int32_t result;
    };
    const Case cases[] = {
        {2, out, INT32_MAX, 0},
        {0, out, INT32_MAX, -1107},
        {-1, out, INT32_MAX, -1100},
        {INT32_MIN, out, INT32_MAX, -1100},
        {3, out, 2, -1107},
        {2, nullptr, INT32_MAX, -1107},
        {INT32_MAX, out, INT32_MAX, -1100},  // no 32-bit length holds its area
    };
    for (const Case& c : cases) {
        int32_t room = c.room;
        // A copy, so that only the greatest room varies between the cases.
        RecordsShape shape = kServerList;
        shape.maxRoom = c.maxRoom;
        EXPECT_EQ(checkRecordRoom({kPair, c.list, &room}, shape), c.result) << c.room;
        // The caller's room keeps its value whether the check passes or fails.
        EXPECT_EQ(room, c.room);
    }
    // A missing room pointer has its own result, -1, while a missing list gives -1107.
    EXPECT_EQ(checkRecordRoom({kPair, out, nullptr}, kServerList), -1);
}

TEST(RecordsRoad, CountedTextEndsWithWhatArrived) {
    const uint8_t reply[] = {0, 0, 0, 0, 5, 0, 0, 0, 'a', 'b', 'c', 0, 'x'};
    struct Case {
        int32_t got;
        int32_t count;
        std::string text;
    };
    // The count word ends at byte 8, so 7 bytes give no count. With 10 bytes the count is still 5
    // as sent, though only a and b arrived; with 13 the text stops at its zero, before the x.
    const Case cases[] = {
        {13, 5, "abc"}, {10, 5, "ab"}, {8, 5, ""}, {7, 0, ""}, {0, 0, ""}, {-3, 0, ""},
    };
    for (const Case& c : cases) {
        const CountedText t = countedText(reply, c.got, 4, 8);
        EXPECT_EQ(t.count, c.count) << c.got;
        EXPECT_EQ(std::string(t.text, static_cast<size_t>(t.length)), c.text) << c.got;
    }
}

TEST(RequestBlock, AppendsAndPatchesOnlyWhatWasWritten) {
    RequestBlock b;
    b.u32(7).u16(0x0102).u8(9).field(u"abcdef", 4).zeros(2);
    EXPECT_TRUE(b.patchU32(0, 0x11223344u));
    // Offset 10 needs bytes 10 to 13, and the block ends with byte 12.
    EXPECT_FALSE(b.patchU32(b.size() - 3, 1));  // would reach past the end
    EXPECT_FALSE(b.patchU32(b.size() + 1, 1));
    const Block block = b.block();
    ASSERT_EQ(block.len, 13);
    const auto* p = static_cast<const uint8_t*>(block.data);
    const std::vector<uint8_t> bytes(p, p + block.len);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 9, 'a', 'b', 'c', 0,
                                           0, 0}));  // the text cut to stay terminated
    // The two refused patches leave no error behind in the block.
    EXPECT_EQ(b.check(), 0);
}

}  // namespace
