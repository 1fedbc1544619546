// The list replies of the server-file, server-log and event commands: four bytes we do not
// read, the server's record count N, then N wire records. One helper checks the caller's list
// and count, offers a reply buffer for exactly that many records and decodes what came back.
#pragma once

#include <algorithm>
#include <memory>

#include "api/road/layout.h"

namespace quirn::api {

class ListReply {
  public:
    // Where the count word sits and where the records start.
    static constexpr int32_t kCountOffset = 4;
    static constexpr int32_t kRecordsOffset = 8;
    // The reply buffer holds the records and 12 bytes more.
    static constexpr int32_t kExtra = 12;

    // What to do with a count N that the caller cannot take in full.
    enum class Count {
        kClamp,          // decode what arrived and fits, and report how many that was
        kOneToCapacity,  // anything but 1 <= N <= room, all of it arrived, is the unknown error
    };

    ListReply(const Layout& layout, void* list, int32_t* pnCount, int32_t maxRoom = INT32_MAX)
        : layout_(layout), list_(list), pnCount_(pnCount), maxRoom_(maxRoom) {}

    // 0 when the call may go out; -1 for a null count, -1107 for a room outside 1 to maxRoom or
    // a null list, -1100 for a room whose reply buffer would not fit a 32-bit length.
    int32_t check() const {
        if (pnCount_ == nullptr) return kNullArgument;
        const int32_t room = *pnCount_;
        if (room < 1 || room > maxRoom_ || list_ == nullptr) return kBufferTooSmall;
        if (room > (INT32_MAX - kExtra) / static_cast<int32_t>(layout_.wireSize))
            return kBadArgument;
        return 0;
    }

    // The caller's room in records; valid after check() passed.
    int32_t room() const { return *pnCount_; }

    // Runs the command into a buffer of room × record size + 12 bytes. Only a result of exactly
    // 0 is decoded; any other result leaves the caller's list and count untouched.
    int32_t run(uint32_t hConn, Command cmd, std::initializer_list<Block> blocks,
                Count rule = Count::kClamp) const {
        const int32_t room = *pnCount_;
        const int32_t offered = room * static_cast<int32_t>(layout_.wireSize) + kExtra;
        std::unique_ptr<uint8_t[]> reply(new uint8_t[static_cast<size_t>(offered)]);
        int32_t got = offered;
        const int32_t result = execute(hConn, cmd, blocks, Reply{reply.get(), &got});
        if (result != 0) return result;
        got = std::clamp(got, 0, offered);
        // A count word the reply cut short reads as no records.
        const int32_t n = got >= kRecordsOffset
                              ? static_cast<int32_t>(wire::getU32le(reply.get() + kCountOffset))
                              : 0;
        const int32_t arrived =
            got >= kRecordsOffset ? (got - kRecordsOffset) / static_cast<int32_t>(layout_.wireSize)
                                  : 0;
        if (rule == Count::kOneToCapacity && (n < 1 || n > room || n > arrived))
            return kUnknownError;
        // Never more records than the server named, the reply holds and the caller has room for.
        const int32_t take = std::max(0, std::min({n, arrived, room}));
        unpackRecords(layout_, reply.get() + kRecordsOffset,
                      static_cast<size_t>(take) * layout_.wireSize, list_,
                      static_cast<uint32_t>(take));
        *pnCount_ = take;
        return result;
    }

  private:
    const Layout& layout_;
    void* list_;
    int32_t* pnCount_;
    int32_t maxRoom_;
};

}  // namespace quirn::api
