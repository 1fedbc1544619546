// The route table: one row for each command quirnd serves, with its handler, its family and the
// role it needs. The dispatcher finds a request's row and checks the role before the handler
// runs; rows are checked when the server is compiled.
#include "core/routes.h"

#include "commands/accounts.h"
#include "commands/views.h"

#include <algorithm>
#include <array>

#include "proto/results.h"

namespace quirnd {

using namespace quirn;

namespace {

namespace cmd = quirn::proto::cmd;

// clang-format off
constexpr Route kRouteTable[] = {
    {cmd::kAddGroupFlagSet, 0, &accounts::addGroup, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kAddGroupFlagClear, 0, &accounts::addGroup, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kDeleteGroup, 0, &accounts::deleteGroup, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kAddUserFlagSet, 0, &accounts::addUser, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kAddUserFlagClear, 0, &accounts::addUser, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kDeleteUser, 0, &accounts::deleteUser, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kAddUserToGroup, 0, &accounts::membership, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kDeleteUserFromGroup, 0, &accounts::membership, Family::kAccounts, Need::kAdmin, kNoRight},
    {cmd::kGetUser, 0, &accounts::getUsers, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kGetGroup, 0, &accounts::getGroups, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kGetGroupOfUser, 0, &accounts::nameList, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kGetUserOfGroup, 0, &accounts::nameList, Family::kAccounts, Need::kAnyone, kOk},
    {cmd::kIsValidCon, 0, member<&Service::sessionCheck>, Family::kSession, Need::kAnyone, kOk},
    {cmd::kRefreshCon, 0, member<&Service::sessionCheck>, Family::kSession, Need::kAnyone, kOk},
    {cmd::kCloseConn, 0, member<&Service::logout>, Family::kSession, Need::kAnyone, kOk},
    {cmd::kExecSql, 0xFFFF, member<&Service::execSql>, Family::kStatements, Need::kAnyone, kOk},  // 32:5 (TOV_ExecMgrSql) included
    {cmd::kExecSql2, 0xFFFF, member<&Service::execSqlText>, Family::kStatements, Need::kAnyone, kOk},
    {cmd::kCheckSql, 0, member<&Service::checkSql>, Family::kStatements, Need::kAnyone, kOk},
    {cmd::kCloseSql, 0, member<&Service::closeSets>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kCloseSql2, 0, member<&Service::closeSets>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kLockQuery, 1, member<&Service::lockSet>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kValidateQuery, 0, member<&Service::validateSet>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetColDataLen, 0, member<&Service::fieldLength>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetColDataEx, 0, member<&Service::fieldData>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetRecord, 0, member<&Service::bulkRead>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColData, 0, member<&Service::bulkRead>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColData2, 0, member<&Service::bulkRead>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColDataEx, 0, member<&Service::bulkRead>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColDataEx2, 0, member<&Service::bulkRead>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetBLob, 1, member<&Service::blobRead>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kSetBLob, 0, member<&Service::blobWrite>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAddRecord, 0, member<&Service::addRecords>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentStart, 0, member<&Service::appendRecords>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentTable, 0, member<&Service::appendRecords>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentEnd, 0, member<&Service::appendRecords>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kSetFields, 0, member<&Service::setFields>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kDeleteRows, 0, member<&Service::deleteRecords>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kRefreshVQDataSet, 0, member<&Service::paging>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetVQRecordCount, 0, member<&Service::paging>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kIsEndPage, 0, member<&Service::paging>, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kCreateTable, 0, member<&Service::createTable>, Family::kCatalog, Need::kManager, kNoCreateRight},
    {cmd::kCreateTable2, 0, member<&Service::createTable>, Family::kCatalog, Need::kManager, kNoCreateRight},
    {cmd::kGetTableInfoByName, 0, member<&Service::describeTable>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kDropTableByName, 0, member<&Service::dropTable>, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kClearTableByName, 0, member<&Service::clearTable>, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kTableRename, 0, member<&Service::renameTable>, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kOpenTable, 0, member<&Service::tableHandle>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kCloseTable, 0, member<&Service::tableHandle>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTableHandle, 0, member<&Service::tableHandle>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTableType, 0, member<&Service::tableHandle>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllTableName, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetCanBakTableName, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllTableType, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDatabaseCount, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDatabaseName, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllDatabaseName, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetSysDbList, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDBNameofTable, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesListInDB, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesListInDBEx, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kTablesListInDBHeaders, 0, member<&Service::listings>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesQueryInDB, 0, member<&Service::catalogQuery>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesFieldsList, 0, member<&Service::catalogQuery>, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kCommand, 0, member<&Service::command>, Family::kSession, Need::kAnyone, kOk},

    // routes of the family: rights
    {cmd::kGrantIP, 0, member<&Service::grantAddress>, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGetIP, 0, member<&Service::getAddress>, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDB, 0, member<&Service::getDatabases>, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGrantDBField, 0, member<&Service::grantItems>, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantDBRight, 0, member<&Service::grantItems>, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantAllDBField, 0, member<&Service::grantAll>, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantAllDBRight, 0, member<&Service::grantAll>, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGetDBField, 0, member<&Service::getFieldGrant>, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetDBRight, 0, member<&Service::getRight>, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDBRight, 0, member<&Service::getAllRights>, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDBField, 0, member<&Service::getAllFieldGrants>, Family::kRights, Need::kAnyone, kOk},
    {cmd::kValidateDBField, 0, member<&Service::validateField>, Family::kRights, Need::kAnyone, kOk},
    {cmd::kValidateDBRight, 0, member<&Service::validateRight>, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllViewName, 0, &views::listViews, Family::kViews, Need::kAnyone, kOk},
    {cmd::kCreateView, 0xFF, &views::createView, Family::kViews, Need::kManager, kNoCreateRight},
    {cmd::kGetViewInfo, 0, &views::describeViews, Family::kViews, Need::kAnyone, kOk},
    {cmd::kGetViewIndex, 0, &views::viewIndex, Family::kViews, Need::kAnyone, kOk},
    {cmd::kDeleteView, 0, &views::dropView, Family::kViews, Need::kManager, kNoManageRight},
    {cmd::kGetViewSQL, 0, &views::viewSql, Family::kViews, Need::kAnyone, kOk},

    // routes of the family: tables
    {cmd::kModiTableStru, 0, member<&Service::modifyTable>, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kModiTableStruEx, 0, member<&Service::modifyTable>, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kPackTable, 0, member<&Service::packTable>, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kImportTable, 0, member<&Service::importTable>, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kImportTable2, 0, member<&Service::importTable>, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kMoveTable, 0, member<&Service::moveTable>, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kCreateUnionTable, 0, member<&Service::createUnion>, Family::kTables, Need::kManager, kNoCreateRight},
    {cmd::kGetUnionTableInfo, 0, member<&Service::unionInfo>, Family::kTables, Need::kAnyone, kOk},

    // routes of the family: control
    {cmd::kGetSystemInfo, 0, member<&Service::systemInfo>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kGetSystemInfoEx, 0, member<&Service::systemInfo>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSetSystemInfo, 0, member<&Service::setSystemInfo>, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kGetUserOnlineInfo, 0, member<&Service::onlineUsers>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kKickOutUser, 0, member<&Service::kickOut>, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kPause, 0, member<&Service::pauseResume>, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kContinue, 0, member<&Service::pauseResume>, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kReloadDict, 0, member<&Service::reloadDict>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kGetMoravelConfigParam, 0, member<&Service::engineConfig>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSetMoravelConfigParam, 0, member<&Service::engineConfig>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kGetRepliServerConfig, 0, member<&Service::replicationConfig>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kClientCommand, 0, member<&Service::clientCommand>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSessionAccess, 0, member<&Service::sessionAccess>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kServerConn, 0, member<&Service::serverConn>, Family::kControl, Need::kAnyone, kOk},
    {cmd::kIndexTable, 0, member<&Service::indexTable>, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kOptimizeTable, 0, member<&Service::indexTable>, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kIndexTableByCol, 0, member<&Service::indexTable>, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kReIndexTable, 0, member<&Service::reindexTable>, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kBackupTable, 0, member<&Service::backupTable>, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kRestoreTable, 0, member<&Service::restoreTable>, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kBackup, 0, member<&Service::backupAll>, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kRestore, 0, member<&Service::restoreAll>, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kGetBakDateList, 0, member<&Service::backupList>, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kFileTransfer, 0, member<&Service::dataFile>, Family::kMaintenance, Need::kManager, kNoManageRight},

    // routes of the family: output
    {cmd::kMultiSql, 0, member<&Service::xmlMultiSql>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetFieldValueByXml, 0, member<&Service::xmlField>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRelevantWords, 0, member<&Service::relatedWords>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kPredictRelevantConcept, 0, member<&Service::relatedWords>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRecordRelevant, 0, member<&Service::recordRelevance>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetQuerySQL, 0, member<&Service::querySql>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kMarkKeyWordEx, 0, member<&Service::markKeywords>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kSearchTest, 0, member<&Service::searchTest>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSqlByCloseOldQuery, 0xFFFF, member<&Service::execSqlClosing>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSql3, 0xFFFF, member<&Service::execSqlWithin>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSql3Ex, 0xFFFF, member<&Service::execSqlWithin>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRowNativeId, 0, member<&Service::rowNativeId>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kRandomSubSetQuery, 0, member<&Service::randomSubset>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kVQExpandTo, 0, member<&Service::pagedCounts>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRecCountByDbName, 0, member<&Service::pagedCounts>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetVQMaxRecordCount, 0, member<&Service::pagedCounts>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kOutputRecToText, 0, member<&Service::exportRecords>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kBulkUpdate, 0, member<&Service::bulkUpdate>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kSetFieldMap, 0, member<&Service::fieldMap>, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetFieldMap, 0, member<&Service::fieldMap>, Family::kOutput, Need::kAnyone, kOk},

    // routes of the family: files
    {cmd::kGetServerDiskInfo, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerDirCount, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerDirList, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kCopyFiles, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kCopyDir, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kMakeDir, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kDeleteFiles, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kRemoveDir, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kFileRename, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kFileIsExist, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kWriteFile, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kReadFile, 0, member<&Service::serverFiles>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIWriteString, 0, member<&Service::iniEntry>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIWriteStruct, 0, member<&Service::iniEntry>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIReadString, 0, member<&Service::iniEntry>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIReadStruct, 0, member<&Service::iniEntry>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerLogList, 0, member<&Service::serverLogs>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerLogLines, 0, member<&Service::serverLogs>, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetTableNameByRecord, 0, member<&Service::tablesOfRecord>, Family::kFiles, Need::kAnyone, kOk},

    // routes of the family: events
    {cmd::kSetEvent, 0, member<&Service::setEvent>, Family::kEvents, Need::kWriter, kNoRight},
    {cmd::kQueryEvent, 0, member<&Service::queryEvent>, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kDeleteEvent, 0, member<&Service::deleteEvents>, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kGetEventPlan, 0, member<&Service::listEvents>, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kGetEventQueue, 0, member<&Service::listEvents>, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kClusterAddTable, 0, member<&Service::clusterWhiteList>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterDeleteTable, 0, member<&Service::clusterWhiteList>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterDeleteGroup, 0, member<&Service::clusterWhiteList>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetGroups, 0, member<&Service::clusterWhiteList>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetGroupTables, 0, member<&Service::clusterWhiteList>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetTableNodes, 0, member<&Service::clusterNodes>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetAllNodes, 0, member<&Service::clusterNodes>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterRemoveNode, 0, member<&Service::clusterNodes>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterLogGetRemoteNodes, 0, member<&Service::clusterLog>, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kClusterLogGetLocalNodes, 0, member<&Service::clusterLog>, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kClusterLogGetRecords, 0, member<&Service::clusterLog>, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kGetStorageSpaceName, 0, member<&Service::storageSpaces>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetStorageSpaceInfo, 0, member<&Service::storageSpaces>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetIndexSpaceName, 0, member<&Service::storageSpaces>, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetIndexSpaceCol, 0, member<&Service::storageSpaces>, Family::kCluster, Need::kAnyone, kOk},

    // routes of the family: words
    {cmd::kWordSegment, 0, member<&Service::wordSegment>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kNWordSegment, 0, member<&Service::wordSegment>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKECreateDict, 0, member<&Service::keCreateDict>, Family::kWords, Need::kManager, kNoCreateRight},
    {cmd::kKEGetDicts, 0, member<&Service::keGetDicts>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEGetRids, 0, member<&Service::keGetRids>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEGetKeyWords, 0, member<&Service::keGetKeyWords>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKELoadItem, 0, member<&Service::keLoadItem>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKESaveItem, 0, member<&Service::keSaveItem>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEDeleteItem, 0, member<&Service::keDeleteItem>, Family::kWords, Need::kWriter, kNoDeleteRight},
    {cmd::kTMDataSegment, 0, member<&Service::tmSegment>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kTMLoadDict, 0, member<&Service::tmLoadDict>, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kTMUnLoadDict, 0, member<&Service::tmUnloadDict>, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kTMGetDictHandle, 0, member<&Service::tmGetDictHandle>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kTMDeleteDictHandle, 0, member<&Service::tmUnloadDict>, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kCreateSortSysDict, 0, member<&Service::sortHead>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kGetAllSortSysDictName, 0, member<&Service::sortNames>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kAddSortSysDictItem, 0, member<&Service::sortItems>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kAddSortSysDictItemByTables, 0, member<&Service::sortItemsFromTable>, Family::kWords, Need::kWriter, kNoAddRight},
    {cmd::kDeleteSortSysDictItem, 0, member<&Service::sortItems>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kUpdateSortSysDict, 0, member<&Service::sortUpdate>, Family::kWords, Need::kManager, kNoManageRight},
    {cmd::kImportSortSysDict, 0, member<&Service::sortImport>, Family::kWords, Need::kManager, kNoCreateRight},
    {cmd::kGetSortSysDictHead, 0, member<&Service::sortGetHead>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kSetSortSysDictHead, 0, member<&Service::sortHead>, Family::kWords, Need::kAnyone, kOk},
    {cmd::kDropSortSysDict, 0, member<&Service::sortDrop>, Family::kWords, Need::kManager, kNoManageRight},

    // routes of the family: remote
    {cmd::kConnectTable, 0, member<&Service::connectTable>, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kTableReConHost, 0, member<&Service::reconnectTable>, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kGetTableHostIP, 0, member<&Service::tableHostIP>, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kGetTableHitCount, 0, member<&Service::tableHitCount>, Family::kRemote, Need::kAnyone, kOk},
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
