/* Server files, configuration files, server logs and scheduled events. */
#ifndef QUIRN_TOV_SERVER_FILES_H
#define QUIRN_TOV_SERVER_FILES_H

#include "tov_base.h"
#include "tov_maint.h"
#include "tov_recordset.h"
#include "tov_sql.h"

/* ---- the server's file system ---- */

/* One disk of the server machine: 12 bytes whose meaning is the server's, carried unchanged. */
typedef struct DiskInfo {
    uint8_t abData[12];
} DiskInfo;
QUIRN_STATIC_ASSERT(sizeof(DiskInfo) == 12, "DiskInfo is 12 bytes");

/* One entry of a server directory. At most 255 narrow bytes of the name reach the caller. */
typedef struct DirEntry {
    TOV_WCHAR Name[256]; /* offset 0 */
    uint32_t Value;      /* offset 512: the server's, carried unchanged */
} DirEntry;
QUIRN_STATIC_ASSERT(offsetof(DirEntry, Name) == 0, "DirEntry layout");
QUIRN_STATIC_ASSERT(offsetof(DirEntry, Value) == 512, "DirEntry layout");
QUIRN_STATIC_ASSERT(sizeof(DirEntry) == 516, "DirEntry is 516 bytes");

/* Source and target of a copy or rename; each reaches the server as a 260-byte narrow field
   (a longer path is cut at a character boundary). */
typedef struct PathPair {
    TOV_WCHAR Source[260]; /* offset 0 */
    TOV_WCHAR Target[260]; /* offset 520 */
} PathPair;
QUIRN_STATIC_ASSERT(offsetof(PathPair, Source) == 0, "PathPair layout");
QUIRN_STATIC_ASSERT(offsetof(PathPair, Target) == 520, "PathPair layout");
QUIRN_STATIC_ASSERT(sizeof(PathPair) == 1040, "PathPair is 1040 bytes");

/* The request of TOV_WriteFile and TOV_ReadFile. For a write, Length bytes of Data follow
   Length directly (allocate sizeof(FileBlock) + Length bytes); a read sends no Data. Arg1 and
   Arg2 (and Length of a read) are the server's, passed unchanged. */
typedef struct FileBlock {
    TOV_WCHAR Path[260]; /* offset 0: server path of the file, a 260-byte narrow field */
    uint32_t Arg1;       /* offset 520 */
    uint32_t Arg2;       /* offset 524 */
    int32_t Length;      /* offset 528 */
    uint8_t Data[];      /* offset 532 */
} FileBlock;
QUIRN_STATIC_ASSERT(offsetof(FileBlock, Path) == 0, "FileBlock layout");
QUIRN_STATIC_ASSERT(offsetof(FileBlock, Arg1) == 520, "FileBlock layout");
QUIRN_STATIC_ASSERT(offsetof(FileBlock, Arg2) == 524, "FileBlock layout");
QUIRN_STATIC_ASSERT(offsetof(FileBlock, Length) == 528, "FileBlock layout");
QUIRN_STATIC_ASSERT(offsetof(FileBlock, Data) == 532, "FileBlock layout");
QUIRN_STATIC_ASSERT(sizeof(FileBlock) == 532, "FileBlock's fixed part is 532 bytes");

/* The disks of the server. *pnCount: in, the room of pList (1 to 128); out, the records
   returned. -1107 for a room outside 1 to 128 or a null pList, -1 for a null pnCount; nothing
   is sent then. On a result other than 0 the list and the count are left as they were. */
TOV_API int32_t TOV_CALL TOV_GetServerDiskInfo(TOV_HCONN hConn, DiskInfo* pList, int32_t* pnCount);
/* The server's count for a directory; the path reaches the server as at most 255 narrow bytes. */
TOV_API int32_t TOV_CALL TOV_GetServerDirCount(TOV_HCONN hConn, const TOV_WCHAR* szPath);
/* The entries of a server directory. *pnCount: in, the room of pList (at least 1); out, the
   entries returned, never more than the room. nValueA and nValueB are the server's, passed
   unchanged. -1107 for a room below 1 or a null pList, -1100 for a room larger than one reply
   can carry, -1 for a null pnCount; nothing is sent then. On a result other than 0 the list and
   the count are left as they were. */
TOV_API int32_t TOV_CALL TOV_GetServerDirList(TOV_HCONN hConn, DirEntry* pList, int32_t* pnCount,
                                              const TOV_WCHAR* szPath, uint32_t nValueA,
                                              uint32_t nValueB);
/* Copies files, copies a directory, renames a file or directory (-1 for a null pPaths). */
TOV_API int32_t TOV_CALL TOV_CopyFiles(TOV_HCONN hConn, const PathPair* pPaths);
TOV_API int32_t TOV_CALL TOV_CopyDir(TOV_HCONN hConn, const PathPair* pPaths);
TOV_API int32_t TOV_CALL TOV_FileRename(TOV_HCONN hConn, const PathPair* pPaths);
/* Creates a directory, deletes files, removes a directory, asks whether a file exists. A null
   path is the empty path. */
TOV_API int32_t TOV_CALL TOV_MakeDir(TOV_HCONN hConn, const TOV_WCHAR* szPath);
TOV_API int32_t TOV_CALL TOV_DeleteFiles(TOV_HCONN hConn, const TOV_WCHAR* szPath);
TOV_API int32_t TOV_CALL TOV_RemoveDir(TOV_HCONN hConn, const TOV_WCHAR* szPath);
TOV_API int32_t TOV_CALL TOV_FileIsExist(TOV_HCONN hConn, const TOV_WCHAR* szPath);
/* Writes pBlock->Length bytes of pBlock->Data to the server in one request. -1 for a null
   pBlock, -1100 for a negative Length or one too large for a request; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_WriteFile(TOV_HCONN hConn, const FileBlock* pBlock);
/* Reads a piece of a server file as the server's 4-byte value followed by a wide text.
   *pnLength: in, the room of pBuffer in UTF-16 units (pBuffer holds twice as many bytes; at most
   that many reply bytes are accepted); out, on a result of 0 or more, the units of the text
   written from byte 4 of pBuffer, terminator included (0 when the text does not fit or the reply
   holds none). On a negative result pBuffer and *pnLength are left as they were. -1 for a null
   pointer, -1100 for a negative room; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_ReadFile(TOV_HCONN hConn, void* pBuffer, int32_t* pnLength,
                                      const FileBlock* pRequest);

/* ---- configuration files on the server ---- */

/* One entry of a section-and-key configuration file on the server. Length is the size in bytes
   of the value's narrow field on the wire; for a write, Value is the terminated wide value
   (at most Length - 1 narrow bytes of it are sent); for a read, the first bytes of Value (up to
   4, and never more than Length) are sent unconverted. Section and key reach the server as at
   most 31 narrow bytes, the file path as at most 259. */
typedef struct IniEntry {
    TOV_WCHAR File[260];   /* offset 0 */
    TOV_WCHAR Section[32]; /* offset 520 */
    TOV_WCHAR Key[32];     /* offset 584 */
    int32_t Length;        /* offset 648 */
    TOV_WCHAR Value[];     /* offset 652 */
} IniEntry;
QUIRN_STATIC_ASSERT(offsetof(IniEntry, File) == 0, "IniEntry layout");
QUIRN_STATIC_ASSERT(offsetof(IniEntry, Section) == 520, "IniEntry layout");
QUIRN_STATIC_ASSERT(offsetof(IniEntry, Key) == 584, "IniEntry layout");
QUIRN_STATIC_ASSERT(offsetof(IniEntry, Length) == 648, "IniEntry layout");
QUIRN_STATIC_ASSERT(offsetof(IniEntry, Value) == 652, "IniEntry layout");
QUIRN_STATIC_ASSERT(sizeof(IniEntry) == 652, "IniEntry's fixed part is 652 bytes");

/* Write one entry as a text or as a structured value. -1 for a null pEntry, -1100 for a
   negative Length or one too large for a request; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_INIWriteString(TOV_HCONN hConn, const IniEntry* pEntry);
TOV_API int32_t TOV_CALL TOV_INIWriteStruct(TOV_HCONN hConn, const IniEntry* pEntry);
/* Read one entry as wide text. *pnBytes: in, the size of pwText in bytes; out, the bytes
   written without the terminator (unchanged when the reply is empty). -1107 when the text does
   not fit or the size is below 2, -1 for a null pointer, -1100 for a negative Length. */
TOV_API int32_t TOV_CALL TOV_INIReadString(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                           const IniEntry* pEntry);
TOV_API int32_t TOV_CALL TOV_INIReadStruct(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                           const IniEntry* pEntry);

/* ---- server logs and the tables behind a record ---- */

/* The list of the server's log files as one text. *pnBytes: in, the size of pwText in bytes;
   out, the bytes written without the terminator (unchanged when the reply is empty). */
TOV_API int32_t TOV_CALL TOV_GetServerLogList(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes);
/* Lines of a server log. *pnLength: in, the room of pwText in UTF-16 units (at least 1); out,
   on result 0, the server's count N. pwText receives at most min(N, room) units, terminator
   included. nValue4 and nValue5 are the server's. -1107 for a room below 1 or a null pwText, -1
   for a null pnLength; nothing is sent then. Other results leave pwText and *pnLength alone. */
TOV_API int32_t TOV_CALL TOV_GetServerLogLines(TOV_HCONN hConn, TOV_WCHAR* pwText,
                                               int32_t* pnLength, uint32_t nValue4,
                                               uint32_t nValue5);
/* The names of the tables that the current record of a record set comes from, 256 UTF-16 units
   each. *pnCount: in, the room of pwNames in names (at least 1); out, the names returned. -1 when
   the server names no table, more than the room, or more than its reply holds (the count is left
   as it was then); -1107 for a room below 1 or a null pwNames, -1 for a null pnCount or pHandle,
   -1100 for a room larger than one reply can carry; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_GetTableNameByRecord(TOV_HCONN hConn, TOV_WCHAR* pwNames,
                                                  int32_t* pnCount, const RecordSetHandle* pHandle);

/* ---- scheduled events ---- */

/* When and how often the server runs an event: 12 bytes whose meaning is the server's, carried
   unchanged. */
typedef struct EventPlan {
    uint8_t abPlan[12];
} EventPlan;
QUIRN_STATIC_ASSERT(sizeof(EventPlan) == 12, "EventPlan is 12 bytes");

/* One event the server holds. Value1, Plan, Value2 and Text are the server's; at most 255
   narrow bytes of the text reach the caller. */
typedef struct EventEntry {
    uint32_t Value1;     /* offset 0 */
    EventPlan Plan;      /* offset 4 */
    uint32_t Value2;     /* offset 16 */
    TOV_WCHAR Text[256]; /* offset 20 */
} EventEntry;
QUIRN_STATIC_ASSERT(offsetof(EventEntry, Value1) == 0, "EventEntry layout");
QUIRN_STATIC_ASSERT(offsetof(EventEntry, Plan) == 4, "EventEntry layout");
QUIRN_STATIC_ASSERT(offsetof(EventEntry, Value2) == 16, "EventEntry layout");
QUIRN_STATIC_ASSERT(offsetof(EventEntry, Text) == 20, "EventEntry layout");
QUIRN_STATIC_ASSERT(sizeof(EventEntry) == 532, "EventEntry is 532 bytes");

/* Asks the server about the event named by nValue. */
TOV_API int32_t TOV_CALL TOV_QueryEvent(TOV_HCONN hConn, uint32_t nValue);
/* Hands the server a request for command nMain:nSub to keep and run by *pPlan. What pData1 and
   pData2 are depends on the command:
     32:5, 58:0, 57:1   pData1 a wide text; pData2 not used;
     59:0, 60:0         pData1 a TableBackupRequest; pData2 not used;
     35:0               pData1 a FileTableRequest; pData2 not used;
     67:1               pData1 an ExportRequest (its nSize is not read; its body is read up to
                        its terminator); pData2 a wide text;
     61:0               pData1 nLen1 bytes and pData2 nLen2 bytes, sent unchanged;
     any other          pData1 and pData2 wide texts.
   Texts travel in the ANSI code page with their terminators (a null text is an empty block);
   nLen1 and nLen2 are used only by 61:0. -1 for a null pPlan or a null record, -1 for a null
   pointer with a positive length and -1100 for a negative length (61:0); nothing is sent then.
   The server's answer is not passed on. */
TOV_API int32_t TOV_CALL TOV_SetEvent(TOV_HCONN hConn, const EventPlan* pPlan, uint32_t nMain,
                                      uint32_t nSub, const void* pData1, int32_t nLen1,
                                      const void* pData2, int32_t nLen2);
/* Deletes the event named by nValue1 and nValue2. */
TOV_API int32_t TOV_CALL TOV_DeleteEvent(TOV_HCONN hConn, uint32_t nValue1, uint32_t nValue2);
/* The events of the server's plan and of its queue. *pnCount: in, the room of pList (at least
   1); out, the events returned, never more than the room. *pValue is the server's selector.
   -1107 for a room below 1 or a null pList, -1100 for a room larger than one reply can carry,
   -1 for a null pnCount or pValue; nothing is sent then. On a result other than 0 the list and
   the count are left as they were. */
TOV_API int32_t TOV_CALL TOV_GetEventPlan(TOV_HCONN hConn, EventEntry* pList, int32_t* pnCount,
                                          const uint32_t* pValue);
TOV_API int32_t TOV_CALL TOV_GetEventQueue(TOV_HCONN hConn, EventEntry* pList, int32_t* pnCount,
                                           const uint32_t* pValue);

#endif
