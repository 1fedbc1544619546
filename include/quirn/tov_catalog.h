/* Field and index type tables, table structures, tables and catalog listings. */
#ifndef QUIRN_TOV_CATALOG_H
#define QUIRN_TOV_CATALOG_H

#include "tov_base.h"
#include "tov_recordset.h"

/* ---- table definition records (caller form) ----
   Texts are terminated UTF-16 strings in fixed arrays; numbers are little-endian. Apart from
   the table name, fieldCount, typeWord and length, every member belongs to the server and is
   carried across unchanged. */

/* The bit fields of FieldInfo.typeWord: typeLow in bits 0 to 3, typeSN (the field type number,
   1024 to 1049 for the known types) in bits 4 to 15. */
#define TOV_TYPEWORD_LOW(w) ((uint16_t)((w)&0x000Fu))
#define TOV_TYPEWORD_SN(w) ((uint16_t)(((w) >> 4) & 0x0FFFu))
#define TOV_TYPEWORD(sn, low) \
    ((uint16_t)((((uint16_t)(sn)&0x0FFFu) << 4) | ((uint16_t)(low)&0x000Fu)))

/* One field of a table, 392 bytes. */
typedef struct FieldInfo {
    TOV_WCHAR text1[64]; /* offset 0 */
    TOV_WCHAR text2[64]; /* offset 128 */
    TOV_WCHAR text3[48]; /* offset 256 */
    uint16_t typeWord;   /* offset 352: typeLow and typeSN, see TOV_TYPEWORD */
    uint16_t short1;
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
    uint32_t value4;
    uint32_t length; /* offset 372: the declared length */
    uint32_t value6;
    uint32_t value7;
    uint16_t short2;
    uint16_t short3;
    uint32_t value8;
} FieldInfo;
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, text2) == 128, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, text3) == 256, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, typeWord) == 352, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, short1) == 354, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, value1) == 356, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, value2) == 360, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, value3) == 364, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, value4) == 368, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, length) == 372, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, value6) == 376, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, value7) == 380, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, short2) == 384, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, short3) == 386, "FieldInfo layout");
QUIRN_STATIC_ASSERT(offsetof(FieldInfo, value8) == 388, "FieldInfo layout");
QUIRN_STATIC_ASSERT(sizeof(FieldInfo) == 392, "FieldInfo is 392 bytes");

/* The attributes of a table, 756 bytes. */
typedef struct TableInfo {
    uint32_t value1;      /* offset 0 */
    uint32_t value2;      /* offset 4 */
    TOV_WCHAR text1[128]; /* offset 8 */
    TOV_WCHAR text2[128]; /* offset 264 */
    TOV_WCHAR text3[16];  /* offset 520 */
    uint16_t short1;      /* offset 552 */
    uint16_t short2;      /* offset 554 */
    uint8_t bytes1[9];    /* offset 556 */
    uint8_t bytes2[27];   /* offset 565 */
    uint32_t value3;      /* offset 592 */
    uint32_t value4;      /* offset 596 */
    TOV_WCHAR text4[16];  /* offset 600 */
    uint32_t value5;      /* offset 632 */
    uint8_t bytes3[40];   /* offset 636 */
    uint32_t value6;      /* offset 676 */
    TOV_WCHAR text5[16];  /* offset 680 */
    TOV_WCHAR text6[16];  /* offset 712 */
    uint32_t value7;      /* offset 744 */
    int32_t fieldCount;   /* offset 748: the number of FieldInfo records that follow */
    uint32_t value8;      /* offset 752 */
} TableInfo;
QUIRN_STATIC_ASSERT(offsetof(TableInfo, value2) == 4, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, text1) == 8, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, text2) == 264, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, text3) == 520, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, short1) == 552, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, short2) == 554, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, bytes1) == 556, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, bytes2) == 565, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, value3) == 592, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, value4) == 596, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, text4) == 600, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, value5) == 632, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, bytes3) == 636, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, value6) == 676, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, text5) == 680, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, text6) == 712, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, value7) == 744, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, fieldCount) == 748, "TableInfo layout");
QUIRN_STATIC_ASSERT(offsetof(TableInfo, value8) == 752, "TableInfo layout");
QUIRN_STATIC_ASSERT(sizeof(TableInfo) == 756, "TableInfo is 756 bytes");

/* A table definition: 1272 bytes of header, then info.fieldCount FieldInfo records. The struct
   has room for one field; a definition of n fields takes 1272 + 392 * n bytes (at least
   sizeof(TableStructure) when n is 1). */
typedef struct TableStructure {
    TOV_WCHAR name[256]; /* offset 0: the table name */
    uint32_t size;       /* offset 512: byte length of the block as the server sees it */
    TableInfo info;      /* offset 516 */
    FieldInfo fields[1]; /* offset 1272: info.fieldCount records */
} TableStructure;
QUIRN_STATIC_ASSERT(offsetof(TableStructure, size) == 512, "TableStructure layout");
QUIRN_STATIC_ASSERT(offsetof(TableStructure, info) == 516, "TableStructure layout");
QUIRN_STATIC_ASSERT(offsetof(TableStructure, fields) == 1272, "TableStructure layout");
QUIRN_STATIC_ASSERT(sizeof(TableStructure) == 1664, "TableStructure with one field is 1664 bytes");

/* One extra item of a structure change (TOV_ModiTableStruEx), 544 bytes. */
typedef struct ModifyItem {
    TOV_WCHAR text1[128]; /* offset 0 */
    TOV_WCHAR text2[128]; /* offset 256 */
    uint8_t bytes1[32];   /* offset 512 */
} ModifyItem;
QUIRN_STATIC_ASSERT(offsetof(ModifyItem, text2) == 256, "ModifyItem layout");
QUIRN_STATIC_ASSERT(offsetof(ModifyItem, bytes1) == 512, "ModifyItem layout");
QUIRN_STATIC_ASSERT(sizeof(ModifyItem) == 544, "ModifyItem is 544 bytes");

/* ---- field and index type tables (on the client, no connection) ---- */

/* Writes the name of field type nSN (1024 to 1049) into szName as 16 wide characters, the
   name then zeros: 0, or -1100 and an empty name for an unknown number (-1: null szName). */
TOV_API int32_t TOV_CALL TOV_GetFieldTypeNameBySN(uint32_t nSN, TOV_WCHAR* szName);
/* The number of the field type named szName (A to Z compared without case), or -1100. */
TOV_API int32_t TOV_CALL TOV_GetSNByFieldTypeName(const TOV_WCHAR* szName);
/* The same for the index types (2048 to 2086). */
TOV_API int32_t TOV_CALL TOV_GetIndexTypeNameBySN(uint32_t nSN, TOV_WCHAR* szName);
TOV_API int32_t TOV_CALL TOV_GetSNByIndexTypeName(const TOV_WCHAR* szName);
/* The field type table as one text "nSN:name:maxLen:declaredLen:class,...". *pnLen counts
   characters without the terminator: in, the capacity (room for *pnLen + 1 characters); out,
   the list's length. 0, -1 for a null argument, or -1107 when the capacity is too small. */
TOV_API int32_t TOV_CALL TOV_GetFieldTypeList(TOV_WCHAR* szOut, int32_t* pnLen);
/* The index type table as one text "nSN:name:kind:class,...", as TOV_GetFieldTypeList. */
TOV_API int32_t TOV_CALL TOV_GetIndexTypeList(TOV_WCHAR* szOut, int32_t* pnLen);

/* ---- tables ----
   Byte counts (pnBytes) are in/out: in, the caller buffer's size; out, the bytes written or,
   with -1107, the bytes needed. A null required pointer gives -1, a negative record count or
   list length -1100, both with nothing sent; a byte count of 0 or less for
   TOV_GetTableInfoByName is sent and gets -1107 once the server has data. */

/* Reads the definition of szTable into pDef, a buffer of *pnBytes bytes; *pnBytes out: the
   bytes written, 1272 + 392 * info.fieldCount (or needed, with -1107). With result 0 the field
   lengths are corrected against the field type table. -1106 for a malformed reply. */
TOV_API int32_t TOV_CALL TOV_GetTableInfoByName(TOV_HCONN hConn, TableStructure* pDef,
                                                int32_t* pnBytes, const TOV_WCHAR* szTable);
/* Creates a table from its definition (the size member is computed by the library). */
TOV_API int32_t TOV_CALL TOV_CreateTable(TOV_HCONN hConn, const TableStructure* pDef);
/* The same with an extra text of up to 127 narrow bytes. */
TOV_API int32_t TOV_CALL TOV_CreateTable2(TOV_HCONN hConn, const TableStructure* pDef,
                                          const TOV_WCHAR* szText1);
/* Changes a table's structure: pDef (its size member sent as given) and the counted list pList
   (pList[0] = n, then n integers). Up to 4 answer bytes go to pAnswer (may be null). */
TOV_API int32_t TOV_CALL TOV_ModiTableStru(TOV_HCONN hConn, void* pAnswer,
                                           const TableStructure* pDef, const int32_t* pList);
/* The same with nItems extra items. */
TOV_API int32_t TOV_CALL TOV_ModiTableStruEx(TOV_HCONN hConn, void* pAnswer,
                                             const TableStructure* pDef, const int32_t* pList,
                                             const ModifyItem* pItems, int32_t nItems);
TOV_API int32_t TOV_CALL TOV_DropTableByName(TOV_HCONN hConn, const TOV_WCHAR* szTable);
TOV_API int32_t TOV_CALL TOV_ClearTableByName(TOV_HCONN hConn, const TOV_WCHAR* szTable);
TOV_API int32_t TOV_CALL TOV_ImportTable(TOV_HCONN hConn, const TOV_WCHAR* szTable);
TOV_API int32_t TOV_CALL TOV_PackTable(TOV_HCONN hConn, const TOV_WCHAR* szTable);
TOV_API int32_t TOV_CALL TOV_OpenTable(TOV_HCONN hConn, const TOV_WCHAR* szTable);
/* The result is the table's handle on the server. */
TOV_API int32_t TOV_CALL TOV_GetTableHandle(TOV_HCONN hConn, const TOV_WCHAR* szTable);
/* Looks up the table's handle, then closes the table by that handle. */
TOV_API int32_t TOV_CALL TOV_CloseTable(TOV_HCONN hConn, const TOV_WCHAR* szTable);
TOV_API int32_t TOV_CALL TOV_ImportTable2(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                          const TOV_WCHAR* szText2);
TOV_API int32_t TOV_CALL TOV_MoveTable(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                       const TOV_WCHAR* szText2);
/* Renames szTable to szName; szName and szText1 may be null. */
TOV_API int32_t TOV_CALL TOV_TableRename(TOV_HCONN hConn, const TOV_WCHAR* szTable,
                                         const TOV_WCHAR* szName, const TOV_WCHAR* szText1);
/* Creates a union table; szText1 and szText2 are required, szText3 and szText4 may be null. */
TOV_API int32_t TOV_CALL TOV_CreateUnionTable(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                              const TOV_WCHAR* szText2, const TOV_WCHAR* szText3,
                                              const TOV_WCHAR* szText4);
/* Describes a union table as one text into pwText (*pnBytes bytes in, bytes written out). */
TOV_API int32_t TOV_CALL TOV_GetUnionTableInfo(TOV_HCONN hConn, const TOV_WCHAR* szName,
                                               TOV_WCHAR* pwText, int32_t* pnBytes);

/* ---- catalog listings ----
   Text lists go into pwText, *pnBytes bytes in, the bytes written (without the terminator)
   out; their inner format is the server's. */

TOV_API int32_t TOV_CALL TOV_GetAllTableName(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes);
TOV_API int32_t TOV_CALL TOV_GetCanBakTableName(TOV_HCONN hConn, TOV_WCHAR* pwText,
                                                int32_t* pnBytes);
TOV_API int32_t TOV_CALL TOV_GetAllTableType(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes);
TOV_API int32_t TOV_CALL TOV_GetAllDatabaseName(TOV_HCONN hConn, TOV_WCHAR* pwText,
                                                int32_t* pnBytes);
TOV_API int32_t TOV_CALL TOV_GetSysDbList(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes);
/* The result is the server's answer for nValue. */
TOV_API int32_t TOV_CALL TOV_GetTableType(TOV_HCONN hConn, int32_t nValue);
/* The result is the number of databases. */
TOV_API int32_t TOV_CALL TOV_GetDatabaseCount(TOV_HCONN hConn);
/* The name of database nIndex into pwText, a buffer of nBufBytes bytes (the length written is
   not returned). */
TOV_API int32_t TOV_CALL TOV_GetDatabaseName(TOV_HCONN hConn, int32_t nIndex, TOV_WCHAR* pwText,
                                             int32_t nBufBytes);
TOV_API int32_t TOV_CALL TOV_GetTablesListInDB(TOV_HCONN hConn, const TOV_WCHAR* szDbName,
                                               TOV_WCHAR* pwText, int32_t* pnBytes);
/* nMode 0: the tables of szDbName as text, as TOV_GetTablesListInDB. nMode 1: their headers,
   one 1664-byte TableStructure per table of which name, size and info are written; *pnBytes
   out: 1664 per table (or needed, with -1107). Other modes: -1, nothing sent. */
TOV_API int32_t TOV_CALL TOV_GetTablesListInDBEx(TOV_HCONN hConn, const TOV_WCHAR* szDbName,
                                                 void* pOut, int32_t* pnBytes, int32_t nMode);
/* Writes the key of a server-side query over the tables of szDbName to pKey. */
TOV_API int32_t TOV_CALL TOV_GetTablesQueryInDB(TOV_HCONN hConn, const TOV_WCHAR* szDbName,
                                                QueryKey* pKey);
/* The database that szTable belongs to, as one text. */
TOV_API int32_t TOV_CALL TOV_GetDBNameofTable(TOV_HCONN hConn, const TOV_WCHAR* szTable,
                                              TOV_WCHAR* pwText, int32_t* pnBytes);
/* The key of a server-side query over the fields of all tables; iQueryNo is -1 on failure. */
TOV_API QueryKey TOV_CALL TOV_GetTablesFieldsList(TOV_HCONN hConn);

#endif
