/* Word segmentation and dictionaries. */
#ifndef QUIRN_TOV_DICT_H
#define QUIRN_TOV_DICT_H

#include "tov_base.h"
#include "tov_recordset.h"

/* ---- word segmentation ---- */

/* Cuts szText into words with the server's dictionaries; the text travels in the ANSI code page.
   *pnBytes: in, the size of pwOut in bytes (at least 1); out, on result 0 the size in bytes the
   segmented text takes in a wide buffer (when it is larger than pwOut, pwOut holds an empty text
   and the call can be repeated with a larger buffer); on other results what the transport left
   there (the reply length, the length needed with -1107, or the size + 8 when nothing arrived).
   pwOut is zeroed first. -1107 for a size below 1 or a null pwOut, -1 for a null pnBytes or
   szText; nothing is sent then. */
TOV_API int32_t TOV_CALL TOV_WordSegment(TOV_HCONN hConn, TOV_WCHAR* pwOut, int32_t* pnBytes,
                                         const TOV_WCHAR* szText);
/* The same in UTF-8. On result 0 *pnBytes is the size of the segmented text in bytes, and pwOut
   holds it only when it fits with its terminator; on other results pwOut and *pnBytes are left
   as they were. -1105 when the reply buffer cannot be allocated. */
TOV_API int32_t TOV_CALL TOV_NWordSegment(TOV_HCONN hConn, TOV_WCHAR* pwOut, int32_t* pnBytes,
                                          const TOV_WCHAR* szText);

/* ---- keyword-extraction dictionaries ---- */

/* Creates a keyword-extraction dictionary. */
TOV_API int32_t TOV_CALL TOV_KECreateDict(TOV_HCONN hConn, const TOV_WCHAR* szDict);
/* The list of dictionaries as one text. *pnBytes: in, the size of pwText in bytes; out, the bytes
   written without the terminator. */
TOV_API int32_t TOV_CALL TOV_KEGetDicts(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes);
/* The item numbers of szDict that match szText. *pnCount: in, the room of pdwIds in values (at
   least 1); out, the values written. When the server holds more values than the room, -1107 with
   the count needed in *pnCount and nothing written. A dictionary name longer than 508 ANSI bytes
   gives -1100. */
TOV_API int32_t TOV_CALL TOV_KEGetRids(TOV_HCONN hConn, uint32_t* pdwIds, int32_t* pnCount,
                                       const TOV_WCHAR* szDict, const TOV_WCHAR* szText);
/* The keywords of szText. nValueA is sent negated when nFlag is 0. */
TOV_API int32_t TOV_CALL TOV_KEGetKeyWords(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                           const TOV_WCHAR* szText, int32_t nValueA,
                                           int32_t nValueB, int32_t nFlag);
/* The text of item nItem of szDict. */
TOV_API int32_t TOV_CALL TOV_KELoadItem(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                        const TOV_WCHAR* szDict, int32_t nItem);
/* Stores szText as item nItem of szDict (-1: a new item). A dictionary name longer than 504 ANSI
   bytes gives -1100. */
TOV_API int32_t TOV_CALL TOV_KESaveItem(TOV_HCONN hConn, const TOV_WCHAR* szDict, int32_t nItem,
                                        const TOV_WCHAR* szText);
/* Adds szText as a new item of szDict. */
TOV_API int32_t TOV_CALL TOV_KENewItem(TOV_HCONN hConn, const TOV_WCHAR* szDict,
                                       const TOV_WCHAR* szText);
/* Deletes item nItem of szDict. */
TOV_API int32_t TOV_CALL TOV_KEDeleteItem(TOV_HCONN hConn, const TOV_WCHAR* szDict, int32_t nItem);

/* ---- text-mining dictionaries ---- */

/* Segments szText with the text-mining engine (nValueP and nValueQ are the server's options).
   -1100 for a null szText, pwText or pnBytes or a size below 1. */
TOV_API int32_t TOV_CALL TOV_TM_DataSegment(TOV_HCONN hConn, const TOV_WCHAR* szText,
                                            int32_t nValueP, int32_t nValueQ, TOV_WCHAR* pwText,
                                            int32_t* pnBytes);
/* Loads a dictionary; the server's 4-byte answer goes to pReply4 (-1 when it is null). */
TOV_API int32_t TOV_CALL TOV_TM_LoadDict(TOV_HCONN hConn, const TOV_WCHAR* szDict, void* pReply4);
/* Unloads the dictionary of a handle; the server's 4-byte answer goes to pReply4. */
TOV_API int32_t TOV_CALL TOV_TM_UnLoadDict(TOV_HCONN hConn, uint32_t dwDict, void* pReply4);
/* The server's result for the handle of a dictionary name. */
TOV_API int32_t TOV_CALL TOV_TM_GetDictHandle(TOV_HCONN hConn, const TOV_WCHAR* szDict);
/* Releases a dictionary handle. */
TOV_API int32_t TOV_CALL TOV_TM_DeleteDictHandle(TOV_HCONN hConn, uint32_t dwDict);

/* ---- sort system dictionaries ---- */

/* The head record of a sort system dictionary. The server gives the fields their meaning; the
   library copies the numbers bit for bit and converts the texts (each travels in as many ANSI
   bytes as the field has units, terminator included). */
typedef struct SortDictHead {
    uint32_t dwValue1;       /* offset 0 */
    uint32_t dwValue2;       /* offset 4 */
    uint32_t dwValue3;       /* offset 8 */
    uint32_t dwValue4;       /* offset 12 */
    uint32_t dwValue5;       /* offset 16 */
    uint32_t dwValue6;       /* offset 20 */
    uint8_t byValue1;        /* offset 24 */
    uint8_t byValue2;        /* offset 25 */
    uint16_t wValue;         /* offset 26 */
    uint32_t dwValue7;       /* offset 28 */
    uint32_t dwValue8;       /* offset 32 */
    uint32_t dwValue9;       /* offset 36 */
    uint32_t dwValue10;      /* offset 40 */
    TOV_WCHAR szText1[64];   /* offset 44 */
    TOV_WCHAR szText2[64];   /* offset 172 */
    TOV_WCHAR szText3[256];  /* offset 300 */
    TOV_WCHAR szText4[1024]; /* offset 812 */
    uint32_t dwValue11;      /* offset 2860 */
    uint32_t dwValue12;      /* offset 2864 */
} SortDictHead;
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue1) == 0, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue2) == 4, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue3) == 8, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue4) == 12, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue5) == 16, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue6) == 20, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, byValue1) == 24, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, byValue2) == 25, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, wValue) == 26, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue7) == 28, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue8) == 32, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue9) == 36, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue10) == 40, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, szText1) == 44, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, szText2) == 172, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, szText3) == 300, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, szText4) == 812, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue11) == 2860, "SortDictHead layout");
QUIRN_STATIC_ASSERT(offsetof(SortDictHead, dwValue12) == 2864, "SortDictHead layout");
QUIRN_STATIC_ASSERT(sizeof(SortDictHead) == 2868, "SortDictHead is 2868 bytes");

/* Creates a sort system dictionary with the given head (-1 for a null pHead). */
TOV_API int32_t TOV_CALL TOV_CreateSortSysDict(TOV_HCONN hConn, const TOV_WCHAR* szDict,
                                               const SortDictHead* pHead);
/* The names of all sort system dictionaries as one text. */
TOV_API int32_t TOV_CALL TOV_GetAllSortSysDictName(TOV_HCONN hConn, TOV_WCHAR* pwText,
                                                   int32_t* pnBytes);
/* Adds an item; the meaning of the two texts is the server's. */
TOV_API int32_t TOV_CALL TOV_AddSortSysDictItem(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                                const TOV_WCHAR* szText2);
/* Adds the items taken from tables. */
TOV_API int32_t TOV_CALL TOV_AddSortSysDictItemByTables(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                                        const TOV_WCHAR* szText2, int32_t nValue);
/* Deletes an item. */
TOV_API int32_t TOV_CALL TOV_DeleteSortSysDictItem(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                                   const TOV_WCHAR* szText2);
/* Updates a sort system dictionary. */
TOV_API int32_t TOV_CALL TOV_UpdateSortSysDict(TOV_HCONN hConn, const TOV_WCHAR* szDict);
/* Imports a sort system dictionary. */
TOV_API int32_t TOV_CALL TOV_ImportSortSysDict(TOV_HCONN hConn, const TOV_WCHAR* szText);
/* Reads the head of a dictionary into *pHead (left as it was on a negative result; -1 for a
   null pHead). */
TOV_API int32_t TOV_CALL TOV_GetSortSysDictHead(TOV_HCONN hConn, const TOV_WCHAR* szDict,
                                                SortDictHead* pHead);
/* Replaces the head of a dictionary (-1 for a null pHead). */
TOV_API int32_t TOV_CALL TOV_SetSortSysDictHead(TOV_HCONN hConn, const TOV_WCHAR* szDict,
                                                const SortDictHead* pHead);
/* Drops a sort system dictionary. */
TOV_API int32_t TOV_CALL TOV_DropSortSysDict(TOV_HCONN hConn, const TOV_WCHAR* szDict);

#endif
