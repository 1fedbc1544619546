/* Views, indexing, maintenance and backup. */
#ifndef QUIRN_TOV_MAINT_H
#define QUIRN_TOV_MAINT_H

#include "tov_base.h"
#include "tov_recordset.h"

/* ---- views ---- */

/* The start of the buffer TOV_GetViewInfo fills; the entries follow it one after the other. */
typedef struct ViewInfoList {
    int32_t iTotalBytes; /* the sum of the entries' byte lengths, this header not included */
    int32_t iCount;      /* the number of entries that follow */
} ViewInfoList;
QUIRN_STATIC_ASSERT(sizeof(ViewInfoList) == 8, "ViewInfoList is 8 bytes");

/* The fixed start of one entry of a view description. The first text (iFirstChars UTF-16 units,
   its terminator included) follows at byte 8, the second text (terminated) right after it. The
   next entry starts iEntryBytes bytes further on; entries may be unaligned in the buffer. */
typedef struct ViewInfoEntry {
    int32_t iEntryBytes; /* 8 + 2 x (first text's units + 1) + 2 x (second text's units + 1) */
    int32_t iFirstChars; /* units of the first text, its terminator included */
} ViewInfoEntry;
QUIRN_STATIC_ASSERT(sizeof(ViewInfoEntry) == 8, "ViewInfoEntry is 8 bytes");
QUIRN_STATIC_ASSERT(offsetof(ViewInfoEntry, iFirstChars) == 4, "ViewInfoEntry layout");

/* Lists the view names as one text. *pnBytes: in the buffer's size in bytes, out the bytes
   written without the terminator. */
TOV_API int32_t TOV_CALL TOV_GetAllViewName(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes);
/* Creates a view from its name and SQL text (sent in UTF-8 when bUtf8 is not 0); nSubCmd is
   passed to the server as the sub-command. */
TOV_API int32_t TOV_CALL TOV_CreateView(TOV_HCONN hConn, const TOV_WCHAR* szName,
                                        const TOV_WCHAR* szSql, uint8_t nSubCmd, TOV_BOOL bUtf8);
/* Deletes a view. */
TOV_API int32_t TOV_CALL TOV_DeleteView(TOV_HCONN hConn, const TOV_WCHAR* szName);
/* Asks the server for a view's index; the result is the server's answer. */
TOV_API int32_t TOV_CALL TOV_GetViewIndex(TOV_HCONN hConn, const TOV_WCHAR* szName);
/* Reads a view's SQL text back (decoded from UTF-8 when bUtf8 is not 0). -6037 for a null or
   empty name, null buffers or a byte count below 1. */
TOV_API int32_t TOV_CALL TOV_GetViewSQL(TOV_HCONN hConn, const TOV_WCHAR* szName, TOV_WCHAR* pwText,
                                        int32_t* pnBytes, TOV_BOOL bUtf8);
/* Reads a view description into pOut: a ViewInfoList, then its ViewInfoEntry records. The
   reply is received into half of *pnBytes; afterwards *pnBytes holds the reply's length (with
   -1107 from the exchange, the length the reply needed). The list counts the entries it holds;
   a reply that ends early or breaks off yields the entries before the break. */
TOV_API int32_t TOV_CALL TOV_GetViewInfo(TOV_HCONN hConn, void* pOut, int32_t* pnBytes,
                                         int32_t nValue, int32_t nValue2);

/* ---- indexing, maintenance and backup ---- */

/* The request of TOV_BackupTable and TOV_RestoreTable. The texts reach the server as fixed
   narrow fields of 128 and 260 bytes; a longer text is cut at a character boundary. */
typedef struct TableBackupRequest {
    int32_t value1;       /* offset 0 */
    TOV_WCHAR text1[128]; /* offset 4 */
    TOV_WCHAR text2[260]; /* offset 260 */
} TableBackupRequest;
QUIRN_STATIC_ASSERT(offsetof(TableBackupRequest, value1) == 0, "TableBackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(TableBackupRequest, text1) == 4, "TableBackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(TableBackupRequest, text2) == 260, "TableBackupRequest layout");
QUIRN_STATIC_ASSERT(sizeof(TableBackupRequest) == 780, "TableBackupRequest is 780 bytes");

/* The request of TOV_FileAppendTable and TOV_TableToFile; the texts travel as fixed narrow
   fields of 256 bytes each. */
typedef struct FileTableRequest {
    TOV_WCHAR text1[256]; /* offset 0 */
    TOV_WCHAR text2[256]; /* offset 512 */
    int32_t value1;       /* offset 1024 */
    int32_t value2;       /* offset 1028 */
} FileTableRequest;
QUIRN_STATIC_ASSERT(offsetof(FileTableRequest, text1) == 0, "FileTableRequest layout");
QUIRN_STATIC_ASSERT(offsetof(FileTableRequest, text2) == 512, "FileTableRequest layout");
QUIRN_STATIC_ASSERT(offsetof(FileTableRequest, value1) == 1024, "FileTableRequest layout");
QUIRN_STATIC_ASSERT(offsetof(FileTableRequest, value2) == 1028, "FileTableRequest layout");
QUIRN_STATIC_ASSERT(sizeof(FileTableRequest) == 1032, "FileTableRequest is 1032 bytes");

/* The request of TOV_Backup and TOV_Restore; texts travel as fixed narrow fields of 128 and 260
   bytes, bytes1 unchanged. */
typedef struct BackupRequest {
    int16_t short1;       /* offset 0 */
    int16_t short2;       /* offset 2 */
    int16_t short3;       /* offset 4 */
    int16_t short4;       /* offset 6 */
    int32_t value1;       /* offset 8 */
    TOV_WCHAR text1[128]; /* offset 12 */
    TOV_WCHAR text2[260]; /* offset 268 */
    uint8_t bytes1[12];   /* offset 788: the server's, carried unchanged */
} BackupRequest;
QUIRN_STATIC_ASSERT(offsetof(BackupRequest, short1) == 0, "BackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BackupRequest, short2) == 2, "BackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BackupRequest, short3) == 4, "BackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BackupRequest, short4) == 6, "BackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BackupRequest, value1) == 8, "BackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BackupRequest, text1) == 12, "BackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BackupRequest, text2) == 268, "BackupRequest layout");
QUIRN_STATIC_ASSERT(offsetof(BackupRequest, bytes1) == 788, "BackupRequest layout");
QUIRN_STATIC_ASSERT(sizeof(BackupRequest) == 800, "BackupRequest is 800 bytes");

/* The functions below that take pAnswer receive the server's 4-byte answer there; a longer
   answer gives -1107. */

/* Builds the indexes of a table. */
TOV_API int32_t TOV_CALL TOV_IndexTable(TOV_HCONN hConn, void* pAnswer, const TOV_WCHAR* szTable);
/* Optimises the indexes of a table. */
TOV_API int32_t TOV_CALL TOV_OptimizeTable(TOV_HCONN hConn, void* pAnswer,
                                           const TOV_WCHAR* szTable);
/* Rebuilds indexes; the two values are passed to the server. */
TOV_API int32_t TOV_CALL TOV_ReIndexTable(TOV_HCONN hConn, void* pAnswer, int32_t nValue,
                                          int32_t nValue2);
/* Builds the indexes of some columns. pList[0] is the list's length in elements, itself
   included; -1100 for a null list or a length below 1. */
TOV_API int32_t TOV_CALL TOV_IndexTableByCol(TOV_HCONN hConn, void* pAnswer,
                                             const TOV_WCHAR* szTable, const int32_t* pList);
/* Backs up one table. */
TOV_API int32_t TOV_CALL TOV_BackupTable(TOV_HCONN hConn, void* pAnswer,
                                         const TableBackupRequest* pRequest);
/* Restores one table. */
TOV_API int32_t TOV_CALL TOV_RestoreTable(TOV_HCONN hConn, void* pAnswer,
                                          const TableBackupRequest* pRequest);
/* Appends a data file to a table. */
TOV_API int32_t TOV_CALL TOV_FileAppendTable(TOV_HCONN hConn, void* pAnswer,
                                             const FileTableRequest* pRequest);
/* Writes nCount columns of a table out to a file; -1 for a negative count. */
TOV_API int32_t TOV_CALL TOV_TableToFile(TOV_HCONN hConn, void* pAnswer,
                                         const FileTableRequest* pRequest, const int32_t* pColumns,
                                         int32_t nCount);
/* Makes a backup. */
TOV_API int32_t TOV_CALL TOV_Backup(TOV_HCONN hConn, const BackupRequest* pRequest);
/* Restores a backup. */
TOV_API int32_t TOV_CALL TOV_Restore(TOV_HCONN hConn, const BackupRequest* pRequest);
/* Lists the dates of existing backups as one text (*pnBytes as for TOV_GetAllViewName). */
TOV_API int32_t TOV_CALL TOV_GetBakDateList(TOV_HCONN hConn, int32_t nValue,
                                            const TOV_WCHAR* szName, TOV_WCHAR* pwText,
                                            int32_t* pnBytes);

#endif
