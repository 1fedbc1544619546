// Cluster management: the centre node's white list of groups and tables, its machine nodes and
// its log.
#include <algorithm>
#include <memory>

#include "api/cluster/cluster_layouts.h"
#include "api/road/layout.h"
#include "api/road/records.h"
#include "quirn/tov_cluster.h"

namespace quirn::api {
namespace {

// The log reply is a server list; the server sends at most this many records.
constexpr RecordsShape kLogList{.countAt = kServerList.countAt,
                                .recordsAt = kServerList.recordsAt,
                                .slack = kServerList.slack,
                                .maxRoom = 8095};

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_Cluster_AddTable(TOV_HCONN hConn, const TOV_WCHAR* szName1,
                                     const TOV_WCHAR* szName2) {
    // The name handed to guarded is taken outside the lambda, where __func__ still means the
    // exported function.
    return guarded(__func__, [&] {
        const AnsiString name1(szName1), name2(szName2);
        // Two parts, in this order: the first name is flagged true because another part follows,
        // the last is not.
        return execute(hConn, cmd::kClusterAddTable,
                       {withoutTerminator(name1, true), withoutTerminator(name2)});
    });
}

TOV_API int32_t TOV_Cluster_DeleteTable(TOV_HCONN hConn, const TOV_WCHAR* szName1,
                                        const TOV_WCHAR* szName2) {
    return guarded(__func__, [&] {
        const AnsiString name1(szName1), name2(szName2);
        // Sends the same parts as TOV_Cluster_AddTable, so only the command constant separates
        // adding from deleting.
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

// Nothing but the command itself is sent, as the empty part list shows.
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
        // The number is the last part, so here both names are flagged as having a successor.
        return textReply(
            hConn, cmd::kClusterLogGetLocalNodes, pwText, pnBytes,
            {withoutTerminator(name1, true), withoutTerminator(name2, true), value.block()});
    });
}

TOV_API int32_t TOV_Cluster_LogGetRecords(TOV_HCONN hConn, const ClusterLogQuery* pQuery,
                                          ClusterLogRecord* pRecords, int32_t* pnCount) {
    return guarded(__func__, [&]() -> int32_t {
        // Bundles the record layout with the caller's array and count, so that the room check and
        // the reply decoding work on the same three values.
        const RecordList list{kLogRecord, pRecords, pnCount};
        // Must stay ahead of the line that reads *pnCount, which has no null test of its own. A
        // nonzero code is returned as it is, before any request is built, and takes precedence
        // over the code for a null pQuery.
        if (const int32_t bad = checkRecordRoom(list, kLogList)) return bad;
        if (pQuery == nullptr) return kNullArgument;
        // The layout is a template argument, so kLogQuery has to remain a compile-time constant.
        const WireRecord<kLogQuery> query(pQuery);
        // The caller's room, in records, is also sent to the server as the second part of the
        // request.
        const U32 count(*pnCount);
        return recordsReply(hConn, cmd::kClusterLogGetRecords, {query.block(true), count.block()},
                            list, kLogList);
    });
}
