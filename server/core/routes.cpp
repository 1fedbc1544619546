// The route table: one row for each command quirnd serves, with its handler, its family and the
// role it needs. The dispatcher finds a request's row and checks the role before the handler
// runs; rows are checked when the server is compiled.
#include "core/routes.h"

#include <algorithm>
#include <array>

#include "proto/results.h"

namespace quirnd {

using namespace quirn;

namespace {

namespace cmd = quirn::proto::cmd;

// clang-format off
constexpr Route kRouteTable[] = {
    {cmd::kAddGroupFlagSet, 0, &Service::addGroup, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kAddGroupFlagClear, 0, &Service::addGroup, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kDeleteGroup, 0, &Service::deleteGroup, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kAddUserFlagSet, 0, &Service::addUser, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kAddUserFlagClear, 0, &Service::addUser, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kDeleteUser, 0, &Service::deleteUser, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kAddUserToGroup, 0, &Service::membership, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kDeleteUserFromGroup, 0, &Service::membership, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kGetUser, 0, &Service::getUsers, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kGetGroup, 0, &Service::getGroups, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kGetGroupOfUser, 0, &Service::nameList, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kGetUserOfGroup, 0, &Service::nameList, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kIsValidCon, 0, &Service::sessionCheck, Family::kSession, Need::kAnyone, kOk},
    {cmd::kRefreshCon, 0, &Service::sessionCheck, Family::kSession, Need::kAnyone, kOk},
    {cmd::kCloseConn, 0, &Service::logout, Family::kSession, Need::kAnyone, kOk},
    {cmd::kExecSql, 0xFFFF, &Service::execSql, Family::kStatements, Need::kAnyone, kOk},  // 32:5 (TOV_ExecMgrSql) included
    {cmd::kExecSql2, 0xFFFF, &Service::execSqlText, Family::kStatements, Need::kAnyone, kOk},
    {cmd::kCheckSql, 0, &Service::checkSql, Family::kStatements, Need::kAnyone, kOk},
    {cmd::kCloseSql, 0, &Service::closeSets, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kCloseSql2, 0, &Service::closeSets, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kLockQuery, 1, &Service::lockSet, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kValidateQuery, 0, &Service::validateSet, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetColDataLen, 0, &Service::fieldLength, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetColDataEx, 0, &Service::fieldData, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetRecord, 0, &Service::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColData, 0, &Service::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColData2, 0, &Service::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColDataEx, 0, &Service::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColDataEx2, 0, &Service::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetBLob, 1, &Service::blobRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kSetBLob, 0, &Service::blobWrite, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAddRecord, 0, &Service::addRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentStart, 0, &Service::appendRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentTable, 0, &Service::appendRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentEnd, 0, &Service::appendRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kSetFields, 0, &Service::setFields, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kDeleteRows, 0, &Service::deleteRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kRefreshVQDataSet, 0, &Service::paging, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetVQRecordCount, 0, &Service::paging, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kIsEndPage, 0, &Service::paging, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kCreateTable, 0, &Service::createTable, Family::kCatalog, Need::kManager, kNoCreateRight},
    {cmd::kCreateTable2, 0, &Service::createTable, Family::kCatalog, Need::kManager, kNoCreateRight},
    {cmd::kGetTableInfoByName, 0, &Service::describeTable, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kDropTableByName, 0, &Service::dropTable, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kClearTableByName, 0, &Service::clearTable, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kTableRename, 0, &Service::renameTable, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kOpenTable, 0, &Service::tableHandle, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kCloseTable, 0, &Service::tableHandle, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTableHandle, 0, &Service::tableHandle, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTableType, 0, &Service::tableHandle, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllTableName, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetCanBakTableName, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllTableType, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDatabaseCount, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDatabaseName, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllDatabaseName, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetSysDbList, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDBNameofTable, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesListInDB, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesListInDBEx, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kTablesListInDBHeaders, 0, &Service::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesQueryInDB, 0, &Service::catalogQuery, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesFieldsList, 0, &Service::catalogQuery, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kCommand, 0, &Service::command, Family::kSession, Need::kAnyone, kOk},

    // routes of the family: rights
    {cmd::kGrantIP, 0, &Service::grantAddress, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGetIP, 0, &Service::getAddress, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDB, 0, &Service::getDatabases, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGrantDBField, 0, &Service::grantItems, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantDBRight, 0, &Service::grantItems, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantAllDBField, 0, &Service::grantAll, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantAllDBRight, 0, &Service::grantAll, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGetDBField, 0, &Service::getFieldGrant, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetDBRight, 0, &Service::getRight, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDBRight, 0, &Service::getAllRights, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDBField, 0, &Service::getAllFieldGrants, Family::kRights, Need::kAnyone, kOk},
    {cmd::kValidateDBField, 0, &Service::validateField, Family::kRights, Need::kAnyone, kOk},
    {cmd::kValidateDBRight, 0, &Service::validateRight, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllViewName, 0, &Service::listViews, Family::kViews, Need::kAnyone, kOk},
    {cmd::kCreateView, 0xFF, &Service::createView, Family::kViews, Need::kManager, kNoCreateRight},
    {cmd::kGetViewInfo, 0, &Service::describeViews, Family::kViews, Need::kAnyone, kOk},
    {cmd::kGetViewIndex, 0, &Service::viewIndex, Family::kViews, Need::kAnyone, kOk},
    {cmd::kDeleteView, 0, &Service::dropView, Family::kViews, Need::kManager, kNoManageRight},
    {cmd::kGetViewSQL, 0, &Service::viewSql, Family::kViews, Need::kAnyone, kOk},

    // routes of the family: tables
    {cmd::kModiTableStru, 0, &Service::modifyTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kModiTableStruEx, 0, &Service::modifyTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kPackTable, 0, &Service::packTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kImportTable, 0, &Service::importTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kImportTable2, 0, &Service::importTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kMoveTable, 0, &Service::moveTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kCreateUnionTable, 0, &Service::createUnion, Family::kTables, Need::kManager, kNoCreateRight},
    {cmd::kGetUnionTableInfo, 0, &Service::unionInfo, Family::kTables, Need::kAnyone, kOk},

    // routes of the family: control
    {cmd::kGetSystemInfo, 0, &Service::systemInfo, Family::kControl, Need::kAnyone, kOk},
    {cmd::kGetSystemInfoEx, 0, &Service::systemInfo, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSetSystemInfo, 0, &Service::setSystemInfo, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kGetUserOnlineInfo, 0, &Service::onlineUsers, Family::kControl, Need::kAnyone, kOk},
    {cmd::kKickOutUser, 0, &Service::kickOut, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kPause, 0, &Service::pauseResume, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kContinue, 0, &Service::pauseResume, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kReloadDict, 0, &Service::reloadDict, Family::kControl, Need::kAnyone, kOk},
    {cmd::kGetMoravelConfigParam, 0, &Service::engineConfig, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSetMoravelConfigParam, 0, &Service::engineConfig, Family::kControl, Need::kAnyone, kOk},
    {cmd::kGetRepliServerConfig, 0, &Service::replicationConfig, Family::kControl, Need::kAnyone, kOk},
    {cmd::kClientCommand, 0, &Service::clientCommand, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSessionAccess, 0, &Service::sessionAccess, Family::kControl, Need::kAnyone, kOk},
    {cmd::kServerConn, 0, &Service::serverConn, Family::kControl, Need::kAnyone, kOk},
    {cmd::kIndexTable, 0, &Service::indexTable, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kOptimizeTable, 0, &Service::indexTable, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kIndexTableByCol, 0, &Service::indexTable, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kReIndexTable, 0, &Service::reindexTable, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kBackupTable, 0, &Service::backupTable, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kRestoreTable, 0, &Service::restoreTable, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kBackup, 0, &Service::backupAll, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kRestore, 0, &Service::restoreAll, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kGetBakDateList, 0, &Service::backupList, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kFileTransfer, 0, &Service::dataFile, Family::kMaintenance, Need::kManager, kNoManageRight},

    // routes of the family: output
    {cmd::kMultiSql, 0, &Service::xmlMultiSql, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetFieldValueByXml, 0, &Service::xmlField, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRelevantWords, 0, &Service::relatedWords, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kPredictRelevantConcept, 0, &Service::relatedWords, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRecordRelevant, 0, &Service::recordRelevance, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetQuerySQL, 0, &Service::querySql, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kMarkKeyWordEx, 0, &Service::markKeywords, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kSearchTest, 0, &Service::searchTest, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSqlByCloseOldQuery, 0xFFFF, &Service::execSqlClosing, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSql3, 0xFFFF, &Service::execSqlWithin, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSql3Ex, 0xFFFF, &Service::execSqlWithin, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRowNativeId, 0, &Service::rowNativeId, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kRandomSubSetQuery, 0, &Service::randomSubset, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kVQExpandTo, 0, &Service::pagedCounts, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRecCountByDbName, 0, &Service::pagedCounts, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetVQMaxRecordCount, 0, &Service::pagedCounts, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kOutputRecToText, 0, &Service::exportRecords, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kBulkUpdate, 0, &Service::bulkUpdate, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kSetFieldMap, 0, &Service::fieldMap, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetFieldMap, 0, &Service::fieldMap, Family::kOutput, Need::kAnyone, kOk},

    // routes of the family: files
    {cmd::kGetServerDiskInfo, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerDirCount, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerDirList, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kCopyFiles, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kCopyDir, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kMakeDir, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kDeleteFiles, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kRemoveDir, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kFileRename, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kFileIsExist, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kWriteFile, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kReadFile, 0, &Service::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIWriteString, 0, &Service::iniEntry, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIWriteStruct, 0, &Service::iniEntry, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIReadString, 0, &Service::iniEntry, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIReadStruct, 0, &Service::iniEntry, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerLogList, 0, &Service::serverLogs, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerLogLines, 0, &Service::serverLogs, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetTableNameByRecord, 0, &Service::tablesOfRecord, Family::kFiles, Need::kAnyone, kOk},

    // routes of the family: events
    {cmd::kSetEvent, 0, &Service::setEvent, Family::kEvents, Need::kWriter, kNoRight},
    {cmd::kQueryEvent, 0, &Service::queryEvent, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kDeleteEvent, 0, &Service::deleteEvents, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kGetEventPlan, 0, &Service::listEvents, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kGetEventQueue, 0, &Service::listEvents, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kClusterAddTable, 0, &Service::clusterWhiteList, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterDeleteTable, 0, &Service::clusterWhiteList, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterDeleteGroup, 0, &Service::clusterWhiteList, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetGroups, 0, &Service::clusterWhiteList, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetGroupTables, 0, &Service::clusterWhiteList, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetTableNodes, 0, &Service::clusterNodes, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetAllNodes, 0, &Service::clusterNodes, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterRemoveNode, 0, &Service::clusterNodes, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterLogGetRemoteNodes, 0, &Service::clusterLog, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kClusterLogGetLocalNodes, 0, &Service::clusterLog, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kClusterLogGetRecords, 0, &Service::clusterLog, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kGetStorageSpaceName, 0, &Service::storageSpaces, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetStorageSpaceInfo, 0, &Service::storageSpaces, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetIndexSpaceName, 0, &Service::storageSpaces, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetIndexSpaceCol, 0, &Service::storageSpaces, Family::kCluster, Need::kAnyone, kOk},

    // routes of the family: words
    {cmd::kWordSegment, 0, &Service::wordSegment, Family::kWords, Need::kAnyone, kOk},
    {cmd::kNWordSegment, 0, &Service::wordSegment, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKECreateDict, 0, &Service::keCreateDict, Family::kWords, Need::kManager, kNoCreateRight},
    {cmd::kKEGetDicts, 0, &Service::keGetDicts, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEGetRids, 0, &Service::keGetRids, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEGetKeyWords, 0, &Service::keGetKeyWords, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKELoadItem, 0, &Service::keLoadItem, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKESaveItem, 0, &Service::keSaveItem, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEDeleteItem, 0, &Service::keDeleteItem, Family::kWords, Need::kWriter, kNoDeleteRight},
    {cmd::kTMDataSegment, 0, &Service::tmSegment, Family::kWords, Need::kAnyone, kOk},
    {cmd::kTMLoadDict, 0, &Service::tmLoadDict, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kTMUnLoadDict, 0, &Service::tmUnloadDict, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kTMGetDictHandle, 0, &Service::tmGetDictHandle, Family::kWords, Need::kAnyone, kOk},
    {cmd::kTMDeleteDictHandle, 0, &Service::tmUnloadDict, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kCreateSortSysDict, 0, &Service::sortHead, Family::kWords, Need::kAnyone, kOk},
    {cmd::kGetAllSortSysDictName, 0, &Service::sortNames, Family::kWords, Need::kAnyone, kOk},
    {cmd::kAddSortSysDictItem, 0, &Service::sortItems, Family::kWords, Need::kAnyone, kOk},
    {cmd::kAddSortSysDictItemByTables, 0, &Service::sortItemsFromTable, Family::kWords, Need::kWriter, kNoAddRight},
    {cmd::kDeleteSortSysDictItem, 0, &Service::sortItems, Family::kWords, Need::kAnyone, kOk},
    {cmd::kUpdateSortSysDict, 0, &Service::sortUpdate, Family::kWords, Need::kManager, kNoManageRight},
    {cmd::kImportSortSysDict, 0, &Service::sortImport, Family::kWords, Need::kManager, kNoCreateRight},
    {cmd::kGetSortSysDictHead, 0, &Service::sortGetHead, Family::kWords, Need::kAnyone, kOk},
    {cmd::kSetSortSysDictHead, 0, &Service::sortHead, Family::kWords, Need::kAnyone, kOk},
    {cmd::kDropSortSysDict, 0, &Service::sortDrop, Family::kWords, Need::kManager, kNoManageRight},

    // routes of the family: remote
    {cmd::kConnectTable, 0, &Service::connectTable, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kTableReConHost, 0, &Service::reconnectTable, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kGetTableHostIP, 0, &Service::tableHostIP, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kGetTableHitCount, 0, &Service::tableHitCount, Family::kRemote, Need::kAnyone, kOk},
};
// clang-format on
constexpr size_t kRouteCount = sizeof kRouteTable / sizeof kRouteTable[0];

constexpr uint32_t key(uint32_t main, uint32_t sub) {
    return (main & 0xFFFFu) << 16 | (sub & 0xFFFFu);
}

// No command is routed twice, and a command for some roles only says what the others get.
constexpr bool routedOnce() {
    for (size_t i = 0; i < kRouteCount; ++i)
        for (size_t j = i + 1; j < kRouteCount; ++j)
            if (key(kRouteTable[i].row.main, kRouteTable[i].row.sub) ==
                key(kRouteTable[j].row.main, kRouteTable[j].row.sub))
                return false;
    return true;
}
static_assert(routedOnce(), "a command of commands.def is routed twice");

constexpr bool refusalsNamed() {
    for (const Route& r : kRouteTable)
        if ((r.need == Need::kAnyone) != (r.refused == kOk) || r.refused > 0) return false;
    return true;
}
static_assert(refusalsNamed(), "a route for some roles only names no code for the others");

// The rows by main command, sorted once at compile time.
constexpr std::array<const Route*, kRouteCount> sortedRoutes() {
    std::array<const Route*, kRouteCount> rows{};
    for (size_t i = 0; i < kRouteCount; ++i) rows[i] = &kRouteTable[i];
    std::sort(rows.begin(), rows.end(), [](const Route* a, const Route* b) {
        return key(a->row.main, a->row.sub) < key(b->row.main, b->row.sub);
    });
    return rows;
}
constexpr std::array<const Route*, kRouteCount> kSorted = sortedRoutes();

}  // namespace

std::span<const FamilyRow> Service::families() {
    // The grants' tables come first: the families after them keep grants with what they make.
    static constexpr FamilyRow kFamilies[] = {
        {Family::kRights, &Service::openRights, nullptr},
        {Family::kTables, &Service::openTables, nullptr},
        {Family::kControl, &Service::openControl, nullptr},
        {Family::kOutput, &Service::openOutput, nullptr},
        {Family::kFiles, &Service::openFiles, &Service::closeFiles},
        {Family::kEvents, &Service::openEvents, &Service::closeEvents},
        {Family::kWords, &Service::openDictionaries, nullptr},
        {Family::kRemote, &Service::openRemote, &Service::closeRemote},
    };
    return kFamilies;
}

bool meets(int role, Need need) {
    switch (need) {
        case Need::kAnyone:
            return true;
        case Need::kWriter:
            return mayWrite(role);
        case Need::kManager:
            return mayManageTables(role);
        case Need::kAdmin:
            return isAdmin(role);
    }
    return false;
}

const Route* findRoute(uint16_t main, uint16_t sub) {
    // The rows of one main command stand together; a row takes the sub-commands that differ
    // from its own only in its option bits.
    auto it = std::lower_bound(
        kSorted.begin(), kSorted.end(), key(main, 0),
        [](const Route* r, uint32_t k) { return key(r->row.main, r->row.sub) < k; });
    for (; it != kSorted.end() && (*it)->row.main == main; ++it)
        if ((sub & ~(*it)->subFlags) == (*it)->row.sub) return *it;
    return nullptr;
}

std::span<const Route> routes() {
    return kRouteTable;
}

}  // namespace quirnd
