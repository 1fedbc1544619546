// Storage and index spaces: their names and descriptions.
#include <algorithm>
#include <memory>

#include "api/cluster/cluster_layouts.h"
#include "api/road/layout.h"
#include "quirn/tov_cluster.h"

namespace quirn::api {
namespace {

// The text follows the fixed part on the wire.
constexpr uint32_t kStorageTextWireOffset = kStorageSpace.wireSize;
constexpr int32_t kFixedCallerBytes = offsetof(StorageSpaceInfo, szText);

// Bytes one wide unit can come from in any code page we read: a text that fits into u units
// never needs more than this many bytes per unit, so longer input need not be looked at.
constexpr int64_t kMaxBytesPerUnit = 4;

// Copies the members of a decoded fixed part into the caller's record, all but the two
// reserved bytes behind wValue, which the caller's record keeps.
void deliverFixedPart(const uint8_t* decoded, StorageSpaceInfo* pInfo) {
    auto* out = reinterpret_cast<uint8_t*>(pInfo);
    const size_t gap = offsetof(StorageSpaceInfo, byReserved);
    const size_t rest = offsetof(StorageSpaceInfo, dwValue);
    std::memcpy(out, decoded, gap);
    std::memcpy(out + rest, decoded + rest, kStorageSpace.callerSize - rest);
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetStorageSpaceName(TOV_HCONN hConn, const TOV_WCHAR* szText, TOV_WCHAR* pwText,
                                        int32_t* pnBytes, int32_t nValue) {
    return guarded(__func__, [&] {
        const AnsiString text(szText);
        const U32 value(nValue);
        return textReply(hConn, cmd::kGetStorageSpaceName, pwText, pnBytes,
                         {value.block(), withoutTerminator(text)});
    });
}

TOV_API int32_t TOV_GetStorageSpaceInfo(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                        const TOV_WCHAR* szText2, StorageSpaceInfo* pInfo,
                                        int32_t* pnLen) {
    return guarded(__func__, [&]() -> int32_t {
        if (pInfo == nullptr || pnLen == nullptr) return kNullArgument;
        if (*pnLen < 0) return kBadArgument;
        if (*pnLen == 0) return kBufferTooSmall;
        const int32_t room = *pnLen;
        const AnsiString text1(szText1), text2(szText2);
        std::unique_ptr<uint8_t[]> reply(
            std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(room)));
        const int32_t result = execute(hConn, cmd::kGetStorageSpaceInfo,
                                       {withoutTerminator(text1, true), withoutTerminator(text2)},
                                       Reply{reply.get(), pnLen});
        if (result < 0) return result;

        // On success *pnLen is the reply's length. A reply cut short yields what arrived: names
        // as far as they came, numbers that did not arrive whole as zero, and no text. The
        // caller's record holds the fixed part and a text of room units, terminator included,
        // whatever length the server states for the text.
        const size_t got = static_cast<size_t>(std::clamp(*pnLen, 0, room));
        alignas(StorageSpaceInfo) uint8_t fixed[kStorageSpace.callerSize];
        unpackRecord(kStorageSpace, reply.get(), got, fixed);
        int32_t units;
        std::memcpy(&units, fixed + offsetof(StorageSpaceInfo, nTextLen), sizeof units);
        // The length handed back: the fixed part and the server's text length.
        const int64_t total = static_cast<int64_t>(units) + kFixedCallerBytes;
        *pnLen = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
        if (room < kFixedCallerBytes) return kBufferTooSmall;  // not even the fixed part fits
        deliverFixedPart(fixed, pInfo);

        const int32_t roomUnits = (room - kFixedCallerBytes) / 2;
        if (units > 0 && roomUnits > 0) {
            int64_t avail = got > kStorageTextWireOffset
                                ? static_cast<int64_t>(got - kStorageTextWireOffset)
                                : 0;
            avail = std::min(avail, (static_cast<int64_t>(units) + 1) * kMaxBytesPerUnit);
            auto* textArea =
                reinterpret_cast<char16_t*>(reinterpret_cast<uint8_t*>(pInfo) + kFixedCallerBytes);
            getFixedText(codepage::kCodePageAnsi,
                         reply.get() + std::min(got, size_t{kStorageTextWireOffset}),
                         static_cast<int>(avail), textArea, std::min(units, roomUnits));
        }
        return result;
    });
}

TOV_API int32_t TOV_GetIndexSpaceName(TOV_HCONN hConn, const TOV_WCHAR* szText, TOV_WCHAR* pwText,
                                      int32_t* pnBytes) {
    return guarded(__func__, [&] {
        const AnsiString text(szText);
        return textReply(hConn, cmd::kGetIndexSpaceName, pwText, pnBytes,
                         {withoutTerminator(text)});
    });
}

TOV_API int32_t TOV_GetIndexSpaceCol(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                     const TOV_WCHAR* szText2, TOV_WCHAR* pwText,
                                     int32_t* pnBytes) {
    return guarded(__func__, [&] {
        const AnsiString text1(szText1), text2(szText2);
        return textReply(hConn, cmd::kGetIndexSpaceCol, pwText, pnBytes,
                         {withoutTerminator(text1, true), withoutTerminator(text2)});
    });
}
