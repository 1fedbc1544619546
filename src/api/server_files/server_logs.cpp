// The server's log files, and the tables the current record of a record set comes from.
#include <algorithm>
#include <memory>

#include "api/road/layout.h"
#include "api/road/records.h"
#include "api/road/request.h"
#include "api/road/shared_layouts.h"
#include "quirn/tov_server_files.h"

namespace quirn::api {
namespace {

// The log-lines reply: 4 bytes we do not read, the server's count N, then the narrow text.
constexpr int32_t kLinesCountOffset = 4;
constexpr int32_t kLinesTextOffset = 8;
constexpr int32_t kLinesExtra = 12;  // the reply buffer holds the caller's room and 12 bytes

// One table name: 256 narrow bytes on the wire, 256 UTF-16 units for the caller.
constexpr int32_t kNameUnits = 256;
constexpr Member kTableNameMembers[] = {text(0, 0, kNameUnits)};
constexpr Layout kTableName{kTableNameMembers, kNameUnits * 2, kNameUnits};

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetServerLogList(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kGetServerLogList, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_GetServerLogLines(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnLength,
                                      uint32_t nValue4, uint32_t nValue5) {
    return guarded(__func__, [&]() -> int32_t {
        if (pnLength == nullptr) return kNullArgument;
        const int32_t room = *pnLength;  // UTF-16 units
        if (room < 0 || room > INT32_MAX - kLinesExtra) return kBadArgument;
        if (room == 0 || pwText == nullptr) return kBufferTooSmall;
        // The fifth argument first, the room in the middle, the fourth last.
        RequestBlock request;
        request.u32(nValue5).i32(room).u32(nValue4);
        const int32_t offered = room + kLinesExtra;
        std::unique_ptr<uint8_t[]> reply(
            std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(offered)));
        int32_t got = offered;
        const int32_t result =
            execute(hConn, cmd::kGetServerLogLines, {request.block()}, Reply{reply.get(), &got});
        if (result != 0) return result;
        got = std::clamp(got, 0, offered);
        // A count word the reply cut short reads as 0.
        const CountedText lines =
            countedText(reply.get(), got, kLinesCountOffset, kLinesTextOffset);
        *pnLength = lines.count;
        if (lines.count > 0) {
            // Room for N units, never more than the caller has; the text is cut to fit and
            // always terminated.
            getFixedText(codepage::kCodePageAnsi, reinterpret_cast<const uint8_t*>(lines.text),
                         lines.length, pwText, std::min(lines.count, room));
        }
        return result;
    });
}

TOV_API int32_t TOV_GetTableNameByRecord(TOV_HCONN hConn, TOV_WCHAR* pwNames, int32_t* pnCount,
                                         const RecordSetHandle* pHandle) {
    return guarded(__func__, [&]() -> int32_t {
        RecordsShape shape = kServerList;
        shape.overflow = RecordsShape::Overflow::kRefuse;
        const RecordList names{kTableName, pwNames, pnCount};
        if (const int32_t bad = checkRecordRoom(names, shape)) return bad;
        if (pHandle == nullptr) return kNullArgument;
        return recordsReply(hConn, cmd::kGetTableNameByRecord,
                            {bytes(pHandle, kRecordSetHandleSize)}, names, shape);
    });
}
