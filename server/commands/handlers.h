// The command handlers, by family. Each is a free function of the family that serves it,
// taking the request (the service, the session and the message); the route table
// (commands/routes.cpp) names it for the commands it serves, with the role they need, which
// the dispatcher checks before the handler runs.
#pragma once

#include <string>

#include "core/service.h"

namespace quirnd {
// The session itself: logout, liveness, command words.
namespace session {
Reply logout(Request& rq);
Reply sessionCheck(Request& rq);
Reply command(Request& rq);
// The text a command word asks for (34959:0, 16:8); kOk or the code to answer.
int32_t commandText(Request& rq, const std::string& word, std::string& text);
}  // namespace session

// Accounts and groups.
namespace accounts {
Reply addUser(Request& rq);
Reply deleteUser(Request& rq);
Reply addGroup(Request& rq);
Reply deleteGroup(Request& rq);
Reply membership(Request& rq);
Reply getUsers(Request& rq);
Reply getGroups(Request& rq);
Reply nameList(Request& rq);
}  // namespace accounts

// Access rights: grants of tables and fields, login addresses.
namespace grants {
Reply grantAddress(Request& rq);
Reply getAddress(Request& rq);
Reply getDatabases(Request& rq);
Reply grantItems(Request& rq);
Reply grantAll(Request& rq);
Reply getFieldGrant(Request& rq);
Reply getRight(Request& rq);
Reply getAllRights(Request& rq);
Reply getAllFieldGrants(Request& rq);
Reply validateField(Request& rq);
Reply validateRight(Request& rq);
}  // namespace grants

// Views.
namespace views {
Reply listViews(Request& rq);
Reply createView(Request& rq);
Reply describeViews(Request& rq);
Reply viewIndex(Request& rq);
Reply dropView(Request& rq);
Reply viewSql(Request& rq);
}  // namespace views

// Tables: creation, description, drop, clear, rename, the catalog listings.
namespace catalog {
Reply createTable(Request& rq);
Reply describeTable(Request& rq);
Reply dropTable(Request& rq);
Reply clearTable(Request& rq);
Reply renameTable(Request& rq);
Reply tableHandle(Request& rq);
Reply listings(Request& rq);
Reply catalogQuery(Request& rq);
}  // namespace catalog

// Table changes, packing, imports, moves and union tables.
namespace tables {
Reply modifyTable(Request& rq);
Reply packTable(Request& rq);
Reply importTable(Request& rq);
Reply moveTable(Request& rq);
Reply createUnion(Request& rq);
Reply unionInfo(Request& rq);
}  // namespace tables

// SQL statements.
namespace statements {
Reply execSql(Request& rq);
Reply execSqlText(Request& rq);
Reply checkSql(Request& rq);
}  // namespace statements

// Record sets: reading, writing, paging and closing them.
namespace records {
Reply fieldLength(Request& rq);
Reply fieldData(Request& rq);
Reply bulkRead(Request& rq);
Reply blobRead(Request& rq);
Reply closeSets(Request& rq);
Reply lockSet(Request& rq);
Reply validateSet(Request& rq);
Reply paging(Request& rq);
Reply blobWrite(Request& rq);
Reply addRecords(Request& rq);
Reply appendRecords(Request& rq);
Reply setFields(Request& rq);
Reply deleteRecords(Request& rq);
}  // namespace records

// XML output, relevance and marking, sets made for one purpose, field maps.
namespace output {
Reply relatedWords(Request& rq);
Reply recordRelevance(Request& rq);
Reply querySql(Request& rq);
Reply markKeywords(Request& rq);
Reply searchTest(Request& rq);
Reply execSqlClosing(Request& rq);
Reply execSqlWithin(Request& rq);
Reply rowNativeId(Request& rq);
Reply randomSubset(Request& rq);
Reply pagedCounts(Request& rq);
Reply exportRecords(Request& rq);
Reply bulkUpdate(Request& rq);
Reply fieldMap(Request& rq);
Reply xmlMultiSql(Request& rq);
Reply xmlField(Request& rq);
}  // namespace output

// Server files, configuration files and server logs.
namespace files {
Reply serverFiles(Request& rq);
Reply iniEntry(Request& rq);
Reply serverLogs(Request& rq);
Reply tablesOfRecord(Request& rq);
}  // namespace files

// Server information and control.
namespace control {
Reply systemInfo(Request& rq);
Reply setSystemInfo(Request& rq);
Reply onlineUsers(Request& rq);
Reply kickOut(Request& rq);
Reply pauseResume(Request& rq);
Reply reloadDict(Request& rq);
Reply engineConfig(Request& rq);
Reply replicationConfig(Request& rq);
Reply clientCommand(Request& rq);
Reply sessionAccess(Request& rq);
Reply serverConn(Request& rq);
}  // namespace control

// Indexing, backups and restores, data files.
namespace maintenance {
Reply indexTable(Request& rq);
Reply reindexTable(Request& rq);
Reply backupTable(Request& rq);
Reply backupAll(Request& rq);
Reply restoreTable(Request& rq);
Reply restoreAll(Request& rq);
Reply backupList(Request& rq);
Reply dataFile(Request& rq);
}  // namespace maintenance

// Scheduled events.
namespace events {
Reply setEvent(Request& rq);
Reply queryEvent(Request& rq);
Reply deleteEvents(Request& rq);
Reply listEvents(Request& rq);
}  // namespace events

// The cluster and storage.
namespace cluster {
Reply clusterWhiteList(Request& rq);
Reply clusterNodes(Request& rq);
Reply clusterLog(Request& rq);
Reply storageSpaces(Request& rq);
}  // namespace cluster

// Word segmentation and dictionaries.
namespace words {
Reply keCreateDict(Request& rq);
Reply keGetDicts(Request& rq);
Reply keGetRids(Request& rq);
Reply keGetKeyWords(Request& rq);
Reply keLoadItem(Request& rq);
Reply keSaveItem(Request& rq);
Reply keDeleteItem(Request& rq);
Reply tmSegment(Request& rq);
Reply tmLoadDict(Request& rq);
Reply tmUnloadDict(Request& rq);
Reply tmGetDictHandle(Request& rq);
Reply sortHead(Request& rq);
Reply sortNames(Request& rq);
Reply sortItems(Request& rq);
Reply sortItemsFromTable(Request& rq);
Reply sortUpdate(Request& rq);
Reply sortImport(Request& rq);
Reply sortGetHead(Request& rq);
Reply sortDrop(Request& rq);
Reply wordSegment(Request& rq);
}  // namespace words

// Remote hosts and tables.
namespace remote {
Reply connectTable(Request& rq);
Reply reconnectTable(Request& rq);
Reply tableHostIP(Request& rq);
Reply tableHitCount(Request& rq);
}  // namespace remote

// The external search platform: its connection, its catalog, its tables attached here, and
// content fetched by URL.
namespace platform {
Reply connect(Request& rq);
Reply tableCount(Request& rq);
Reply tableName(Request& rq);
Reply fieldInfo(Request& rq);
Reply columnInfo(Request& rq);
Reply attachTable(Request& rq);
Reply setReplaceUrl(Request& rq);
Reply urlContent(Request& rq);
}  // namespace platform

// Tables made from the records of a Z39.50 source.
namespace z3950 {
Reply createTable(Request& rq);
}  // namespace z3950

}  // namespace quirnd
