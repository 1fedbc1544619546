// The field and index type tables: lookups by number and by name, and the list texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quirn/tov.h"

namespace {

// The two lists as the server's clients know them, row for row.
const std::u16string kFieldList =
    u"1024:INTEGER:32:1:0,1025:DATE:32:1:3,1026:TIME:32:1:3,1027:NUM:32:1:0,1028:INT64:32:1:0,"
    u"1029:AUTO:12:1:0,1030:CHAR:255:1:1,1031:VCHAR:255:0:1,1032:MVCHAR:32767:0:1,"
    u"1033:LMVCHAR:2147483647:0:1,1034:VECTOR:32767:0:100,1035:MTEXT:32767:0:2,"
    u"1036:LTEXT:2147483647:0:2,1037:VIRTUAL:0:0:100,1038:SOB:255:0:4,1039:LOB:2147483647:0:4,"
    u"1040:DOB:2147483647:0:4,1041:DOCUMENT:2147483647:0:5,1042:DOCPATH:32767:0:5,"
    u"1043:TNAME:0:0:100,1044:TANAME:0:0:100,1045:RECORDID:0:0:100,1046:RELEVANT:0:0:100,"
    u"1047:SNAPSHOT:0:0:100,1048:XML:2147483647:0:100,1049:PTEXT:2147483647:0:2";
const std::u16string kIndexList =
    u"2048:NONE:7:100,2049:INTEGER:6:0,2050:QINTEGER:6:0,2051:DATE:6:0,2052:QDATE:6:0,"
    u"2053:TIME:6:0,2054:NUM:6:0,2055:INT64:6:0,2056:CHAR:4:1,2057:ECHAR:4:1,2058:MVCHAR:4:1,"
    u"2059:EMVCHAR:4:1,2060:WORD:4:1,2061:STRING:4:2,2062:STRCHAR:4:2,2063:MSTRCHAR:4:2,"
    u"2064:TEXT:1:2,2065:TEXTCHAR:1:2,2066:LTEXT:1:2,2067:LTEXTCHAR:1:2,2068:LFTEXT:1:2,"
    u"2069:TITLE:1:2,2070:ABSTRACT:1:2,2071:COMPACTQTEXT:1:2,2072:QTEXT:1:2,2073:TYTDTEXT:1:2,"
    u"2074:TYTEXT:1:2,2075:FINGERPRINT:1:100,2076:VECTOR:5:100,2077:MIX:5:100,"
    u"2078:SEARCHENGINE:1:100,2079:EXTITLE:1:2,2080:MLQTEXT:1:2,2081:FINGERPRINTD:1:100,"
    u"2082:MVSM:5:100,2083:SVSM:5:100,2084:EXTITLECHAR:1:2,2085:QSTRING:1:2,2086:QSTRCHAR:1:2";

// The field and index functions have matching signatures, so one row of pointers lets the same
// checks run over both tables.
struct TypeTable {
    const char* name;
    int32_t (*nameBySN)(uint32_t, TOV_WCHAR*);
    int32_t (*snByName)(const TOV_WCHAR*);
    // The int32_t is the capacity on the way in and the length of the list text on the way out.
    int32_t (*list)(TOV_WCHAR*, int32_t*);
    const std::u16string* expected;
    // Numbers run on from here without a gap, which the translation test relies on when it counts
    // along.
    uint32_t first;
};
const TypeTable kTables[] = {
    {"field", TOV_GetFieldTypeNameBySN, TOV_GetSNByFieldTypeName, TOV_GetFieldTypeList, &kFieldList,
     1024},
    {"index", TOV_GetIndexTypeNameBySN, TOV_GetSNByIndexTypeName, TOV_GetIndexTypeList, &kIndexList,
     2048},
};

// The rows of a list text: number and name of each entry.
std::vector<std::pair<uint32_t, std::u16string>> rowsOf(const std::u16string& list) {
    std::vector<std::pair<uint32_t, std::u16string>> rows;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(u',', at);
        // The last entry has no comma after it, so it ends with the text. Stepping to end + 1 then
        // passes the size and stops the loop.
        if (end == std::u16string::npos) end = list.size();
        const std::u16string entry = list.substr(at, end - at);
        // For 1025:DATE:32:1:3 the colons are at 4 and 9, so the number is the first 4 characters
        // and the name is the 9 - 4 - 1 = 4 characters from position 5.
        const size_t c1 = entry.find(u':'), c2 = entry.find(u':', c1 + 1);
        uint32_t sn = 0;
        for (size_t i = 0; i < c1; ++i) sn = sn * 10 + (entry[i] - u'0');
        rows.emplace_back(sn, entry.substr(c1 + 1, c2 - c1 - 1));
        at = end + 1;
    }
    return rows;
}

}  // namespace

TEST(TypeTables, ListsHoldEveryRowAndReportTheirLength) {
    // Fixed lengths catch a slip in the expected texts themselves, which the comparisons below
    // take as the truth.
    EXPECT_EQ(kFieldList.size(), 557u);
    EXPECT_EQ(kIndexList.size(), 660u);
    for (const TypeTable& t : kTables) {
        SCOPED_TRACE(t.name);
        const int32_t L = static_cast<int32_t>(t.expected->size());
        // Room for the text, its terminator and one guard unit that must stay 0xAAAA.
        std::vector<TOV_WCHAR> out(L + 2, 0xAAAA);
        int32_t n = L;  // a capacity of exactly the length: room for L + 1 characters
        ASSERT_EQ(t.list(out.data(), &n), 0);
        EXPECT_EQ(n, L);
        EXPECT_EQ(std::u16string(out.data()), *t.expected);
        EXPECT_EQ(out[L + 1], 0xAAAA);

        // A capacity that is too small still reports the length needed, so a caller can allocate
        // and ask again.
        for (int32_t capacity : {0, L - 1, -5}) {
            // Kept as bytes because the cleared part is measured in bytes. For the field list a
            // capacity of 556 clears bytes 0 to 555, which is only 278 characters.
            std::vector<uint8_t> raw(2 * L + 4, 0xAB);
            n = capacity;
            EXPECT_EQ(t.list(reinterpret_cast<TOV_WCHAR*>(raw.data()), &n), -1107);
            EXPECT_EQ(n, L);
            // The stated capacity counts characters, yet only that many bytes are cleared.
            const size_t cleared = capacity > 0 ? static_cast<size_t>(capacity) : 0;
            for (size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(raw[i], i < cleared ? 0 : 0xAB) << i;
        }
        // The failed call above left the full length in n. A capacity of 10 is too small as well,
        // so the -1 shows that the null output is noticed before the capacity.
        n = 10;
        EXPECT_EQ(t.list(nullptr, &n), -1);
        EXPECT_EQ(t.list(out.data(), nullptr), -1);
    }
}

TEST(TypeTables, EveryRowTranslatesBothWays) {
    for (const TypeTable& t : kTables) {
        SCOPED_TRACE(t.name);
        // Counts along with the rows and ends one past the last number, 1050 for fields and 2087
        // for indexes; the unknown numbers below use that value.
        uint32_t sn = t.first;
        for (const auto& [listed, name] : rowsOf(*t.expected)) {
            ASSERT_EQ(listed, sn++);
            // 16 units that the call fills and one guard unit behind them.
            TOV_WCHAR out[17];
            std::fill(std::begin(out), std::end(out), 0xAAAA);
            ASSERT_EQ(t.nameBySN(listed, out), 0);
            EXPECT_EQ(std::u16string(out), name);
            for (size_t i = name.size(); i < 16; ++i) EXPECT_EQ(out[i], 0) << i;  // zeros up to 16
            EXPECT_EQ(out[16], 0xAAAA);                                           // and no further
            EXPECT_EQ(t.snByName(name.c_str()), static_cast<int32_t>(listed));
        }
        for (uint32_t unknown : {t.first - 1, sn, 0u, 0xFFFFFFFFu}) {
            // Starts with text so that the zero below proves an unknown number empties the name.
            TOV_WCHAR out[16] = {u'x', u'y'};
            EXPECT_EQ(t.nameBySN(unknown, out), -1100) << unknown;
            EXPECT_EQ(out[0], 0);
        }
        EXPECT_EQ(t.nameBySN(t.first, nullptr), -1);
        // A null name counts as an unknown name, -1100, whereas a null output buffer above is -1.
        EXPECT_EQ(t.snByName(nullptr), -1100);
        EXPECT_EQ(t.snByName(u""), -1100);
    }
}

TEST(TypeTables, NamesMatchWithoutCaseForLatinLettersOnly) {
    // The whole name has to match: spaces are not trimmed and a mere beginning such as VCHA finds
    // nothing.
    struct Case {
        int32_t (*fn)(const TOV_WCHAR*);
        const char16_t* name;
        int32_t expected;
    } cases[] = {
        {TOV_GetSNByFieldTypeName, u"vchar", 1031},
        {TOV_GetSNByFieldTypeName, u"VCHAR ", -1100},
        {TOV_GetSNByFieldTypeName, u" VCHAR", -1100},
        {TOV_GetSNByFieldTypeName, u"Int64", 1028},
        {TOV_GetSNByFieldTypeName, u"VCHA", -1100},
        {TOV_GetSNByFieldTypeName, u"\u0131nteger", -1100},    // dotless i is not I
        {TOV_GetSNByFieldTypeName, u"ＩＮＴＥＧＥＲ", -1100},  // full-width letters
        {TOV_GetSNByFieldTypeName, u"TEXT", -1100},            // an index type only
        {TOV_GetSNByIndexTypeName, u"Text", 2064},
        {TOV_GetSNByIndexTypeName, u"qstrchar", 2086},
        {TOV_GetSNByIndexTypeName, u"AUTO", -1100},  // a field type only
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fn(c.name), c.expected) << std::string(c.name, c.name + 1);

    // Names in both tables resolve within their own table.
    const char16_t* shared[] = {u"INTEGER", u"DATE",   u"TIME",   u"NUM",  u"INT64",
                                u"CHAR",    u"MVCHAR", u"VECTOR", u"LTEXT"};
    // Both arrays run parallel to the shared names. The two numberings are not a fixed distance
    // apart: INTEGER differs by 1025 and DATE by 1026, so one cannot be computed from the other.
    const int32_t field[] = {1024, 1025, 1026, 1027, 1028, 1030, 1032, 1034, 1036};
    const int32_t index[] = {2049, 2051, 2053, 2054, 2055, 2056, 2058, 2076, 2066};
    for (size_t i = 0; i < std::size(shared); ++i) {
        EXPECT_EQ(TOV_GetSNByFieldTypeName(shared[i]), field[i]);
        EXPECT_EQ(TOV_GetSNByIndexTypeName(shared[i]), index[i]);
    }
}
