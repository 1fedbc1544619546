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

#endif
