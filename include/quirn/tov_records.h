/* XML output, relevance and marking, record writes and field maps. */
#ifndef QUIRN_TOV_RECORDS_H
#define QUIRN_TOV_RECORDS_H

#include "tov_base.h"
#include "tov_recordset.h"

/* Several records below end in a text or an array of variable length, declared with one
   element: the caller allocates offsetof(Type, member) plus the room the data needs. */

/* ---- records ---- */

/* One field of the record at RecordSet.iCurRec, described by one or two texts for the server. */
typedef struct XmlFieldRequest {
    RecordSetHandle RecordSet; /* offset 0 */
    ReadParams Params;         /* offset 24 */
    const TOV_WCHAR* szText1;  /* offset 96: required, not empty */
    const TOV_WCHAR* szText2;  /* offset 104: may be null */
} XmlFieldRequest;
QUIRN_STATIC_ASSERT(offsetof(XmlFieldRequest, RecordSet) == 0, "XmlFieldRequest layout");
QUIRN_STATIC_ASSERT(offsetof(XmlFieldRequest, Params) == 24, "XmlFieldRequest layout");
QUIRN_STATIC_ASSERT(offsetof(XmlFieldRequest, szText1) == 96, "XmlFieldRequest layout");
QUIRN_STATIC_ASSERT(offsetof(XmlFieldRequest, szText2) == 104, "XmlFieldRequest layout");
QUIRN_STATIC_ASSERT(sizeof(XmlFieldRequest) == 112, "XmlFieldRequest is 112 bytes");

/* A text whose keywords the server marks; packed on 4-byte boundaries. */
#pragma pack(push, 4)
typedef struct MarkRequest {
    int32_t nTextLen;        /* offset 0: room in bytes for the narrow form of szText */
    const TOV_WCHAR* szText; /* offset 4: the text, NUL-terminated */
    TOV_WCHAR szMark1[16];   /* offset 12 */
    TOV_WCHAR szMark2[16];   /* offset 44 */
    int32_t nWordsLen;       /* offset 76: room in bytes for the narrow form of szKeyWords */
    TOV_WCHAR szKeyWords[1]; /* offset 80: NUL-terminated, variable length */
} MarkRequest;
#pragma pack(pop)
QUIRN_STATIC_ASSERT(offsetof(MarkRequest, nTextLen) == 0, "MarkRequest layout");
QUIRN_STATIC_ASSERT(offsetof(MarkRequest, szText) == 4, "MarkRequest layout");
QUIRN_STATIC_ASSERT(offsetof(MarkRequest, szMark1) == 12, "MarkRequest layout");
QUIRN_STATIC_ASSERT(offsetof(MarkRequest, szMark2) == 44, "MarkRequest layout");
QUIRN_STATIC_ASSERT(offsetof(MarkRequest, nWordsLen) == 76, "MarkRequest layout");
QUIRN_STATIC_ASSERT(offsetof(MarkRequest, szKeyWords) == 80, "MarkRequest layout");
QUIRN_STATIC_ASSERT(sizeof(MarkRequest) == 84, "MarkRequest size");

/* Record positions within a record set; (1 + nCount) x 4 bytes, the same on the wire. */
typedef struct RecList {
    int32_t nCount;    /* offset 0 */
    int32_t aiRecs[1]; /* offset 4: nCount positions */
} RecList;
QUIRN_STATIC_ASSERT(offsetof(RecList, nCount) == 0, "RecList layout");
QUIRN_STATIC_ASSERT(offsetof(RecList, aiRecs) == 4, "RecList layout");
QUIRN_STATIC_ASSERT(sizeof(RecList) == 8, "RecList size");

/* A record set's key and field numbers; 12 + (1 + nCount) x 4 bytes, the same on the wire. */
typedef struct FieldList {
    QueryKey Key;        /* offset 0 */
    int32_t nCount;      /* offset 12 */
    int32_t aiFields[1]; /* offset 16: nCount field numbers */
} FieldList;
QUIRN_STATIC_ASSERT(offsetof(FieldList, Key) == 0, "FieldList layout");
QUIRN_STATIC_ASSERT(offsetof(FieldList, nCount) == 12, "FieldList layout");
QUIRN_STATIC_ASSERT(offsetof(FieldList, aiFields) == 16, "FieldList layout");
QUIRN_STATIC_ASSERT(sizeof(FieldList) == 20, "FieldList size");

/* The value of a bulk field write: nLen bytes of wide text (nLen / 2 units, no NUL needed). */
typedef struct RecordData {
    int32_t nLen;        /* offset 0 */
    TOV_WCHAR szText[1]; /* offset 4: variable length */
} RecordData;
QUIRN_STATIC_ASSERT(offsetof(RecordData, nLen) == 0, "RecordData layout");
QUIRN_STATIC_ASSERT(offsetof(RecordData, szText) == 4, "RecordData layout");
QUIRN_STATIC_ASSERT(sizeof(RecordData) == 8, "RecordData size");

/* One field of one record and its value. */
typedef struct ColData {
    QueryKey Key;     /* offset 0 */
    uint32_t dwRec;   /* offset 12: record position */
    uint32_t dwField; /* offset 16: field number */
    RecordData Data;  /* offset 20 (its text at 24), variable length */
} ColData;
QUIRN_STATIC_ASSERT(offsetof(ColData, Key) == 0, "ColData layout");
QUIRN_STATIC_ASSERT(offsetof(ColData, dwRec) == 12, "ColData layout");
QUIRN_STATIC_ASSERT(offsetof(ColData, dwField) == 16, "ColData layout");
QUIRN_STATIC_ASSERT(offsetof(ColData, Data) == 20, "ColData layout");
QUIRN_STATIC_ASSERT(sizeof(ColData) == 28, "ColData size");

/* A record to add or append to a table. */
typedef struct RecordText {
    TOV_WCHAR szTable[256]; /* offset 0 */
    int32_t nLen;           /* offset 512: room in bytes for the narrow form of szText */
    TOV_WCHAR szText[1];    /* offset 516: NUL-terminated, variable length */
} RecordText;
QUIRN_STATIC_ASSERT(offsetof(RecordText, szTable) == 0, "RecordText layout");
QUIRN_STATIC_ASSERT(offsetof(RecordText, nLen) == 512, "RecordText layout");
QUIRN_STATIC_ASSERT(offsetof(RecordText, szText) == 516, "RecordText layout");
QUIRN_STATIC_ASSERT(sizeof(RecordText) == 520, "RecordText size");

/* One entry of a field map: 32 bytes that the caller and the server agree on. */
typedef struct FieldMapEntry {
    uint8_t abData[32];
} FieldMapEntry;
QUIRN_STATIC_ASSERT(sizeof(FieldMapEntry) == 32, "FieldMapEntry is 32 bytes");

/* ---- XML output ---- */

/* Runs a batch of SQL statements separated by lines reading GO and returns the records of all
   of them as one XML text in szOut (*pnOutSize bytes, at least 128). */
TOV_API int32_t TOV_CALL TOV_GetXmlRecordByMultiSQL(TOV_HCONN hConn, const TOV_WCHAR* szSql,
                                                    TOV_WCHAR* szOut, int32_t* pnOutSize,
                                                    int32_t nLimit, const TOV_WCHAR* szTextA,
                                                    const TOV_WCHAR* szTextB, TOV_BOOL bUtf8);
/* A field value of the record at iCurRec as XML; *pnOutSize counts characters, in and out. */
TOV_API int32_t TOV_CALL TOV_GetFieldValueByXml(TOV_HCONN hConn, const XmlFieldRequest* pRequest,
                                                TOV_WCHAR* szOut, int32_t* pnOutSize);

/* ---- relevance, keyword marking and query text ---- */

/* Words related to the file szDir\szFile: 1 with a text in szOut, 0 when the server failed or
   the path is longer than 510 characters, -1 when there is no text. */
TOV_API int32_t TOV_CALL TOV_GetRelevantWords(TOV_HCONN hConn, const TOV_WCHAR* szDir,
                                              TOV_WCHAR* szOut, int32_t nOutSize, uint32_t dwArg1,
                                              uint32_t dwArg2, uint32_t dwArg3,
                                              const TOV_WCHAR* szFile);
/* Has the server compute the relevance of a record set; the server's result. */
TOV_API int32_t TOV_CALL TOV_GetRecordRelevant(TOV_HCONN hConn, const RecordSetHandle* pRecordSet);
/* The SQL text behind a record set (UTF-8 on the wire when bUtf8 is set). */
TOV_API int32_t TOV_CALL TOV_GetQuerySQL(TOV_HCONN hConn, const RecordSetHandle* pRecordSet,
                                         TOV_WCHAR* szOut, int32_t* pnOutSize, TOV_BOOL bUtf8);
/* A concept predicted for the file szDir\szFile. */
TOV_API int32_t TOV_CALL TOV_PredictRelevantConcept(TOV_HCONN hConn, const TOV_WCHAR* szDir,
                                                    uint32_t dwArg1, TOV_WCHAR* szOut,
                                                    int32_t* pnOutSize, uint8_t byFlag,
                                                    const TOV_WCHAR* szFile, uint32_t dwArg2);
/* A text with its keywords marked. */
TOV_API int32_t TOV_CALL TOV_MarkKeyWordEx(TOV_HCONN hConn, const MarkRequest* pMark,
                                           TOV_WCHAR* szOut, int32_t* pnOutSize);
/* The result of a test search for szText. */
TOV_API int32_t TOV_CALL TOV_SearchTest(TOV_HCONN hConn, const TOV_WCHAR* szText, TOV_WCHAR* szOut,
                                        int32_t* pnOutSize);

/* ---- record writes ---- */

/* Sets the fields pFields of the records pRecs to the value pData. */
TOV_API int32_t TOV_CALL TOV_BulkSetRecordEx(TOV_HCONN hConn, const FieldList* pFields,
                                             const RecList* pRecs, const RecordData* pData);
/* Sets one field of one record. */
TOV_API int32_t TOV_CALL TOV_SetColData(TOV_HCONN hConn, const ColData* pColData);
/* Sets the fields pFields of the record dwRec. */
TOV_API int32_t TOV_CALL TOV_BulkSetRecord(TOV_HCONN hConn, const FieldList* pFields,
                                           uint32_t dwRec, const RecordData* pData);
/* Adds a record to a table. */
TOV_API int32_t TOV_CALL TOV_AddRecord(TOV_HCONN hConn, const RecordText* pRecord);
/* An append sequence: start, any number of records, end (the library does not track it). */
TOV_API int32_t TOV_CALL TOV_AppentStart(TOV_HCONN hConn, const TOV_WCHAR* szName);
TOV_API int32_t TOV_CALL TOV_AppentTable(TOV_HCONN hConn, const RecordText* pRecord);
TOV_API int32_t TOV_CALL TOV_AppentEnd(TOV_HCONN hConn, const TOV_WCHAR* szName);
/* Deletes the record or records the server chooses by the record set. */
TOV_API int32_t TOV_CALL TOV_DelRecordsetRow(TOV_HCONN hConn, const RecordSetHandle* pRecordSet);
/* Deletes the records pRecs of a record set. */
TOV_API int32_t TOV_CALL TOV_DelRecordsetRows(TOV_HCONN hConn, const RecordSetHandle* pRecordSet,
                                              const RecList* pRecs);
/* Writes nLen bytes of BLOB data in one request. */
TOV_API int32_t TOV_CALL TOV_SetBLob(TOV_HCONN hConn, const QueryKey* pKey, uint32_t dwArg1,
                                     uint32_t dwArg2, uint32_t dwArg3, const void* pBlobData,
                                     int32_t nLen);
/* Runs a bulk update statement. */
TOV_API int32_t TOV_CALL TOV_BulkUpdate(TOV_HCONN hConn, const TOV_WCHAR* szText);

/* ---- field maps ---- */

/* Stores nCount entries under the name szMapName. */
TOV_API int32_t TOV_CALL TOV_SetFieldMap(TOV_HCONN hConn, const TOV_WCHAR* szMapName,
                                         uint32_t nCount, const FieldMapEntry* pEntries);
/* Reads a map into pEntries (room for *pnCount entries); *pnCount becomes the map's size. */
TOV_API int32_t TOV_CALL TOV_GetFieldMap(TOV_HCONN hConn, const TOV_WCHAR* szMapName,
                                         int32_t* pnCount, FieldMapEntry* pEntries);

#endif
