/*
 * Turns a reply holding a count and fixed-size wire records into the caller's array. recordsReply
 * drives the sequence: the room is checked before anything is sent, the command runs into a
 * temporary area sized for that room, and the shape's overflow rule is applied before takeRecords
 * unpacks. inspectRecords measures both the announced and the arrived count, so neither is trusted
 * alone. countedText reads count-and-text replies separately, under the same length bounds.
 */
#include "api/road/records.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace quirn::api {

ReplyRecords inspectRecords(const uint8_t* reply, int32_t got, uint32_t wireSize,
                            const RecordsShape& shape) {
    ReplyRecords r;
    const int64_t bytes = std::max(got, 0);
    // Division drops a record cut short at the end: 35 bytes with recordsAt 8 and wireSize 10 give
    // 27 / 10 = 2.
    if (bytes > shape.recordsAt && wireSize > 0) r.arrived = (bytes - shape.recordsAt) / wireSize;
    if (shape.countAt == RecordsShape::kCountFromLength) {
        r.announced = r.arrived;
    } else if (shape.countAt >= 0 && bytes >= static_cast<int64_t>(shape.countAt) + 4) {
        // Read as signed, so a count word with its top bit set becomes negative; takeRecords later
        // raises it to 0.
        r.announced = static_cast<int32_t>(wire::getU32le(reply + shape.countAt));
    }
    return r;
}

int32_t recordsArea(uint32_t wireSize, int32_t room, const RecordsShape& shape) {
    const uint32_t stride = shape.areaStride != 0 ? shape.areaStride : wireSize;
    // Summed in 64 bits so that a large room cannot wrap into a small area.
    const int64_t area =
        static_cast<int64_t>(shape.recordsAt) + static_cast<int64_t>(room) * stride + shape.slack;
    return area > INT32_MAX ? -1 : static_cast<int32_t>(area);
}

int32_t checkRecordRoom(const RecordList& out, const RecordsShape& shape) {
    if (out.pnCount == nullptr) return kNullArgument;
    const int32_t room = *out.pnCount;
    if (room < 0) return kBadArgument;
    if (room == 0 || room > shape.maxRoom || out.list == nullptr) return kBufferTooSmall;
    // Ruling out -1 here lets recordsReply cast the area to an allocation size without testing it
    // again.
    if (recordsArea(out.layout.wireSize, room, shape) < 0) return kBadArgument;
    return 0;
}

int32_t takeRecords(const Layout& layout, const uint8_t* reply, int32_t got,
                    const RecordsShape& shape, int64_t room, void* list) {
    const ReplyRecords r = inspectRecords(reply, got, layout.wireSize, shape);
    // Announced 5, arrived 3 and room 4 give 3.
    const int64_t n = std::max<int64_t>(0, std::min({r.announced, r.arrived, room}));
    unpackRecords(layout, reply + shape.recordsAt, static_cast<size_t>(n) * layout.wireSize, list,
                  static_cast<uint32_t>(n));
    return static_cast<int32_t>(n);
}

int32_t recordsReply(uint32_t hConn, Command cmd, std::initializer_list<Block> blocks,
                     const RecordList& out, const RecordsShape& shape) {
    if (const int32_t bad = checkRecordRoom(out, shape)) return bad;
    const int32_t room = *out.pnCount;
    const int32_t offered = recordsArea(out.layout.wireSize, room, shape);
    // Left unfilled, since decoding reads nothing at or beyond got.
    std::unique_ptr<uint8_t[]> reply(
        std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(offered)));
    int32_t got = offered;
    const int32_t result = execute(hConn, cmd, blocks, Reply{reply.get(), &got});
    if (result != 0) return result;
    // A reported length above the area would otherwise count records beyond the allocation as
    // arrived.
    got = std::clamp(got, 0, offered);
    const ReplyRecords r = inspectRecords(reply.get(), got, out.layout.wireSize, shape);
    switch (shape.overflow) {
        case RecordsShape::Overflow::kTake:
            break;
        case RecordsShape::Overflow::kNeedCount:
            if (r.announced > room) {
                *out.pnCount = static_cast<int32_t>(r.announced);
                return kBufferTooSmall;
            }
            break;
        case RecordsShape::Overflow::kRefuse:
            // Announced 3 with 2 arrived is refused here, where kTake would deliver the 2.
            if (r.announced < 1 || r.announced > room || r.announced > r.arrived)
                return kUnknownError;
            break;
    }
    *out.pnCount = takeRecords(out.layout, reply.get(), got, shape, room, out.list);
    return result;
}

// The text points into reply, so the reply must outlive the result.
CountedText countedText(const uint8_t* reply, int32_t got, int32_t countAt, int32_t textAt) {
    CountedText t;
    const int64_t bytes = std::max(got, 0);
    if (bytes >= static_cast<int64_t>(countAt) + 4)
        t.count = static_cast<int32_t>(wire::getU32le(reply + countAt));
    if (bytes > textAt) {
        t.text = reinterpret_cast<const char*>(reply + textAt);
        const size_t avail = static_cast<size_t>(bytes - textAt);
        const void* nul = std::memchr(t.text, 0, avail);
        // Without a terminator the length is all that arrived, so readers must go by length.
        t.length = static_cast<int32_t>(nul != nullptr ? static_cast<const char*>(nul) - t.text
                                                       : static_cast<ptrdiff_t>(avail));
    }
    return t;
}

}  // namespace quirn::api
