/* SQL execution, record-set handles, reading records and paged record sets. */
#ifndef QUIRN_TOV_SQL_H
#define QUIRN_TOV_SQL_H

#include "tov_base.h"
#include "tov_recordset.h"

/* Records below that end in a text or an array of variable length declare it with one element:
   the caller allocates offsetof(Type, member) plus the room the data needs. */

/* ---- records ---- */

/* The request of TOV_GetColDataEx: read options and 28 bytes passed through to the server. */
typedef struct ColDataRequest {
    ReadParams Params;  /* offset 0 */
    uint8_t abTail[28]; /* offset 72 */
} ColDataRequest;
QUIRN_STATIC_ASSERT(offsetof(ColDataRequest, Params) == 0, "ColDataRequest layout");
QUIRN_STATIC_ASSERT(offsetof(ColDataRequest, abTail) == 72, "ColDataRequest layout");
QUIRN_STATIC_ASSERT(sizeof(ColDataRequest) == 100, "ColDataRequest is 100 bytes");

/* The request of the bulk reads: a record set, a record position, read options and nItems
   numbers (fields or records, as the server takes them). */
typedef struct BulkReadRequest {
    QueryKey Key;         /* offset 0 */
    uint32_t dwRec;       /* offset 12: record position */
    ReadParams Params;    /* offset 16 */
    int32_t nItems;       /* offset 88 */
    uint32_t adwItems[1]; /* offset 92: nItems numbers */
} BulkReadRequest;
QUIRN_STATIC_ASSERT(offsetof(BulkReadRequest, Key) == 0, "BulkReadRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BulkReadRequest, dwRec) == 12, "BulkReadRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BulkReadRequest, Params) == 16, "BulkReadRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BulkReadRequest, nItems) == 88, "BulkReadRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BulkReadRequest, adwItems) == 92, "BulkReadRequest layout");
QUIRN_STATIC_ASSERT(sizeof(BulkReadRequest) == 96, "BulkReadRequest size");

/* What TOV_OutputRecToText has the server write out; nSize is the size of the whole structure
   in bytes, the body text included (at least offsetof(ExportRequest, szBody) + 2). */
typedef struct ExportRequest {
    int32_t nSize;          /* offset 0 */
    TOV_WCHAR szName1[256]; /* offset 4 */
    TOV_WCHAR szName2[256]; /* offset 516 */
    uint32_t dwValue1;      /* offset 1028 */
    uint32_t dwValue2;      /* offset 1032 */
    TOV_WCHAR szBody[1];    /* offset 1036: NUL-terminated, variable length */
} ExportRequest;
QUIRN_STATIC_ASSERT(offsetof(ExportRequest, nSize) == 0, "ExportRequest layout");
QUIRN_STATIC_ASSERT(offsetof(ExportRequest, szName1) == 4, "ExportRequest layout");
QUIRN_STATIC_ASSERT(offsetof(ExportRequest, szName2) == 516, "ExportRequest layout");
QUIRN_STATIC_ASSERT(offsetof(ExportRequest, dwValue1) == 1028, "ExportRequest layout");
QUIRN_STATIC_ASSERT(offsetof(ExportRequest, dwValue2) == 1032, "ExportRequest layout");
QUIRN_STATIC_ASSERT(offsetof(ExportRequest, szBody) == 1036, "ExportRequest layout");
QUIRN_STATIC_ASSERT(sizeof(ExportRequest) == 1040, "ExportRequest size");

/* ---- SQL execution and record-set handles ----
   SQL goes to the server in UTF-8 when bUtf8 is non-zero, else in the ANSI code page, and must
   convert to 1 to 24575 bytes (-1100 otherwise, nothing sent), except in TOV_CheckSql.
   nTimeout is the time limit in seconds; nSubCmd is passed through to the server. */

/* Runs a query; the server's record-set handle goes to *pRecordSet. */
TOV_API int32_t TOV_CALL TOV_ExecSql(TOV_HCONN hConn, RecordSetHandle* pRecordSet,
                                     const TOV_WCHAR* szSql, uint32_t nSubCmd, uint32_t nTimeout,
                                     TOV_BOOL bUtf8);
/* Runs a management statement (9 seconds); the server's 4-byte answer goes to *pValue. */
TOV_API int32_t TOV_CALL TOV_ExecMgrSql(TOV_HCONN hConn, int32_t* pValue, const TOV_WCHAR* szSql,
                                        TOV_BOOL bUtf8);
/* Runs a statement whose reply (*pnReplyLen bytes of room; out: the reply's length) is the
   server's. */
TOV_API int32_t TOV_CALL TOV_ExecSql2(TOV_HCONN hConn, const TOV_WCHAR* szSql, uint32_t nSubCmd,
                                      void* pReply, int32_t* pnReplyLen, uint32_t nTimeout,
                                      TOV_BOOL bUtf8);
/* As TOV_ExecSql2, also closing the nOldSets record sets pOldSets on the server. */
TOV_API int32_t TOV_CALL TOV_ExecSqlByCloseOldQuery(
    TOV_HCONN hConn, const TOV_WCHAR* szSql, uint32_t nSubCmd, void* pReply, int32_t* pnReplyLen,
    const RecordSetHandle* pOldSets, int32_t nOldSets, uint32_t nTimeout, TOV_BOOL bUtf8);
/* As TOV_ExecSql2, with a list of record sets, a value and two texts (always ANSI) for the
   server. */
TOV_API int32_t TOV_CALL TOV_ExecSql3(TOV_HCONN hConn, const TOV_WCHAR* szSql, uint32_t nSubCmd,
                                      void* pReply, int32_t* pnReplyLen,
                                      const RecordSetHandle* pSets, int32_t nSets, uint32_t dwValue,
                                      const TOV_WCHAR* szTextA, const TOV_WCHAR* szTextB,
                                      uint32_t nTimeout, TOV_BOOL bUtf8);
/* TOV_ExecSql3 under the server's second command for it. */
TOV_API int32_t TOV_CALL TOV_ExecSql3Ex(TOV_HCONN hConn, const TOV_WCHAR* szSql, uint32_t nSubCmd,
                                        void* pReply, int32_t* pnReplyLen,
                                        const RecordSetHandle* pSets, int32_t nSets,
                                        uint32_t dwValue, const TOV_WCHAR* szTextA,
                                        const TOV_WCHAR* szTextB, uint32_t nTimeout,
                                        TOV_BOOL bUtf8);
/* Has the server check an SQL text without running it (no length limit on our side). */
TOV_API int32_t TOV_CALL TOV_CheckSql(TOV_HCONN hConn, const TOV_WCHAR* szSql, TOV_BOOL bUtf8);
/* Closes a record set on the server. */
TOV_API int32_t TOV_CALL TOV_CloseSql(TOV_HCONN hConn, const RecordSetHandle* pRecordSet);
/* Closes nSets record sets on the server. */
TOV_API int32_t TOV_CALL TOV_CloseSql2(TOV_HCONN hConn, const RecordSetHandle* pSets,
                                       int32_t nSets);
/* Locks (bLock non-zero) or unlocks a record set on the server. */
TOV_API int32_t TOV_CALL TOV_LockQuery(TOV_HCONN hConn, const RecordSetHandle* pRecordSet,
                                       uint32_t bLock);
/* Asks the server whether a record set is still valid. */
TOV_API int32_t TOV_CALL TOV_ValidateQuery(TOV_HCONN hConn, const QueryKey* pKey);

/* ---- reading records and fields ----
   Data comes back exactly as the server sent it. */

/* The length of a field's data at the handle's record; the server's result. */
TOV_API int32_t TOV_CALL TOV_GetColDataLen(TOV_HCONN hConn, const RecordSetHandle* pRecordSet);
/* One field's data into pReply (*pnReplyLen bytes of room; out: the data's length). */
TOV_API int32_t TOV_CALL TOV_GetColDataEx(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                          const ColDataRequest* pRequest);
/* Records in bulk into pOut (*pnOutSize bytes of room; left unchanged: the reply's own 12-byte
   head tells its length). pOut is written only when a reply arrived and fitted. */
TOV_API int32_t TOV_CALL TOV_BulkGetRecord(TOV_HCONN hConn, void* pOut, const int32_t* pnOutSize,
                                           const BulkReadRequest* pRequest);
TOV_API int32_t TOV_CALL TOV_BulkGetRecord2(TOV_HCONN hConn, void* pOut, const int32_t* pnOutSize,
                                            const BulkReadRequest* pRequest);
/* Field data in bulk into pReply (*pnReplyLen bytes of room; out: the reply's length); the
   four differ only in the server command they use. */
TOV_API int32_t TOV_CALL TOV_BulkGetColData(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                            const BulkReadRequest* pRequest);
TOV_API int32_t TOV_CALL TOV_BulkGetColData2(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                             const BulkReadRequest* pRequest);
TOV_API int32_t TOV_CALL TOV_BulkGetColDataEx(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                              const BulkReadRequest* pRequest);
TOV_API int32_t TOV_CALL TOV_BulkGetColDataEx2(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                               const BulkReadRequest* pRequest);
/* A BLOB into pBuf (nBufSize bytes, zeroed first) in one request; nMode 1 asks the server's
   second form of the read. The length received is not reported. */
TOV_API int32_t TOV_CALL TOV_GetBLob(TOV_HCONN hConn, const QueryKey* pKey, uint32_t dwArg1,
                                     uint32_t dwArg2, uint32_t dwArg3, void* pBuf, int32_t nBufSize,
                                     uint32_t nMode);
/* The native identifier of record nRec; the server's result (-6037 for a bad key or position). */
TOV_API int32_t TOV_CALL TOV_GetRowNativeId(TOV_HCONN hConn, const QueryKey* pKey, int32_t nRec);

/* ---- paged record sets ---- */

/* Whether the set's last page has been reached; the server's result. */
TOV_API int32_t TOV_CALL TOV_IsEndPage(TOV_HCONN hConn, const RecordSetHandle* pRecordSet);
/* Refreshes the set and stores its record count in pRecordSet->iRecCount: 0, or the negative
   result with the handle unchanged. */
TOV_API int32_t TOV_CALL TOV_RefreshVQDataSet(TOV_HCONN hConn, RecordSetHandle* pRecordSet);
/* The set's current record count; the server's result. */
TOV_API int32_t TOV_CALL TOV_GetVQRecordCount(TOV_HCONN hConn, const RecordSetHandle* pRecordSet);
/* The set's maximal record count; the server's result. */
TOV_API int32_t TOV_CALL TOV_GetVQMaxRecordCount(TOV_HCONN hConn, const QueryKey* pKey);
/* Lets the set grow to nRec records. */
TOV_API int32_t TOV_CALL TOV_VQExpandTo(TOV_HCONN hConn, const QueryKey* pKey, int32_t nRec);
/* Derives a new query from nValues values; its key goes to *pNewKey. */
TOV_API int32_t TOV_CALL TOV_RandomSubSetQuery(TOV_HCONN hConn, const QueryKey* pKey,
                                               const int32_t* paiValues, int32_t nValues,
                                               QueryKey* pNewKey);
/* How many of the set's records come from the database szDbName; the server's result. */
TOV_API int32_t TOV_CALL TOV_GetRecCountByDbName(TOV_HCONN hConn, const QueryKey* pKey,
                                                 const TOV_WCHAR* szDbName);
/* Has the server write records out as text; its 4-byte answer goes to *pResult. */
TOV_API int32_t TOV_CALL TOV_OutputRecToText(TOV_HCONN hConn, int32_t* pResult,
                                             const ExportRequest* pExport, const TOV_WCHAR* szText);

#endif
