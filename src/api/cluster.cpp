// Cluster management: the centre node's white list of groups and tables, its machine nodes and
// its log.
#include <algorithm>
#include <memory>

#include "api/road/layout.h"
#include "quirn/tov_cluster.h"

namespace quirn::api {
namespace {

// Turns each exported cluster call into one server command: text arguments become AnsiString
// objects, their blocks go out under a command constant, and the outcome comes back as the return
// value. Calls without a text result use execute with no reply buffer, while those that return
// text pass the caller's buffer on to textReply. The log record query takes a longer path: it
// packs a fixed record through kLogQuery, then decodes an array of records through kLogRecord. The
// code here keeps no state between calls.
constexpr Member kLogQueryMembers[] = {
    text(offsetof(ClusterLogQuery, szText1), 0, 256),
    text(offsetof(ClusterLogQuery, szText2), 256, 16),
    text(offsetof(ClusterLogQuery, szText3), 272, 16),
    u32(offsetof(ClusterLogQuery, dwValue), 288),
};
// The texts take 256 + 16 + 16 bytes, which puts dwValue at 288, and its 4 bytes end at 292.
// Resizing a member means changing the wire offsets behind it and this size as well.
constexpr Layout kLogQuery{kLogQueryMembers, sizeof(ClusterLogQuery), 292};
static_assert(kLogQuery.fits());

constexpr Member kLogRecordMembers[] = {
    raw(offsetof(ClusterLogRecord, byHead), 0, 12),
    text(offsetof(ClusterLogRecord, szText), 12, 64),
};
// 12 raw bytes and 64 bytes of text make 76. This is also the stride from one record to the next
// in the reply, so a wrong size would shift every record after the first.
constexpr Layout kLogRecord{kLogRecordMembers, sizeof(ClusterLogRecord), 76};
static_assert(kLogRecord.fits());

// The log reply: 4 bytes the library does not read, the record count, then the records.
constexpr int32_t kLogCountOffset = 4;
constexpr int32_t kLogRecordsOffset = 8;
// Room the reply buffer keeps beyond the records themselves.
constexpr int32_t kLogReplySlack = 12;
// Also keeps the size computation small: 8095 * 76 + 12 = 615232 bytes, far inside int32_t.
constexpr int32_t kLogMaxRecords = 8095;

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_Cluster_AddTable(TOV_HCONN hConn, const TOV_WCHAR* szName1,
                                     const TOV_WCHAR* szName2) {
    // __func__ is evaluated here, outside the lambda, so guarded gets the name of the exported
    // function; inside the lambda it would name the call operator instead.
    return guarded(__func__, [&] {
        const AnsiString name1(szName1), name2(szName2);
        // The flag true goes with a part that another part follows; the last part goes without it.
        // The order of the parts is what tells the two names apart, so it must stay as it is.
        return execute(hConn, cmd::kClusterAddTable,
                       {withoutTerminator(name1, true), withoutTerminator(name2)});
    });
}

TOV_API int32_t TOV_Cluster_DeleteTable(TOV_HCONN hConn, const TOV_WCHAR* szName1,
                                        const TOV_WCHAR* szName2) {
    return guarded(__func__, [&] {
        const AnsiString name1(szName1), name2(szName2);
        return execute(hConn, cmd::kClusterDeleteTable,
                       {withoutTerminator(name1, true), withoutTerminator(name2)});
    });
}

TOV_API int32_t TOV_Cluster_DeleteGroup(TOV_HCONN hConn, const TOV_WCHAR* szGroup) {
    return guarded(__func__, [&] {
        const AnsiString group(szGroup);
        return execute(hConn, cmd::kClusterDeleteGroup, {withoutTerminator(group)});
    });
}

TOV_API int32_t TOV_Cluster_GetTableNodes(TOV_HCONN hConn, const TOV_WCHAR* szTable,
                                          TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&] {
        const AnsiString table(szTable);
        return textReply(hConn, cmd::kClusterGetTableNodes, pwText, pnBytes,
                         {withoutTerminator(table)});
    });
}

// The command takes no arguments, hence the empty part list.
TOV_API int32_t TOV_Cluster_GetAllNodes(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kClusterGetAllNodes, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_Cluster_GetGroups(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kClusterGetGroups, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_Cluster_GetGroupTables(TOV_HCONN hConn, const TOV_WCHAR* szGroup,
                                           TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&] {
        const AnsiString group(szGroup);
        return textReply(hConn, cmd::kClusterGetGroupTables, pwText, pnBytes,
                         {withoutTerminator(group)});
    });
}

TOV_API int32_t TOV_Cluster_RemoveNode(TOV_HCONN hConn, const TOV_WCHAR* szNode) {
    return guarded(__func__, [&] {
        const AnsiString node(szNode);
        return execute(hConn, cmd::kClusterRemoveNode, {withoutTerminator(node)});
    });
}

TOV_API int32_t TOV_Cluster_LogGetRemoteNodes(TOV_HCONN hConn, const TOV_WCHAR* szName,
                                              TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&] {
        const AnsiString name(szName);
        return textReply(hConn, cmd::kClusterLogGetRemoteNodes, pwText, pnBytes,
                         {withoutTerminator(name)});
    });
}

TOV_API int32_t TOV_Cluster_LogGetLocalNodes(TOV_HCONN hConn, const TOV_WCHAR* szName1,
                                             const TOV_WCHAR* szName2, int32_t nValue,
                                             TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&] {
        const AnsiString name1(szName1), name2(szName2);
        const U32 value(nValue);
        // Both names carry the flag here, since the number follows them as the last part.
        return textReply(
            hConn, cmd::kClusterLogGetLocalNodes, pwText, pnBytes,
            {withoutTerminator(name1, true), withoutTerminator(name2, true), value.block()});
    });
}

TOV_API int32_t TOV_Cluster_LogGetRecords(TOV_HCONN hConn, const ClusterLogQuery* pQuery,
                                          ClusterLogRecord* pRecords, int32_t* pnCount) {
    return guarded(__func__, [&]() -> int32_t {
        if (pnCount == nullptr) return kNullArgument;
        // *pnCount is input and output: room in records on entry, number of decoded records on
        // success. On a failure it keeps the caller's value.
        const int32_t capacity = *pnCount;
        // A null pRecords counts as having no room, so it yields kBufferTooSmall and not
        // kNullArgument. This test also comes before the one on pQuery, which decides the code
        // when both are wrong.
        if (capacity < 1 || capacity > kLogMaxRecords || pRecords == nullptr)
            return kBufferTooSmall;
        if (pQuery == nullptr) return kNullArgument;

        uint8_t query[kLogQuery.wireSize];
        packRecord(kLogQuery, pQuery, query);
        const U32 count(capacity);
        // One record needs 76 + 12 = 88 bytes. The records start at offset 8, so 4 bytes of the
        // slack remain beyond a full reply.
        const int32_t size = capacity * static_cast<int32_t>(kLogRecord.wireSize) + kLogReplySlack;
        std::unique_ptr<uint8_t[]> reply(new uint8_t[static_cast<size_t>(size)]);
        int32_t len = size;
        const int32_t result =
            execute(hConn, cmd::kClusterLogGetRecords,
                    {bytes(query, sizeof query, true), count.block()}, Reply{reply.get(), &len});
        // Any nonzero result, positive ones included, leaves before decoding, so pRecords stays
        // untouched.
        if (result != 0) return result;

        // Only records that arrived whole and that the caller has room for are decoded, and the
        // count says how many that is, whatever number the reply announces.
        int64_t n = 0;
        // The buffer is not initialised, so the count may be read only once the reply is known to
        // reach past it. A shorter reply leaves n at 0.
        if (len >= kLogRecordsOffset) {
            n = static_cast<int32_t>(wire::getU32le(reply.get() + kLogCountOffset));
            // Division drops a partial record at the end: with len 250, (250 - 8) / 76 gives 3.
            const int64_t arrived = (len - kLogRecordsOffset) / kLogRecord.wireSize;
            // The signed reading makes an announced 0xFFFFFFFF -1, which the lower bound turns
            // into 0.
            n = std::max<int64_t>(0, std::min<int64_t>({n, arrived, capacity}));
        }
        unpackRecords(kLogRecord, reply.get() + kLogRecordsOffset,
                      static_cast<size_t>(n) * kLogRecord.wireSize, pRecords,
                      static_cast<uint32_t>(n));
        *pnCount = static_cast<int32_t>(n);
        return result;
    });
}
