/* Cluster, storage spaces and external sources. */
#ifndef QUIRN_TOV_CLUSTER_H
#define QUIRN_TOV_CLUSTER_H

#include "tov_base.h"
#include "tov_catalog.h"
#include "tov_recordset.h"

/* Functions that return one text take a wide buffer pwText and *pnBytes: in, the size of pwText
   in bytes (at least 2); out, the bytes written without the terminator. An empty reply leaves
   an empty text and *pnBytes as it was; a reply too long for the buffer gives -1107 with the
   size that would hold it in *pnBytes. */

/* ---- cluster management ---- */

/* The query of TOV_Cluster_LogGetRecords; the server gives the members their meaning. */
typedef struct ClusterLogQuery {
    TOV_WCHAR szText1[256]; /* byte offset 0; at most 255 narrow bytes reach the server */
    TOV_WCHAR szText2[16];  /* byte offset 512; at most 15 narrow bytes */
    TOV_WCHAR szText3[16];  /* byte offset 544; at most 15 narrow bytes */
    uint32_t dwValue;       /* byte offset 576 */
} ClusterLogQuery;
QUIRN_STATIC_ASSERT(offsetof(ClusterLogQuery, szText2) == 512, "ClusterLogQuery layout");
QUIRN_STATIC_ASSERT(offsetof(ClusterLogQuery, szText3) == 544, "ClusterLogQuery layout");
QUIRN_STATIC_ASSERT(offsetof(ClusterLogQuery, dwValue) == 576, "ClusterLogQuery layout");
QUIRN_STATIC_ASSERT(sizeof(ClusterLogQuery) == 580, "ClusterLogQuery is 580 bytes");

/* One record of the cluster log. */
typedef struct ClusterLogRecord {
    uint8_t byHead[12];   /* byte offset 0; the server's, copied unchanged */
    TOV_WCHAR szText[64]; /* byte offset 12 */
} ClusterLogRecord;
QUIRN_STATIC_ASSERT(offsetof(ClusterLogRecord, szText) == 12, "ClusterLogRecord layout");
QUIRN_STATIC_ASSERT(sizeof(ClusterLogRecord) == 140, "ClusterLogRecord is 140 bytes");

/* Adds a table to the white list of the cluster centre (szName1 and szName2 as the server
   names them, typically group and table). */
TOV_API int32_t TOV_CALL TOV_Cluster_AddTable(TOV_HCONN hConn, const TOV_WCHAR* szName1,
                                              const TOV_WCHAR* szName2);
/* Deletes a table from the white list. */
TOV_API int32_t TOV_CALL TOV_Cluster_DeleteTable(TOV_HCONN hConn, const TOV_WCHAR* szName1,
                                                 const TOV_WCHAR* szName2);
/* Deletes a group from the white list. */
TOV_API int32_t TOV_CALL TOV_Cluster_DeleteGroup(TOV_HCONN hConn, const TOV_WCHAR* szGroup);
/* The machine nodes that hold szTable, as one text. */
TOV_API int32_t TOV_CALL TOV_Cluster_GetTableNodes(TOV_HCONN hConn, const TOV_WCHAR* szTable,
                                                   TOV_WCHAR* pwText, int32_t* pnBytes);
/* All machine nodes of the cluster, as one text. */
TOV_API int32_t TOV_CALL TOV_Cluster_GetAllNodes(TOV_HCONN hConn, TOV_WCHAR* pwText,
                                                 int32_t* pnBytes);
/* The groups of the white list, as one text. */
TOV_API int32_t TOV_CALL TOV_Cluster_GetGroups(TOV_HCONN hConn, TOV_WCHAR* pwText,
                                               int32_t* pnBytes);
/* The tables of szGroup, as one text. */
TOV_API int32_t TOV_CALL TOV_Cluster_GetGroupTables(TOV_HCONN hConn, const TOV_WCHAR* szGroup,
                                                    TOV_WCHAR* pwText, int32_t* pnBytes);
/* Removes a machine node from the cluster. */
TOV_API int32_t TOV_CALL TOV_Cluster_RemoveNode(TOV_HCONN hConn, const TOV_WCHAR* szNode);
/* The remote nodes of the cluster log, as one text. */
TOV_API int32_t TOV_CALL TOV_Cluster_LogGetRemoteNodes(TOV_HCONN hConn, const TOV_WCHAR* szName,
                                                       TOV_WCHAR* pwText, int32_t* pnBytes);
/* The local nodes of the cluster log, as one text; nValue is passed to the server. */
TOV_API int32_t TOV_CALL TOV_Cluster_LogGetLocalNodes(TOV_HCONN hConn, const TOV_WCHAR* szName1,
                                                      const TOV_WCHAR* szName2, int32_t nValue,
                                                      TOV_WCHAR* pwText, int32_t* pnBytes);
/* Records of the cluster log that match *pQuery. *pnCount: in, the room of pRecords in records
   (1 to 8095); out, on result 0 the records written. -1107 for a count outside 1 to 8095 or a
   null pRecords, -1 for a null pQuery or pnCount; nothing is sent then. On any result other
   than 0 the records and *pnCount are left as they were. */
TOV_API int32_t TOV_CALL TOV_Cluster_LogGetRecords(TOV_HCONN hConn, const ClusterLogQuery* pQuery,
                                                   ClusterLogRecord* pRecords, int32_t* pnCount);

/* ---- storage and index spaces ---- */

/* The record TOV_GetStorageSpaceInfo fills. It ends in a text of nTextLen wide units
   (terminator included) that the server announces: allocate the record with room for it. */
typedef struct StorageSpaceInfo {
    TOV_WCHAR szName1[128]; /* byte offset 0 */
    TOV_WCHAR szName2[128]; /* byte offset 256 */
    uint16_t wValue;        /* byte offset 512 */
    uint8_t byReserved[2];  /* byte offset 514; never written */
    uint32_t dwValue;       /* byte offset 516 */
    int32_t nTextLen;       /* byte offset 520; the room of szText in units, as the server says */
    TOV_WCHAR szText[1];    /* byte offset 524; really nTextLen units */
} StorageSpaceInfo;
QUIRN_STATIC_ASSERT(offsetof(StorageSpaceInfo, szName2) == 256, "StorageSpaceInfo layout");
QUIRN_STATIC_ASSERT(offsetof(StorageSpaceInfo, wValue) == 512, "StorageSpaceInfo layout");
QUIRN_STATIC_ASSERT(offsetof(StorageSpaceInfo, byReserved) == 514, "StorageSpaceInfo layout");
QUIRN_STATIC_ASSERT(offsetof(StorageSpaceInfo, dwValue) == 516, "StorageSpaceInfo layout");
QUIRN_STATIC_ASSERT(offsetof(StorageSpaceInfo, nTextLen) == 520, "StorageSpaceInfo layout");
QUIRN_STATIC_ASSERT(offsetof(StorageSpaceInfo, szText) == 524, "StorageSpaceInfo layout");
QUIRN_STATIC_ASSERT(sizeof(StorageSpaceInfo) == 528, "StorageSpaceInfo is 528 bytes");

/* The name of a storage space, as one text; nValue is passed to the server. */
TOV_API int32_t TOV_CALL TOV_GetStorageSpaceName(TOV_HCONN hConn, const TOV_WCHAR* szText,
                                                 TOV_WCHAR* pwText, int32_t* pnBytes,
                                                 int32_t nValue);
/* Describes a storage space. *pnLen: in, the reply capacity in bytes (at least 1); out, on
   success nTextLen + 524, otherwise what the transport left (the reply length, or the length
   needed with -1107). On success the text is written up to nTextLen units and never beyond the
   text that arrived. -1 for a null pInfo or pnLen, -1100 for a negative and -1107 for a zero
   capacity; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_GetStorageSpaceInfo(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                                 const TOV_WCHAR* szText2, StorageSpaceInfo* pInfo,
                                                 int32_t* pnLen);
/* The name of an index space, as one text. */
TOV_API int32_t TOV_CALL TOV_GetIndexSpaceName(TOV_HCONN hConn, const TOV_WCHAR* szText,
                                               TOV_WCHAR* pwText, int32_t* pnBytes);
/* The columns of an index space, as one text. */
TOV_API int32_t TOV_CALL TOV_GetIndexSpaceCol(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                              const TOV_WCHAR* szText2, TOV_WCHAR* pwText,
                                              int32_t* pnBytes);

/* ---- remote tables and hosts ---- */

/* Connects a table to another host. The texts reach the server as fixed fields of 256 bytes
   (at most 255 narrow bytes each); the values are placed as given. */
TOV_API int32_t TOV_CALL TOV_ConnectTable(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                          const TOV_WCHAR* szText2, uint32_t dwValue,
                                          uint16_t wValue, const TOV_WCHAR* szText3,
                                          const TOV_WCHAR* szText4, const TOV_WCHAR* szText5);
/* How many hits of the query pKey names fall into szTable: the server's result. -1 for a null
   pKey. */
TOV_API int32_t TOV_CALL TOV_GetTableHitCount(TOV_HCONN hConn, const QueryKey* pKey,
                                              const TOV_WCHAR* szTable);
/* The host of a table (hTable from TOV_GetTableHandle), as one text. -1 for a null pwText or
   pnBytes. */
TOV_API int32_t TOV_CALL TOV_GetTableHostIP(TOV_HCONN hConn, uint32_t hTable, TOV_WCHAR* pwText,
                                            int32_t* pnBytes);
/* Points a table at a host again. szText1 and szText3 reach the server as fixed fields of 32
   bytes, szText2 as one of 64 bytes (one byte each for the terminator). */
TOV_API int32_t TOV_CALL TOV_TableReConHost(TOV_HCONN hConn, uint32_t hTable,
                                            const TOV_WCHAR* szText1, uint16_t wValue,
                                            const TOV_WCHAR* szText2, const TOV_WCHAR* szText3);

/* ---- external search platform tables ---- */

/* One field of a platform table, as TOV_WYD_GetFieldInfo delivers it. */
typedef struct PlatformFieldEntry {
    int32_t nValue1;      /* byte offset 0 */
    int32_t nValue2;      /* byte offset 4 */
    TOV_WCHAR szName[64]; /* byte offset 8 */
} PlatformFieldEntry;
QUIRN_STATIC_ASSERT(offsetof(PlatformFieldEntry, szName) == 8, "PlatformFieldEntry layout");
QUIRN_STATIC_ASSERT(sizeof(PlatformFieldEntry) == 136, "PlatformFieldEntry is 136 bytes");

/* The array TOV_WYD_GetFieldInfo fills: the count, then that many entries. Allocate
   4 + 136 * n bytes for room for n entries. */
typedef struct PlatformFieldList {
    int32_t nCount;                /* byte offset 0 */
    PlatformFieldEntry entries[1]; /* byte offset 4; really nCount entries */
} PlatformFieldList;
QUIRN_STATIC_ASSERT(offsetof(PlatformFieldList, entries) == 4, "PlatformFieldList layout");

/* Attaches a platform table. -1 for a null szText2 to szText6 or a wValue of 0 (szText1 may be
   null); nothing is sent then. Each text reaches the server in a field of 256 bytes. */
TOV_API int32_t TOV_CALL TOV_ConWYDTable(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                         const TOV_WCHAR* szText2, const TOV_WCHAR* szText3,
                                         uint16_t wValue, const TOV_WCHAR* szText4,
                                         const TOV_WCHAR* szText5, const TOV_WCHAR* szText6);
/* Sets the replacement URL of the platform. */
TOV_API int32_t TOV_CALL TOV_WYDSetReplaceUrl(TOV_HCONN hConn, const TOV_WCHAR* szUrl);
/* Fetches content by URL through the server (waits up to 300 seconds). *pnLen: in, the
   capacity of pContent in bytes; out, the content bytes written. *pnValueP is sent and replaced
   by the server's new value. The content is copied unchanged; returns the server's value R.
   Any failure, a non-zero result of the server included, gives -2 and leaves an empty wide
   text at the start of pContent (as far as its capacity allows). */
TOV_API int32_t TOV_CALL TOV_WYDUrlGetContent(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                              const TOV_WCHAR* szText2, int32_t nValueA,
                                              int32_t nValueB, int32_t* pnValueP, int32_t nValueC,
                                              void* pContent, int32_t* pnLen);
/* Connects the server to a platform server. -1 for a null text; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_WYD_Connect(TOV_HCONN hConn, const TOV_WCHAR* szText1, int32_t nValue,
                                         const TOV_WCHAR* szText2, const TOV_WCHAR* szText3);
/* The number of platform tables: the server's result. */
TOV_API int32_t TOV_CALL TOV_WYD_GetTableCount(TOV_HCONN hConn, int32_t nValue);
/* The name of a platform table, as one text. -1 for a null pwText or pnBytes or a zero
 *pnBytes. */
TOV_API int32_t TOV_CALL TOV_WYD_GetTableName(TOV_HCONN hConn, int32_t nValue1, int32_t nValue2,
                                              TOV_WCHAR* pwText, int32_t* pnBytes);
/* The fields of the platform table szText. *pnLen: in, the size of pList in bytes, which is
   also the reply capacity offered; out, the reply length. On success nCount is the number of
   entries written, never more than the reply holds; when they would not fit into *pnLen bytes,
   -1107 with the size they need in *pnLen and nothing written. On a negative result pList is
   left alone. -1 for a null szText, pList or pnLen or a zero *pnLen, -1100 for a negative one,
   -1107 for one below 4; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_WYD_GetFieldInfo(TOV_HCONN hConn, int32_t nValue,
                                              const TOV_WCHAR* szText, PlatformFieldList* pList,
                                              int32_t* pnLen);

/* The columns of the platform table szText as FieldInfo records. nCapacity is the size of
   pFields in bytes, which is also the reply capacity offered. Each record's length is corrected
   against row value4 of the field type table. Returns the number of records written: the
   server's count, or fewer when fewer arrived whole. -1107 with nothing written when the
   records would not fit into nCapacity bytes; -1 for a null pFields and -1100 for a negative
   nCapacity, with nothing sent. */
TOV_API int32_t TOV_CALL TOV_WYD_GetColInfo(TOV_HCONN hConn, int32_t nValue,
                                            const TOV_WCHAR* szText, FieldInfo* pFields,
                                            int32_t nCapacity);

/* ---- Z39.50 tables ---- */

/* The source of a Z39.50 table; the server gives the members their meaning. Texts reach the
   server in fields of their own size in bytes, terminator included. */
typedef struct Z3950Source {
    TOV_WCHAR szText1[64]; /* byte offset 0 */
    uint32_t dwValue1;     /* byte offset 128 */
    TOV_WCHAR szText2[64]; /* byte offset 132 */
    TOV_WCHAR szText3[16]; /* byte offset 260 */
    TOV_WCHAR szText4[16]; /* byte offset 292 */
    TOV_WCHAR szText5[16]; /* byte offset 324 */
    TOV_WCHAR szText6[16]; /* byte offset 356 */
    uint32_t dwValue2;     /* byte offset 388 */
} Z3950Source;
QUIRN_STATIC_ASSERT(offsetof(Z3950Source, dwValue1) == 128, "Z3950Source layout");
QUIRN_STATIC_ASSERT(offsetof(Z3950Source, szText2) == 132, "Z3950Source layout");
QUIRN_STATIC_ASSERT(offsetof(Z3950Source, szText3) == 260, "Z3950Source layout");
QUIRN_STATIC_ASSERT(offsetof(Z3950Source, szText4) == 292, "Z3950Source layout");
QUIRN_STATIC_ASSERT(offsetof(Z3950Source, szText5) == 324, "Z3950Source layout");
QUIRN_STATIC_ASSERT(offsetof(Z3950Source, szText6) == 356, "Z3950Source layout");
QUIRN_STATIC_ASSERT(offsetof(Z3950Source, dwValue2) == 388, "Z3950Source layout");
QUIRN_STATIC_ASSERT(sizeof(Z3950Source) == 392, "Z3950Source is 392 bytes");

/* Creates a table fed from a Z39.50 source: szText (at most 127 narrow bytes), the source and
   the table definition (pTable->size is sent as given) travel as one block. -1 for a null
   argument, -1100 for a negative fieldCount; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_CreateZ3950Table(TOV_HCONN hConn, const TableStructure* pTable,
                                              const Z3950Source* pSource, const TOV_WCHAR* szText);

#endif
