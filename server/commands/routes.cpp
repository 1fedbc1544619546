// The route table: one row for each command quirnd serves, with its handler, its family and the
// role it needs. The dispatcher finds a request's row and checks the role before the handler
// runs; rows are checked when the server is compiled.
#include "core/routes.h"

#include "commands/handlers.h"

#include <algorithm>
#include <array>

#include "proto/results.h"

namespace quirnd {

using namespace quirn;

namespace {

namespace cmd = quirn::proto::cmd;

// What a weaker account is told when the server's files or its log are refused.
constexpr const char* kFilesForManagers =
    "changing the server's files needs a manager's or an administrator's account";
constexpr const char* kLogsForAdmins = "the server's log is for administrators";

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
    {cmd::kIsValidCon, 0, &session::sessionCheck, Family::kSession, Need::kAnyone, kOk},
    {cmd::kRefreshCon, 0, &session::sessionCheck, Family::kSession, Need::kAnyone, kOk},
    {cmd::kCloseConn, 0, &session::logout, Family::kSession, Need::kAnyone, kOk},
    {cmd::kExecSql, 0xFFFF, &statements::execSql, Family::kStatements, Need::kAnyone, kOk},  // 32:5 (TOV_ExecMgrSql) included
    {cmd::kExecSql2, 0xFFFF, &statements::execSqlText, Family::kStatements, Need::kAnyone, kOk},
    {cmd::kCheckSql, 0, &statements::checkSql, Family::kStatements, Need::kAnyone, kOk},
    {cmd::kCloseSql, 0, &records::closeSets, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kCloseSql2, 0, &records::closeSets, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kLockQuery, 1, &records::lockSet, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kValidateQuery, 0, &records::validateSet, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetColDataLen, 0, &records::fieldLength, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetColDataEx, 0, &records::fieldData, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetRecord, 0, &records::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColData, 0, &records::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColData2, 0, &records::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColDataEx, 0, &records::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kBulkGetColDataEx2, 0, &records::bulkRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetBLob, 1, &records::blobRead, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kSetBLob, 0, &records::blobWrite, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAddRecord, 0, &records::addRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentStart, 0, &records::appendRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentTable, 0, &records::appendRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kAppentEnd, 0, &records::appendRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kSetFields, 0, &records::setFields, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kDeleteRows, 0, &records::deleteRecords, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kRefreshVQDataSet, 0, &records::paging, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kGetVQRecordCount, 0, &records::paging, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kIsEndPage, 0, &records::paging, Family::kRecords, Need::kAnyone, kOk},
    {cmd::kCreateTable, 0, &catalog::createTable, Family::kCatalog, Need::kManager, kNoCreateRight},
    {cmd::kCreateTable2, 0, &catalog::createTable, Family::kCatalog, Need::kManager, kNoCreateRight},
    {cmd::kGetTableInfoByName, 0, &catalog::describeTable, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kDropTableByName, 0, &catalog::dropTable, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kClearTableByName, 0, &catalog::clearTable, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kTableRename, 0, &catalog::renameTable, Family::kCatalog, Need::kManager, kNoManageRight},
    {cmd::kOpenTable, 0, &catalog::tableHandle, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kCloseTable, 0, &catalog::tableHandle, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTableHandle, 0, &catalog::tableHandle, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTableType, 0, &catalog::tableHandle, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllTableName, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetCanBakTableName, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllTableType, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDatabaseCount, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDatabaseName, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetAllDatabaseName, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetSysDbList, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetDBNameofTable, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesListInDB, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesListInDBEx, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kTablesListInDBHeaders, 0, &catalog::listings, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesQueryInDB, 0, &catalog::catalogQuery, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kGetTablesFieldsList, 0, &catalog::catalogQuery, Family::kCatalog, Need::kAnyone, kOk},
    {cmd::kCommand, 0, &session::command, Family::kSession, Need::kAnyone, kOk},

    // routes of the family: rights
    {cmd::kGrantIP, 0, &grants::grantAddress, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGetIP, 0, &grants::getAddress, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDB, 0, &grants::getDatabases, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGrantDBField, 0, &grants::grantItems, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantDBRight, 0, &grants::grantItems, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantAllDBField, 0, &grants::grantAll, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGrantAllDBRight, 0, &grants::grantAll, Family::kRights, Need::kAdmin, kNoRight},
    {cmd::kGetDBField, 0, &grants::getFieldGrant, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetDBRight, 0, &grants::getRight, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDBRight, 0, &grants::getAllRights, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllDBField, 0, &grants::getAllFieldGrants, Family::kRights, Need::kAnyone, kOk},
    {cmd::kValidateDBField, 0, &grants::validateField, Family::kRights, Need::kAnyone, kOk},
    {cmd::kValidateDBRight, 0, &grants::validateRight, Family::kRights, Need::kAnyone, kOk},
    {cmd::kGetAllViewName, 0, &views::listViews, Family::kViews, Need::kAnyone, kOk},
    {cmd::kCreateView, 0xFF, &views::createView, Family::kViews, Need::kManager, kNoCreateRight},
    {cmd::kGetViewInfo, 0, &views::describeViews, Family::kViews, Need::kAnyone, kOk},
    {cmd::kGetViewIndex, 0, &views::viewIndex, Family::kViews, Need::kAnyone, kOk},
    {cmd::kDeleteView, 0, &views::dropView, Family::kViews, Need::kManager, kNoManageRight},
    {cmd::kGetViewSQL, 0, &views::viewSql, Family::kViews, Need::kAnyone, kOk},

    // routes of the family: tables
    {cmd::kModiTableStru, 0, &tables::modifyTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kModiTableStruEx, 0, &tables::modifyTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kPackTable, 0, &tables::packTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kImportTable, 0, &tables::importTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kImportTable2, 0, &tables::importTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kMoveTable, 0, &tables::moveTable, Family::kTables, Need::kManager, kNoManageRight},
    {cmd::kCreateUnionTable, 0, &tables::createUnion, Family::kTables, Need::kManager, kNoCreateRight},
    {cmd::kGetUnionTableInfo, 0, &tables::unionInfo, Family::kTables, Need::kAnyone, kOk},

    // routes of the family: control
    {cmd::kGetSystemInfo, 0, &control::systemInfo, Family::kControl, Need::kAnyone, kOk},
    {cmd::kGetSystemInfoEx, 0, &control::systemInfo, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSetSystemInfo, 0, &control::setSystemInfo, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kGetUserOnlineInfo, 0, &control::onlineUsers, Family::kControl, Need::kAnyone, kOk},
    {cmd::kKickOutUser, 0, &control::kickOut, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kPause, 0, &control::pauseResume, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kContinue, 0, &control::pauseResume, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kReloadDict, 0, &control::reloadDict, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kGetMoravelConfigParam, 0, &control::engineConfig, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSetMoravelConfigParam, 0, &control::engineConfig, Family::kControl, Need::kAdmin, kNoRight},
    {cmd::kGetRepliServerConfig, 0, &control::replicationConfig, Family::kControl, Need::kAnyone, kOk},
    {cmd::kClientCommand, 0, &control::clientCommand, Family::kControl, Need::kAnyone, kOk},
    {cmd::kSessionAccess, 0, &control::sessionAccess, Family::kControl, Need::kAnyone, kOk},
    {cmd::kServerConn, 0, &control::serverConn, Family::kControl, Need::kAnyone, kOk},
    {cmd::kIndexTable, 0, &maintenance::indexTable, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kOptimizeTable, 0, &maintenance::indexTable, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kIndexTableByCol, 0, &maintenance::indexTable, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kReIndexTable, 0, &maintenance::reindexTable, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kBackupTable, 0, &maintenance::backupTable, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kRestoreTable, 0, &maintenance::restoreTable, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kBackup, 0, &maintenance::backupAll, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kRestore, 0, &maintenance::restoreAll, Family::kMaintenance, Need::kAdmin, kNoRight},
    {cmd::kGetBakDateList, 0, &maintenance::backupList, Family::kMaintenance, Need::kManager, kNoManageRight},
    {cmd::kFileTransfer, 0, &maintenance::dataFile, Family::kMaintenance, Need::kManager, kNoManageRight},

    // routes of the family: output
    {cmd::kMultiSql, 0, &output::xmlMultiSql, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetFieldValueByXml, 0, &output::xmlField, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRelevantWords, 0, &output::relatedWords, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kPredictRelevantConcept, 0, &output::relatedWords, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRecordRelevant, 0, &output::recordRelevance, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetQuerySQL, 0, &output::querySql, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kMarkKeyWordEx, 0, &output::markKeywords, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kSearchTest, 0, &output::searchTest, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSqlByCloseOldQuery, 0xFFFF, &output::execSqlClosing, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSql3, 0xFFFF, &output::execSqlWithin, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kExecSql3Ex, 0xFFFF, &output::execSqlWithin, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRowNativeId, 0, &output::rowNativeId, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kRandomSubSetQuery, 0, &output::randomSubset, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kVQExpandTo, 0, &output::pagedCounts, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetRecCountByDbName, 0, &output::pagedCounts, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetVQMaxRecordCount, 0, &output::pagedCounts, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kOutputRecToText, 0, &output::exportRecords, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kBulkUpdate, 0, &output::bulkUpdate, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kSetFieldMap, 0, &output::fieldMap, Family::kOutput, Need::kAnyone, kOk},
    {cmd::kGetFieldMap, 0, &output::fieldMap, Family::kOutput, Need::kAnyone, kOk},

    // routes of the family: files
    {cmd::kGetServerDiskInfo, 0, &files::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerDirCount, 0, &files::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerDirList, 0, &files::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kCopyFiles, 0, &files::serverFiles, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kCopyDir, 0, &files::serverFiles, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kMakeDir, 0, &files::serverFiles, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kDeleteFiles, 0, &files::serverFiles, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kRemoveDir, 0, &files::serverFiles, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kFileRename, 0, &files::serverFiles, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kFileIsExist, 0, &files::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kWriteFile, 0, &files::serverFiles, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kReadFile, 0, &files::serverFiles, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIWriteString, 0, &files::iniEntry, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kINIWriteStruct, 0, &files::iniEntry, Family::kFiles, Need::kManager, kNoRight, kFilesForManagers},
    {cmd::kINIReadString, 0, &files::iniEntry, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kINIReadStruct, 0, &files::iniEntry, Family::kFiles, Need::kAnyone, kOk},
    {cmd::kGetServerLogList, 0, &files::serverLogs, Family::kFiles, Need::kAdmin, kNoRight, kLogsForAdmins},
    {cmd::kGetServerLogLines, 0, &files::serverLogs, Family::kFiles, Need::kAdmin, kNoRight, kLogsForAdmins},
    {cmd::kGetTableNameByRecord, 0, &files::tablesOfRecord, Family::kFiles, Need::kAnyone, kOk},

    // routes of the family: events
    {cmd::kSetEvent, 0, &events::setEvent, Family::kEvents, Need::kWriter, kNoRight},
    {cmd::kQueryEvent, 0, &events::queryEvent, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kDeleteEvent, 0, &events::deleteEvents, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kGetEventPlan, 0, &events::listEvents, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kGetEventQueue, 0, &events::listEvents, Family::kEvents, Need::kAnyone, kOk},
    {cmd::kClusterAddTable, 0, &cluster::clusterWhiteList, Family::kCluster, Need::kManager, kNoRight},
    {cmd::kClusterDeleteTable, 0, &cluster::clusterWhiteList, Family::kCluster, Need::kManager, kNoRight},
    {cmd::kClusterDeleteGroup, 0, &cluster::clusterWhiteList, Family::kCluster, Need::kManager, kNoRight},
    {cmd::kClusterGetGroups, 0, &cluster::clusterWhiteList, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetGroupTables, 0, &cluster::clusterWhiteList, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetTableNodes, 0, &cluster::clusterNodes, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterGetAllNodes, 0, &cluster::clusterNodes, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kClusterRemoveNode, 0, &cluster::clusterNodes, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kClusterLogGetRemoteNodes, 0, &cluster::clusterLog, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kClusterLogGetLocalNodes, 0, &cluster::clusterLog, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kClusterLogGetRecords, 0, &cluster::clusterLog, Family::kCluster, Need::kAdmin, kNoRight},
    {cmd::kGetStorageSpaceName, 0, &cluster::storageSpaces, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetStorageSpaceInfo, 0, &cluster::storageSpaces, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetIndexSpaceName, 0, &cluster::storageSpaces, Family::kCluster, Need::kAnyone, kOk},
    {cmd::kGetIndexSpaceCol, 0, &cluster::storageSpaces, Family::kCluster, Need::kAnyone, kOk},

    // routes of the family: words
    {cmd::kWordSegment, 0, &words::wordSegment, Family::kWords, Need::kAnyone, kOk},
    {cmd::kNWordSegment, 0, &words::wordSegment, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKECreateDict, 0, &words::keCreateDict, Family::kWords, Need::kManager, kNoCreateRight},
    {cmd::kKEGetDicts, 0, &words::keGetDicts, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEGetRids, 0, &words::keGetRids, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEGetKeyWords, 0, &words::keGetKeyWords, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKELoadItem, 0, &words::keLoadItem, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKESaveItem, 0, &words::keSaveItem, Family::kWords, Need::kAnyone, kOk},
    {cmd::kKEDeleteItem, 0, &words::keDeleteItem, Family::kWords, Need::kWriter, kNoDeleteRight},
    {cmd::kTMDataSegment, 0, &words::tmSegment, Family::kWords, Need::kAnyone, kOk},
    {cmd::kTMLoadDict, 0, &words::tmLoadDict, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kTMUnLoadDict, 0, &words::tmUnloadDict, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kTMGetDictHandle, 0, &words::tmGetDictHandle, Family::kWords, Need::kAnyone, kOk},
    {cmd::kTMDeleteDictHandle, 0, &words::tmUnloadDict, Family::kWords, Need::kWriter, kNoRight},
    {cmd::kCreateSortSysDict, 0, &words::sortHead, Family::kWords, Need::kManager, kNoCreateRight},
    {cmd::kGetAllSortSysDictName, 0, &words::sortNames, Family::kWords, Need::kAnyone, kOk},
    {cmd::kAddSortSysDictItem, 0, &words::sortItems, Family::kWords, Need::kWriter, kNoAddRight},
    {cmd::kAddSortSysDictItemByTables, 0, &words::sortItemsFromTable, Family::kWords, Need::kWriter, kNoAddRight},
    {cmd::kDeleteSortSysDictItem, 0, &words::sortItems, Family::kWords, Need::kWriter, kNoDeleteRight},
    {cmd::kUpdateSortSysDict, 0, &words::sortUpdate, Family::kWords, Need::kManager, kNoManageRight},
    {cmd::kImportSortSysDict, 0, &words::sortImport, Family::kWords, Need::kManager, kNoCreateRight},
    {cmd::kGetSortSysDictHead, 0, &words::sortGetHead, Family::kWords, Need::kAnyone, kOk},
    {cmd::kSetSortSysDictHead, 0, &words::sortHead, Family::kWords, Need::kManager, kNoManageRight},
    {cmd::kDropSortSysDict, 0, &words::sortDrop, Family::kWords, Need::kManager, kNoManageRight},

    // routes of the family: remote
    {cmd::kConnectTable, 0, &remote::connectTable, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kTableReConHost, 0, &remote::reconnectTable, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kGetTableHostIP, 0, &remote::tableHostIP, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kGetTableHitCount, 0, &remote::tableHitCount, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kConWYDTable, 0, &platform::attachTable, Family::kRemote, Need::kAdmin, kNoRight},
    {cmd::kWYDSetReplaceUrl, 0, &platform::setReplaceUrl, Family::kRemote, Need::kAdmin, kNoRight},
    {cmd::kWYDUrlGetContent, 0, &platform::urlContent, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kWYDConnect, 0, &platform::connect, Family::kRemote, Need::kAdmin, kNoRight},
    {cmd::kWYDGetTableCount, 0, &platform::tableCount, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kWYDGetTableName, 0, &platform::tableName, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kWYDGetFieldInfo, 0, &platform::fieldInfo, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kWYDGetColInfo, 0, &platform::columnInfo, Family::kRemote, Need::kAnyone, kOk},
    {cmd::kCreateZ3950Table, 0, &z3950::createTable, Family::kRemote, Need::kManager, kNoCreateRight},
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
