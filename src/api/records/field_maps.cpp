// Field maps: named lists of 32-byte entries that the server keeps. The entries are the
// caller's and the server's; they travel unchanged both ways.
#include <cstring>
#include <memory>

#include "api/road/request.h"
#include "api/road/road.h"
#include "quirn/tov_records.h"

namespace quirn::api {
namespace {

constexpr int32_t kMapNameField = 64;  // bytes, the terminator included
constexpr int32_t kEntrySize = sizeof(FieldMapEntry);
// Entries a request or reply can hold within a 32-bit message length.
constexpr int64_t kMaxEntries = (INT32_MAX - 128) / kEntrySize;

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_SetFieldMap(TOV_HCONN hConn, const TOV_WCHAR* szMapName, uint32_t nCount,
                                const FieldMapEntry* pEntries) {
    return guarded(__func__, [&]() -> int32_t {
        if (szMapName == nullptr || pEntries == nullptr) return kNullArgument;
        if (nCount > kMaxEntries) return kBadArgument;
        RequestBlock block;
        block.field(szMapName, kMapNameField).u32(nCount);
        block.raw(pEntries, static_cast<size_t>(nCount) * kEntrySize);
        return execute(hConn, cmd::kSetFieldMap, {block.block()});
    });
}

TOV_API int32_t TOV_GetFieldMap(TOV_HCONN hConn, const TOV_WCHAR* szMapName, int32_t* pnCount,
                                FieldMapEntry* pEntries) {
    return guarded(__func__, [&]() -> int32_t {
        if (szMapName == nullptr || pnCount == nullptr || pEntries == nullptr) return kNullArgument;
        const int32_t capacity = *pnCount;
        // A negative capacity is refused as a missing array is; one beyond what a map holds
        // could not be asked for.
        if (capacity < 0) return kNullArgument;
        if (capacity > kMaxEntries) return kBadArgument;
        const AnsiString name(szMapName);
        const U32 room(capacity);

        // Whatever no reply fills reads as zero: entries beyond the map's, and the count after
        // a failure.
        const int32_t size = 4 + capacity * kEntrySize;
        std::unique_ptr<uint8_t[]> reply(std::make_unique<uint8_t[]>(static_cast<size_t>(size)));
        int32_t L = size;
        const int32_t result = execute(
            hConn, cmd::kGetFieldMap, {room.block(), withTerminator(name)}, Reply{reply.get(), &L});
        if (isTransportFailure(result)) std::memset(reply.get(), 0, static_cast<size_t>(size));
        std::memcpy(pEntries, reply.get() + 4, static_cast<size_t>(capacity) * kEntrySize);
        *pnCount = static_cast<int32_t>(wire::getU32le(reply.get()));
        return result;
    });
}
