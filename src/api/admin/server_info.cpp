// The server's settings, its logged-in users, pause and resume, dictionaries, and the engine
// and replication configuration.
#include <algorithm>
#include <vector>

#include "api/admin/admin_layouts.h"
#include "api/road/layout.h"
#include "api/road/records.h"
#include "quirn/tov_admin.h"

namespace quirn::api {
namespace {

// What a successful read writes into SystemInfoEx.size.
constexpr int32_t kSystemInfoExSize = sizeof(SystemInfoEx);

// The room TOV_GetUserOnlineInfo accepts, in records.
constexpr int32_t kMaxOnlineUsers = 30000;
// Its reply is a server list; a count beyond the caller's room is reported, not cut.
constexpr RecordsShape kOnlineList{.countAt = kServerList.countAt,
                                   .recordsAt = kServerList.recordsAt,
                                   .slack = kServerList.slack,
                                   .overflow = RecordsShape::Overflow::kNeedCount,
                                   .maxRoom = kMaxOnlineUsers,
                                   .areaStride = sizeof(OnlineUser)};

// Reads one record into a reply area of its wire size and converts what arrived; after a
// failure the caller's record is left as it was.
int32_t readRecord(uint32_t hConn, Command cmd, const Layout& layout, void* pOut) {
    std::vector<uint8_t> area(layout.wireSize);
    // Holds the room before the call and the received length after it; only that many bytes are
    // converted.
    int32_t len = static_cast<int32_t>(layout.wireSize);
    const int32_t result = execute(hConn, cmd, {}, Reply{area.data(), &len});
    if (result >= 0) unpackRecord(layout, area.data(), static_cast<size_t>(len), pOut);
    return result;
}

// Reads with the layout that takes the 72 bytes from value1 to value17 in one piece.
// TOV_SetSystemInfo packs the same 368 wire bytes with another layout, so a change to the record
// has to be made in both.
int32_t readSettings(uint32_t hConn, SystemInfo* pInfo) {
    return readRecord(hConn, cmd::kGetSystemInfo, kSystemInfoRead, pInfo);
}

// One figure of the settings, written only when the read gave exactly 0.
int32_t readFigure(uint32_t hConn, int32_t* pnValue, int32_t SystemInfo::*figure) {
    if (pnValue == nullptr) return kNullArgument;
    // The read goes into a zeroed local record, so no stack leftovers can reach the caller as a
    // figure.
    SystemInfo info{};
    const int32_t result = readSettings(hConn, &info);
    // A positive result still fills info, since readRecord converts for any result from 0 up, but
    // *pnValue then stays as the caller left it.
    if (result == 0) *pnValue = info.*figure;
    return result;
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetSystemInfo(TOV_HCONN hConn, SystemInfo* pInfo) {
    // __func__ is taken outside the lambda, because inside it would name the lambda's call
    // operator instead of the exported function.
    return guarded(__func__, [&]() -> int32_t {
        if (pInfo == nullptr) return kNullArgument;
        return readSettings(hConn, pInfo);
    });
}

TOV_API int32_t TOV_SetSystemInfo(TOV_HCONN hConn, const SystemInfo* pInfo) {
    return guarded(__func__, [&]() -> int32_t {
        if (pInfo == nullptr) return kNullArgument;
        // This layout goes member by member, so wire bytes 69 to 71, between byte1 at 68 and
        // logDays at 72, are not taken from the caller's padding.
        const WireRecord<kSystemInfoWrite> info(pInfo);
        return execute(hConn, cmd::kSetSystemInfo, {info.block()});
    });
}

TOV_API int32_t TOV_GetSystemInfoEx(TOV_HCONN hConn, SystemInfoEx* pInfoEx, void* /*pIgnored*/) {
    return guarded(__func__, [&]() -> int32_t {
        if (pInfoEx == nullptr) return kNullArgument;
        const int32_t result = readRecord(hConn, cmd::kGetSystemInfoEx, kSystemInfoEx, pInfoEx);
        // The wire layout has no member for the size word, so it is set here after the read,
        // whatever it held on entry. It gives the caller form, 2408 bytes, not the 1764 on the
        // wire.
        if (result >= 0) pInfoEx->size = kSystemInfoExSize;
        return result;
    });
}

TOV_API int32_t TOV_GetLogDays(TOV_HCONN hConn) {
    return guarded(__func__, [&]() -> int32_t {
        SystemInfo info{};
        const int32_t result = readSettings(hConn, &info);
        // The days share the return value with the status: any result other than 0, a positive one
        // included, is returned in their place.
        return result != 0 ? result : info.logDays;
    });
}

TOV_API int32_t TOV_GetTableCount(TOV_HCONN hConn, int32_t* pnValue) {
    // Fetches the whole settings record for one figure, so a table count and a view count from two
    // calls may belong to different moments.
    return guarded(__func__, [&] { return readFigure(hConn, pnValue, &SystemInfo::tableCount); });
}

TOV_API int32_t TOV_GetViewCount(TOV_HCONN hConn, int32_t* pnValue) {
    return guarded(__func__, [&] { return readFigure(hConn, pnValue, &SystemInfo::viewCount); });
}

TOV_API int32_t TOV_GetUserOnlineInfo(TOV_HCONN hConn, OnlineUser* pUsers, int32_t* pnCount) {
    return guarded(__func__, [&]() -> int32_t {
        // The count is in records, not bytes: room for 10 users means a caller array of 2440 bytes
        // (10 x 244), while their records take 1320 bytes (10 x 132) on the wire.
        return recordsReply(hConn, cmd::kGetUserOnlineInfo, {}, {kOnlineUser, pUsers, pnCount},
                            kOnlineList);
    });
}

TOV_API int32_t TOV_KickOutUser(TOV_HCONN hConn, int32_t nValue) {
    return guarded(__func__, [&] {
        const U32 value(nValue);
        return execute(hConn, cmd::kKickOutUser, {value.block()});
    });
}

TOV_API int32_t TOV_Pause(TOV_HCONN hConn) {
    return guarded(__func__, [&] { return execute(hConn, cmd::kPause, {}); });
}

TOV_API int32_t TOV_Continue(TOV_HCONN hConn) {
    return guarded(__func__, [&] { return execute(hConn, cmd::kContinue, {}); });
}

TOV_API int32_t TOV_ReloadDict(TOV_HCONN hConn, const TOV_WCHAR* szName) {
    return guarded(__func__, [&] {
        const AnsiString name(szName);  // a null name is an empty block
        return execute(hConn, cmd::kReloadDict, {withoutTerminator(name)});
    });
}

TOV_API int32_t TOV_GetMoravelConfigParam(TOV_HCONN hConn, MoravelConfig* pConfig) {
    return guarded(__func__, [&]() -> int32_t {
        if (pConfig == nullptr) return kNullArgument;
        // The reply goes straight into the caller's array without a layout. The length stays
        // local, so the caller does not learn how much arrived.
        int32_t len = sizeof pConfig->bytes;
        return execute(hConn, cmd::kGetMoravelConfigParam, {}, Reply{pConfig->bytes, &len});
    });
}

TOV_API int32_t TOV_SetMoravelConfigParam(TOV_HCONN hConn, const MoravelConfig* pConfig) {
    return guarded(__func__, [&]() -> int32_t {
        if (pConfig == nullptr) return kNullArgument;
        // The full array is sent, so a caller changing a few bytes needs valid values in the rest,
        // such as those read by TOV_GetMoravelConfigParam.
        return execute(hConn, cmd::kSetMoravelConfigParam,
                       {bytes(pConfig->bytes, sizeof pConfig->bytes)});
    });
}

TOV_API int32_t TOV_GetRepliServerConfig(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&] {
        return textReply(hConn, cmd::kGetRepliServerConfig, pwText, pnBytes, {});
    });
}
