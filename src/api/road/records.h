// The record-list convention beside the text reply: a reply that carries a count and records
// in their wire form is decoded into the caller's array by one piece of code, so a count the
// server sends is always bounded by what arrived and by the caller's room.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "api/road/layout.h"
#include "api/road/road.h"

namespace quirn::api {

// Where a reply's list sits and what the exporting family does with a count it cannot take.
struct RecordsShape {
    // The count word's offset in the reply; kCountFromLength when the reply holds records only
    // and their number is its length in whole records.
    static constexpr int32_t kCountFromLength = -1;

    enum class Overflow : uint8_t {
        kTake,       // decode what arrived and fits; the caller's count says how many
        kNeedCount,  // -1107 with the server's count in the caller's count, nothing written
        kRefuse,     // a count outside 1 to the room, or beyond what arrived, is the unknown error
    };

    int32_t countAt = kCountFromLength;
    int32_t recordsAt = 0;
    int32_t slack = 0;  // reply bytes offered beyond recordsAt and the room's records
    Overflow overflow = Overflow::kTake;
    int32_t maxRoom = INT32_MAX;  // a larger room is refused with -1107 (a limit of the command)
    uint32_t areaStride = 0;      // reply bytes offered per record of room; 0: the wire size
};

// The list replies of the server-file, server-log and event commands: four bytes we do not
// read, the server's count, then the records; the area offered holds the room and 12 bytes more.
inline constexpr RecordsShape kServerList{.countAt = 4, .recordsAt = 8, .slack = 4};

// The caller's side: its array, read as records of the layout's caller form, and its in/out
// count of records.
struct RecordList {
    const Layout& layout;
    void* list;
    int32_t* pnCount;
};

// What a reply of got bytes holds: the count it announces (the whole records it holds when the
// shape has no count word; 0 when the count word did not arrive whole) and the whole records
// that arrived.
struct ReplyRecords {
    int64_t announced = 0;
    int64_t arrived = 0;
};
ReplyRecords inspectRecords(const uint8_t* reply, int32_t got, uint32_t wireSize,
                            const RecordsShape& shape);

// The room checks, before anything is sent: -1 for a null count, -1100 for a negative room or
// one whose reply area no 32-bit length holds, -1107 for a room of 0, above the shape's maximum,
// or a null array; else 0.
int32_t checkRecordRoom(const RecordList& out, const RecordsShape& shape);

// The reply area recordsReply offers for a room of records (checked by checkRecordRoom).
int32_t recordsArea(uint32_t wireSize, int32_t room, const RecordsShape& shape);

// Decodes the records of a reply of got bytes into the caller's array: no more than announced,
// arrived and room; returns how many were written.
int32_t takeRecords(const Layout& layout, const uint8_t* reply, int32_t got,
                    const RecordsShape& shape, int64_t room, void* list);

// Runs the command into a reply area of recordsAt + room records + slack bytes and decodes the
// list: never more records than the server counted, the reply holds and the caller has room
// for, with the caller's count set to the records written. Only a result of 0 is decoded; any
// other result leaves the array and the count as they were.
int32_t recordsReply(uint32_t hConn, Command cmd, std::initializer_list<Block> blocks,
                     const RecordList& out, const RecordsShape& shape);

// A reply of a count word and a narrow text behind it (the word segmentation, the log lines):
// the count (0 when its word did not arrive whole) and the text up to its terminator or to the
// end of what arrived, never beyond got bytes.
struct CountedText {
    int32_t count = 0;
    const char* text = "";
    int32_t length = 0;
};
CountedText countedText(const uint8_t* reply, int32_t got, int32_t countAt, int32_t textAt);

}  // namespace quirn::api
