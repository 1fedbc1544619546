// Field and index type tables: number and name lookups and the list texts, all on the client.
#include "api/catalog/type_tables.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "api/road/road.h"
#include "quirn/tov_catalog.h"

namespace quirn::api {
namespace {

// Row position carries meaning: applyTypeLength indexes this table with the type number minus the
// first number. A new type therefore goes at the end with the next number, and the count asserted
// below changes with it. The order here is also the order of the list text.
constexpr FieldTypeInfo kFieldTypes[] = {
    {1024, u"INTEGER", 32, 1, 0},       {1025, u"DATE", 32, 1, 3},
    {1026, u"TIME", 32, 1, 3},          {1027, u"NUM", 32, 1, 0},
    {1028, u"INT64", 32, 1, 0},         {1029, u"AUTO", 12, 1, 0},
    {1030, u"CHAR", 255, 1, 1},         {1031, u"VCHAR", 255, 0, 1},
    {1032, u"MVCHAR", 32767, 0, 1},     {1033, u"LMVCHAR", 2147483647, 0, 1},
    {1034, u"VECTOR", 32767, 0, 100},   {1035, u"MTEXT", 32767, 0, 2},
    {1036, u"LTEXT", 2147483647, 0, 2}, {1037, u"VIRTUAL", 0, 0, 100},
    {1038, u"SOB", 255, 0, 4},          {1039, u"LOB", 2147483647, 0, 4},
    {1040, u"DOB", 2147483647, 0, 4},   {1041, u"DOCUMENT", 2147483647, 0, 5},
    {1042, u"DOCPATH", 32767, 0, 5},    {1043, u"TNAME", 0, 0, 100},
    {1044, u"TANAME", 0, 0, 100},       {1045, u"RECORDID", 0, 0, 100},
    {1046, u"RELEVANT", 0, 0, 100},     {1047, u"SNAPSHOT", 0, 0, 100},
    {1048, u"XML", 2147483647, 0, 100}, {1049, u"PTEXT", 2147483647, 0, 2},
};
static_assert(std::size(kFieldTypes) == 26);

// Several names, such as INTEGER, CHAR and VECTOR, also occur in the field table under other
// numbers, so a name or number has meaning only together with its table.
constexpr IndexTypeInfo kIndexTypes[] = {
    {2048, u"NONE", 7, 100},
    {2049, u"INTEGER", 6, 0},
    {2050, u"QINTEGER", 6, 0},
    {2051, u"DATE", 6, 0},
    {2052, u"QDATE", 6, 0},
    {2053, u"TIME", 6, 0},
    {2054, u"NUM", 6, 0},
    {2055, u"INT64", 6, 0},
    {2056, u"CHAR", 4, 1},
    {2057, u"ECHAR", 4, 1},
    {2058, u"MVCHAR", 4, 1},
    {2059, u"EMVCHAR", 4, 1},
    {2060, u"WORD", 4, 1},
    {2061, u"STRING", 4, 2},
    {2062, u"STRCHAR", 4, 2},
    {2063, u"MSTRCHAR", 4, 2},
    {2064, u"TEXT", 1, 2},
    {2065, u"TEXTCHAR", 1, 2},
    {2066, u"LTEXT", 1, 2},
    {2067, u"LTEXTCHAR", 1, 2},
    {2068, u"LFTEXT", 1, 2},
    {2069, u"TITLE", 1, 2},
    {2070, u"ABSTRACT", 1, 2},
    {2071, u"COMPACTQTEXT", 1, 2},
    {2072, u"QTEXT", 1, 2},
    {2073, u"TYTDTEXT", 1, 2},
    {2074, u"TYTEXT", 1, 2},
    {2075, u"FINGERPRINT", 1, 100},
    {2076, u"VECTOR", 5, 100},
    {2077, u"MIX", 5, 100},
    {2078, u"SEARCHENGINE", 1, 100},
    {2079, u"EXTITLE", 1, 2},
    {2080, u"MLQTEXT", 1, 2},
    {2081, u"FINGERPRINTD", 1, 100},
    {2082, u"MVSM", 5, 100},
    {2083, u"SVSM", 5, 100},
    {2084, u"EXTITLECHAR", 1, 2},
    {2085, u"QSTRING", 1, 2},
    {2086, u"QSTRCHAR", 1, 2},
};
static_assert(std::size(kIndexTypes) == 39);

// Checks that row i carries the number first + i, which rules out gaps, duplicates and swapped
// rows at once. Being constexpr, it can run inside the assertions below.
template <typename Row>
constexpr bool numberedInOrder(const Row* rows, size_t n, int32_t first) {
    for (size_t i = 0; i < n; ++i)
        if (rows[i].nSN != first + static_cast<int32_t>(i)) return false;
    return true;
}
// The build stops if a row is out of place; without this, a misplaced row would make the length
// rule apply another type's length.
static_assert(numberedInOrder(kFieldTypes, std::size(kFieldTypes), kFirstFieldTypeSN));
static_assert(numberedInOrder(kIndexTypes, std::size(kIndexTypes), kFirstIndexTypeSN));

// Type names are plain ASCII: only A to Z fold, so no locale can make two names equal.
char16_t foldAsciiUpper(char16_t c) {
    // Lower-case letters sit 32 above their capitals, so 'a' (97) becomes 65. Other characters
    // pass through unchanged.
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// Walks both strings in step, so both must end in a zero. The end test comes after the comparison
// and so needs to look at one string only: a shorter name fails on its terminator, as NUM does
// against NUMX.
bool sameName(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        if (foldAsciiUpper(*a) != foldAsciiUpper(*b)) return false;
        if (*a == 0) return true;
    }
}

// szName must have room for 16 characters whatever the length of the name, because the whole array
// is copied.
template <typename Row>
int32_t nameBySN(std::span<const Row> rows, uint32_t nSN, char16_t* szName) {
    if (szName == nullptr) return kNullArgument;
    for (const Row& row : rows) {
        // Compared as unsigned, so a caller's number above INT32_MAX is never converted to a
        // negative one; it simply matches no row.
        if (static_cast<uint32_t>(row.nSN) != nSN) continue;
        std::memcpy(szName, row.szName, sizeof row.szName);  // the name, zero-filled to 16
        szName[15] = 0;
        return 0;
    }
    // An unknown number leaves an empty string, so the caller does not read old buffer contents as
    // a name.
    szName[0] = 0;
    return kBadArgument;
}

// Returns the type number, or kBadArgument for a null or unknown name. That code is negative and
// the table numbers start at 1024 or 2048, so one return value can carry both.
template <typename Row>
int32_t snByName(std::span<const Row> rows, const char16_t* szName) {
    if (szName == nullptr) return kBadArgument;
    for (const Row& row : rows)
        if (sameName(row.szName, szName)) return row.nSN;
    return kBadArgument;
}

std::string narrowName(const char16_t* name) {
    std::string s;
    // The limit of 16 stops the loop even at a name without a terminator. Narrowing by cast loses
    // nothing because the names are ASCII.
    for (int i = 0; i < 16 && name[i] != 0; ++i) s += static_cast<char>(name[i]);
    return s;
}

// Formats one row as number, name and three values, for example 1030:CHAR:255:1:1. The casts to
// long match %ld whatever the width of the members.
std::string entry(const FieldTypeInfo& r) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d:%s:%ld:%ld:%ld", r.nSN, narrowName(r.szName).c_str(),
                  static_cast<long>(r.nMaxLen), static_cast<long>(r.bDeclaredLen),
                  static_cast<long>(r.nClass));
    return buf;
}
// Index rows have one value fewer, for example 2056:CHAR:4:1.
std::string entry(const IndexTypeInfo& r) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d:%s:%ld:%ld", r.nSN, narrowName(r.szName).c_str(),
                  static_cast<long>(r.nKind), static_cast<long>(r.nClass));
    return buf;
}

// *pnLen counts characters without the terminator: a capacity of L needs room for L + 1.
template <typename Row>
int32_t listRows(std::span<const Row> rows, char16_t* szOut, int32_t* pnLen) {
    if (szOut == nullptr || pnLen == nullptr) return kNullArgument;
    const int32_t capacity = *pnLen;
    if (capacity > 0) std::memset(szOut, 0, static_cast<size_t>(capacity));
    // The whole text is built first, because its length has to be reported even when it does not
    // fit.
    std::string list;
    for (const Row& row : rows) {
        // The comma goes before every row but the first, so the text has none at its end.
        if (!list.empty()) list += ',';
        list += entry(row);
    }
    const auto L = static_cast<int32_t>(list.size());
    *pnLen = L;
    // *pnLen already holds the needed length here, so the caller can allocate that many characters
    // plus one and call again. A first call with capacity 0 works as a size query, but szOut must
    // still not be null.
    if (capacity < L) return kBufferTooSmall;
    for (size_t i = 0; i < static_cast<size_t>(L); ++i)
        szOut[i] = static_cast<char16_t>(static_cast<unsigned char>(list[i]));
    // This is the one character beyond the counted capacity: with capacity equal to L the call
    // succeeds and writes L + 1 characters.
    szOut[L] = 0;
    return 0;
}

}  // namespace

// The span refers to the constant table itself, so it stays valid for the whole run and copies no
// rows.
std::span<const FieldTypeInfo> fieldTypes() {
    return kFieldTypes;
}
std::span<const IndexTypeInfo> indexTypes() {
    return kIndexTypes;
}

}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

// Looks in the field table only: 1030 yields CHAR, while the index number 2056 yields an empty
// name and kBadArgument.
TOV_API int32_t TOV_GetFieldTypeNameBySN(uint32_t nSN, TOV_WCHAR* szName) {
    return guarded(__func__, [&] { return nameBySN(fieldTypes(), nSN, szName); });
}

// Case is ignored for ASCII letters, so "char" and "CHAR" both give 1030.
TOV_API int32_t TOV_GetSNByFieldTypeName(const TOV_WCHAR* szName) {
    return guarded(__func__, [&] { return snByName(fieldTypes(), szName); });
}

TOV_API int32_t TOV_GetIndexTypeNameBySN(uint32_t nSN, TOV_WCHAR* szName) {
    return guarded(__func__, [&] { return nameBySN(indexTypes(), nSN, szName); });
}

// The same name gives a different number here than in the field lookup: "CHAR" is 2056.
TOV_API int32_t TOV_GetSNByIndexTypeName(const TOV_WCHAR* szName) {
    return guarded(__func__, [&] { return snByName(indexTypes(), szName); });
}

TOV_API int32_t TOV_GetFieldTypeList(TOV_WCHAR* szOut, int32_t* pnLen) {
    return guarded(__func__, [&] { return listRows(fieldTypes(), szOut, pnLen); });
}

// Takes *pnLen as the capacity in characters and replaces it with the length of the text, so it
// must be set again before the buffer is reused.
TOV_API int32_t TOV_GetIndexTypeList(TOV_WCHAR* szOut, int32_t* pnLen) {
    return guarded(__func__, [&] { return listRows(indexTypes(), szOut, pnLen); });
}
