// Catalog functions from the library's catalog exports, SQLGetTypeInfo, SQLGetInfo and
// SQLGetFunctions. The server has one database and no schemas, so catalog and schema columns
// are NULL.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "driver.h"

namespace qodbc {

namespace {

// Column description for a text column of a catalog result. The size of 128 is a fixed declared
// width, not one measured from the rows. The column is declared nullable because several catalog
// columns, such as TABLE_CAT, carry NULL in each row.
Column textCol(const char* name) {
    Column c;
    c.name = name;
    c.sqlType = SQL_WVARCHAR;
    c.size = 128;
    c.nullable = SQL_NULLABLE;
    return c;
}
// Number column of a catalog result. The size counts decimal digits: 5 covers the 16-bit maximum
// 32767 and 10 covers the 32-bit maximum 2147483647. Types other than SQL_SMALLINT get 10.
Column intCol(const char* name, SQLSMALLINT type = SQL_INTEGER) {
    Column c;
    c.name = name;
    c.sqlType = type;
    c.size = type == SQL_SMALLINT ? 5 : 10;
    c.nullable = SQL_NULLABLE;
    return c;
}

// LIKE with % and _ and the escape \, without regard to ASCII case (table names are so).
bool like(std::string_view pattern, std::string_view s) {
    // The pattern is consumed from the left by recursion, so an empty pattern matches only when
    // the name is used up too. This is what makes the match cover the whole name: "ab" does not
    // match "abc".
    if (pattern.empty()) return s.empty();
    const char p = pattern[0];
    // This test must come before the one for an empty name, since % also matches nothing at all.
    // The loop tries the rest of the pattern at each position up to and including the end, so "a%"
    // matches "a" as well as "abc".
    if (p == '%') {
        for (size_t i = 0; i <= s.size(); ++i)
            if (like(pattern.substr(1), s.substr(i))) return true;
        return false;
    }
    if (s.empty()) return false;
    // An escaped character is compared as itself and takes two pattern characters for one of the
    // name: a\_b matches A_B but not axb. A backslash that ends the pattern has nothing to escape
    // and falls through to be compared literally.
    if (p == '\\' && pattern.size() > 1) {
        return std::tolower(static_cast<unsigned char>(pattern[1])) ==
                   std::tolower(static_cast<unsigned char>(s[0])) &&
               like(pattern.substr(2), s.substr(1));
    }
    // The casts to unsigned char are needed because tolower is undefined for negative values other
    // than EOF, and bytes of non-ASCII UTF-8 text are negative where char is signed.
    if (p == '_' || std::tolower(static_cast<unsigned char>(p)) ==
                        std::tolower(static_cast<unsigned char>(s[0])))
        return like(pattern.substr(1), s.substr(1));
    return false;
}

// Fetches the names of all tables as one text separated by semicolons, splits it and returns the
// names sorted. The result is 0 or a negative library code; names is changed only on success. Both
// tables() and columns() filter this list on the client with like().
int32_t tableNames(Dbc* dbc, std::vector<std::string>& names) {
    int32_t room = 8192;
    // The list can grow between the call that reports the needed size and the call that uses it,
    // hence more than one retry. After three tries that were all too small the caller gets -1107.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The buffer holds one unit more than the size told to the library: 8192 bytes give 4096
        // units and a 4097th that starts as zero. A reply that fills the announced room is
        // therefore still followed by a zero.
        std::vector<TOV_WCHAR> buf(static_cast<size_t>(room) / 2 + 1, 0);
        // The call takes the room in bytes and writes the size back, so this is set afresh on each
        // attempt.
        int32_t bytes = room;
        const int32_t rc = TOV_GetAllTableName(dbc->conn, buf.data(), &bytes);
        // Code -1107 leads to a retry only if the library asks for more than it was given and for
        // at most 64 MiB. Otherwise the code falls to the check below and is returned as an error,
        // which keeps a bad size from causing a huge allocation.
        if (rc == -1107 && bytes > room && bytes <= (64 << 20)) {
            room = bytes + 2;
            continue;
        }
        if (rc < 0) return rc;
        const std::string text = toUtf8(buf.data(), buf.size());
        names.clear();
        size_t from = 0;
        // For "A;B" the first pass finds the separator at 1, stores A and goes on at 2. The second
        // finds none, so the end is taken as size 3, B is stored and from becomes 4, which ends
        // the loop. Empty pieces, as from a trailing semicolon, are dropped.
        while (from <= text.size()) {
            const size_t to = std::min(text.find(';', from), text.size());
            if (to > from) names.push_back(text.substr(from, to - from));
            from = to + 1;
        }
        // Gives the rows of SQLTables and SQLColumns their order by table name, since both walk
        // this list from front to back. The comparison is by bytes, so upper case ASCII sorts
        // before lower case.
        std::sort(names.begin(), names.end());
        return 0;
    }
    return -1107;
}

// One field of a table as the catalog needs it. sqlType and size have no initial values;
// mapFieldType sets both on each of its paths and must run before they are read.
struct FieldDesc {
    std::string name, typeName;
    SQLSMALLINT sqlType;
    SQLINTEGER size;
};

// Turns the server's type name and field length into an SQL type and column size. Numbers, dates
// and times get a fixed size in digits or characters, while text and binary types keep the length
// from the server. Type names are compared exactly, in upper case.
void mapFieldType(const std::string& type, uint32_t length, FieldDesc& f) {
    f.typeName = type;
    // The length is unsigned and the ODBC size signed, so larger values are held at 2147483647
    // instead of turning negative.
    f.size = static_cast<SQLINTEGER>(std::min<uint32_t>(length, 2147483647u));
    if (type == "INTEGER") {
        f.sqlType = SQL_INTEGER;
        f.size = 10;
    } else if (type == "INT64" || type == "AUTO") {
        // The size of 19 is the number of digits in the largest signed 64-bit value,
        // 9223372036854775807.
        f.sqlType = SQL_BIGINT;
        f.size = 19;
    } else if (type == "NUM") {
        f.sqlType = SQL_DOUBLE;
        f.size = 15;
    } else if (type == "DATE") {
        f.sqlType = SQL_TYPE_DATE;
        // Length of the text form yyyy-mm-dd; the 8 for TIME below is that of hh:mm:ss.
        f.size = 10;
    } else if (type == "TIME") {
        f.sqlType = SQL_TYPE_TIME;
        f.size = 8;
    } else if (type == "CHAR") {
        f.sqlType = SQL_WCHAR;
    } else if (type == "VECTOR" || type == "SOB") {
        f.sqlType = SQL_VARBINARY;
    } else if (type == "LOB" || type == "DOB") {
        f.sqlType = SQL_LONGVARBINARY;
    } else if (type == "VCHAR" || type == "VIRTUAL" || type == "RECORDID" || type == "RELEVANT" ||
               type == "SNAPSHOT" || type == "TNAME" || type == "TANAME") {
        f.sqlType = SQL_WVARCHAR;
    } else {
        // Any name not listed above is reported as long text, so a type added on the server still
        // shows up as a column that can be read as characters.
        f.sqlType = SQL_WLONGVARCHAR;
    }
    // A length of 0 from the server would announce a column without room for data, and an
    // application may size its buffers by it. Such fields are reported with 255.
    if (f.size <= 0) f.size = 255;
}

// Reads the structure of one table and appends a FieldDesc per field in table order, an order on
// which ORDINAL_POSITION in columns() depends. Returns 0 or a negative library code; out is
// cleared only once the call has succeeded.
int32_t describeTable(Dbc* dbc, const std::string& table, std::vector<FieldDesc>& out) {
    const std::u16string name = toUtf16(table);
    // The structure ends in an array of fields, so the first try leaves space for 64 of them
    // beyond the base structure. Wider tables cost a second call.
    int32_t room = static_cast<int32_t>(sizeof(TableStructure) + 64 * sizeof(FieldInfo));
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<uint8_t> buf(static_cast<size_t>(room), 0);
        auto* ts = reinterpret_cast<TableStructure*>(buf.data());
        int32_t bytes = room;
        const int32_t rc = TOV_GetTableInfoByName(dbc->conn, ts, &bytes, name.c_str());
        // Same protocol as in tableNames: the library reports the size it needs, and up to three
        // tries are made. The limit here is 16 MiB, above which -1107 is returned to the caller.
        if (rc == -1107 && bytes > room && bytes <= (16 << 20)) {
            room = bytes;
            continue;
        }
        if (rc < 0) return rc;
        out.clear();
        // Number of whole field entries that fit in the buffer after the header. The loop stops at
        // this number even if the reply claims a higher fieldCount, so it never reads past the
        // buffer.
        const size_t fit = (buf.size() - offsetof(TableStructure, fields)) / sizeof(FieldInfo);
        for (int32_t i = 0; i < ts->info.fieldCount && static_cast<size_t>(i) < fit; ++i) {
            const FieldInfo& fi = ts->fields[i];
            FieldDesc f;
            f.name = toUtf8(fi.text1, 64);
            TOV_WCHAR typeName[16] = {};
            // Stays in force when the lookup of the type name fails. The field is then reported as
            // VCHAR with its own length and the rest of the table is still described.
            std::string type = "VCHAR";
            if (TOV_GetFieldTypeNameBySN(TOV_TYPEWORD_SN(fi.typeWord), typeName) == 0)
                type = toUtf8(typeName, 16);
            mapFieldType(type, fi.length, f);
            out.push_back(std::move(f));
        }
        return 0;
    }
    return -1107;
}

// NULL in a catalog column tells the application that the attribute does not apply to the type,
// which 0 would not. The callers pass the condition under which the value has a meaning.
Value optInt(int64_t v, bool have) {
    return have ? intValue(v) : nullValue();
}

}  // namespace

// Gives the statement a result with the named columns and no rows. The application can then
// describe, bind and fetch as with any other result and simply gets no data. Each column is
// declared as text, whatever its name.
SQLRETURN emptyCatalogResult(Stmt* st, const std::vector<const char*>& names) {
    std::vector<Column> cols;
    cols.reserve(names.size());
    for (const char* n : names) cols.push_back(textCol(n));
    setLocalResult(st, std::move(cols), {});
    return SQL_SUCCESS;
}

// Answers SQLTables. After the three listing forms that ODBC defines, it takes the server's table
// names and keeps those that match the pattern. TABLE is the only type there is, so the type list
// merely decides whether there are rows at all.
SQLRETURN tables(Stmt* st, const std::string& catalog, const std::string& schema,
                 const std::string& table, const std::string& types, bool catNull,
                 bool schemaNull) {
    const std::vector<const char*> names = {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE",
                                            "REMARKS"};
    std::vector<Column> cols;
    cols.reserve(names.size());
    for (const char* n : names) cols.push_back(textCol(n));
    std::vector<std::vector<Value>> rows;
    // ODBC asks for the list of table types, catalogs or schemas by a lone % in one argument with
    // the others empty. These forms must be recognised before the ordinary path, which would take
    // an empty table name as a request for all tables.
    const bool onlyTypes = catalog.empty() && schema.empty() && table.empty() && types == "%";
    const bool onlyCatalogs = catalog == "%" && schema.empty() && table.empty();
    const bool onlySchemas = schema == "%" && catalog.empty() && table.empty();
    if (onlyTypes) {
        // Only TABLE_TYPE is filled in this listing; ODBC wants the other columns NULL.
        rows.push_back({nullValue(), nullValue(), nullValue(), textValue("TABLE"), nullValue()});
    } else if (onlyCatalogs || onlySchemas) {
        // No catalogs and no schemas: nothing to list.
    } else {
        (void)catNull;
        (void)schemaNull;
        // An empty type list puts no limit on the type. Otherwise tables are wanted only if the
        // list names TABLE or %.
        bool wantTables = types.empty();
        if (!wantTables) {
            // Quotes and spaces are removed and letters raised, so 'table', 'view' becomes
            // TABLE,VIEW. SYSTEM TABLE turns into SYSTEMTABLE and so is not mistaken for TABLE,
            // because whole pieces are compared below.
            std::string t;
            for (char c : types)
                if (c != '\'' && c != ' ')
                    t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            size_t from = 0;
            while (from <= t.size()) {
                const size_t to = std::min(t.find(',', from), t.size());
                if (t.substr(from, to - from) == "TABLE" || t.substr(from, to - from) == "%")
                    wantTables = true;
                from = to + 1;
            }
        }
        // When the list names only other types, such as VIEW, the server is not asked and the
        // result has its columns but no rows.
        if (wantTables) {
            std::vector<std::string> all;
            const int32_t rc = tableNames(st->dbc, all);
            if (rc < 0) return libraryError(st, st->dbc, rc, true, "SQLTables");
            const std::string pattern = table.empty() ? "%" : table;
            for (const auto& n : all)
                if (like(pattern, n))
                    rows.push_back(
                        {nullValue(), nullValue(), textValue(n), textValue("TABLE"), nullValue()});
        }
    }
    setLocalResult(st, std::move(cols), std::move(rows));
    return SQL_SUCCESS;
}

// Answers SQLColumns with one row per matching field, tables by name and fields in table order.
// Each matching table costs at least one call to the server, so a narrow table pattern is much
// cheaper than none. The result is set only at the end, so an error midway delivers no partial
// list.
SQLRETURN columns(Stmt* st, const std::string& table, const std::string& column) {
    const char* textNames[] = {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME"};
    // These are the 18 columns of SQLColumns in the order ODBC fixes. Applications read them by
    // number, and the row built below lists its values by position, so both lists must change
    // together.
    std::vector<Column> cols;
    for (const char* n : textNames) cols.push_back(textCol(n));
    cols.push_back(intCol("DATA_TYPE", SQL_SMALLINT));
    cols.push_back(textCol("TYPE_NAME"));
    cols.push_back(intCol("COLUMN_SIZE"));
    cols.push_back(intCol("BUFFER_LENGTH"));
    cols.push_back(intCol("DECIMAL_DIGITS", SQL_SMALLINT));
    cols.push_back(intCol("NUM_PREC_RADIX", SQL_SMALLINT));
    cols.push_back(intCol("NULLABLE", SQL_SMALLINT));
    cols.push_back(textCol("REMARKS"));
    cols.push_back(textCol("COLUMN_DEF"));
    cols.push_back(intCol("SQL_DATA_TYPE", SQL_SMALLINT));
    cols.push_back(intCol("SQL_DATETIME_SUB", SQL_SMALLINT));
    cols.push_back(intCol("CHAR_OCTET_LENGTH"));
    cols.push_back(intCol("ORDINAL_POSITION"));
    cols.push_back(textCol("IS_NULLABLE"));
    std::vector<std::string> all;
    int32_t rc = tableNames(st->dbc, all);
    if (rc < 0) return libraryError(st, st->dbc, rc, true, "SQLColumns");
    std::vector<std::vector<Value>> rows;
    const std::string tp = table.empty() ? "%" : table, cp = column.empty() ? "%" : column;
    for (const auto& t : all) {
        // The name is tested before the table is described, which saves the server call for tables
        // that are not wanted.
        if (!like(tp, t)) continue;
        std::vector<FieldDesc> fields;
        rc = describeTable(st->dbc, t, fields);
        // Skipping keeps one vanished table from failing the whole listing; any other negative
        // code ends it with an error.
        if (rc == -3000) continue;  // dropped meanwhile
        if (rc < 0) return libraryError(st, st->dbc, rc, true, "SQLColumns");
        for (size_t i = 0; i < fields.size(); ++i) {
            const FieldDesc& f = fields[i];
            if (!like(cp, f.name)) continue;
            const bool isChar = f.sqlType == SQL_WCHAR || f.sqlType == SQL_WVARCHAR ||
                                f.sqlType == SQL_WLONGVARCHAR;
            const bool isNum =
                f.sqlType == SQL_INTEGER || f.sqlType == SQL_BIGINT || f.sqlType == SQL_DOUBLE;
            const bool isDate = f.sqlType == SQL_TYPE_DATE || f.sqlType == SQL_TYPE_TIME;
            // BUFFER_LENGTH is the number of bytes a fetch in the default C type takes. Date and
            // time structures have three 16-bit members, hence 6. Text counts two bytes per
            // character, so size 255 gives 510. The product is formed in 64 bits and capped
            // because 2147483647 doubled does not fit the 32-bit column.
            const int64_t buffer = f.sqlType == SQL_INTEGER     ? 4
                                   : f.sqlType == SQL_BIGINT    ? 8
                                   : f.sqlType == SQL_DOUBLE    ? 8
                                   : f.sqlType == SQL_TYPE_DATE ? 6
                                   : f.sqlType == SQL_TYPE_TIME ? 6
                                   : isChar ? std::min<int64_t>(int64_t{f.size} * 2, 2147483647)
                                            : f.size;
            // DECIMAL_DIGITS is 0 for the integer types and NULL for the rest. SQL_DATA_TYPE holds
            // the general code SQL_DATETIME for dates and times, with the subcode column telling
            // which. CHAR_OCTET_LENGTH allows four bytes per character, so size 255 gives 1020.
            // The ordinal comes from the full field list: if only the third field matches the
            // pattern, it is still reported as 3.
            rows.push_back(
                {nullValue(), nullValue(), textValue(t), textValue(f.name), intValue(f.sqlType),
                 textValue(f.typeName), intValue(f.size), intValue(buffer),
                 optInt(0, f.sqlType != SQL_DOUBLE && isNum),
                 optInt(f.sqlType == SQL_DOUBLE ? 2 : 10, isNum), intValue(SQL_NULLABLE),
                 nullValue(), nullValue(), intValue(isDate ? SQL_DATETIME : f.sqlType),
                 optInt(f.sqlType == SQL_TYPE_DATE ? SQL_CODE_DATE : SQL_CODE_TIME, isDate),
                 optInt(std::min<int64_t>(int64_t{f.size} * 4, 2147483647), isChar),
                 intValue(static_cast<int64_t>(i + 1)), textValue("YES")});
        }
    }
    setLocalResult(st, std::move(cols), std::move(rows));
    return SQL_SUCCESS;
}

SQLRETURN statistics(Stmt* st, const std::string& table) {
    // quirnd keeps no indexes beside the full-text one, which is no SQL index: the result
    // has no rows.
    (void)table;
    // The 13 columns of SQLStatistics are described even though no row follows, since applications
    // ask for the column count and bind columns before they fetch.
    std::vector<Column> cols;
    for (const char* n : {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME"}) cols.push_back(textCol(n));
    cols.push_back(intCol("NON_UNIQUE", SQL_SMALLINT));
    cols.push_back(textCol("INDEX_QUALIFIER"));
    cols.push_back(textCol("INDEX_NAME"));
    cols.push_back(intCol("TYPE", SQL_SMALLINT));
    cols.push_back(intCol("ORDINAL_POSITION", SQL_SMALLINT));
    cols.push_back(textCol("COLUMN_NAME"));
    cols.push_back(textCol("ASC_OR_DESC"));
    cols.push_back(intCol("CARDINALITY"));
    cols.push_back(intCol("PAGES"));
    cols.push_back(textCol("FILTER_CONDITION"));
    setLocalResult(st, std::move(cols), {});
    return SQL_SUCCESS;
}

SQLRETURN primaryKeys(Stmt* st, const std::string& table) {
    // Tables have no declared keys; the row id is reported by SQLSpecialColumns.
    (void)table;
    // An empty result with the right six columns reads as "no primary key", whereas an error could
    // make an application give up on the table.
    std::vector<Column> cols;
    for (const char* n : {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME"})
        cols.push_back(textCol(n));
    cols.push_back(intCol("KEY_SEQ", SQL_SMALLINT));
    cols.push_back(textCol("PK_NAME"));
    setLocalResult(st, std::move(cols), {});
    return SQL_SUCCESS;
}

// Answers SQLGetTypeInfo from a fixed table, without a call to the server. The argument is one SQL
// type or SQL_ALL_TYPES; a type that is not in the table gives a result without rows, not an
// error. The 19 columns and the values of each row below correspond by position.
SQLRETURN typeInfo(Stmt* st, SQLSMALLINT type) {
    std::vector<Column> cols;
    cols.push_back(textCol("TYPE_NAME"));
    cols.push_back(intCol("DATA_TYPE", SQL_SMALLINT));
    cols.push_back(intCol("COLUMN_SIZE"));
    cols.push_back(textCol("LITERAL_PREFIX"));
    cols.push_back(textCol("LITERAL_SUFFIX"));
    cols.push_back(textCol("CREATE_PARAMS"));
    for (const char* n : {"NULLABLE", "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE",
                          "FIXED_PREC_SCALE", "AUTO_UNIQUE_VALUE"})
        cols.push_back(intCol(n, SQL_SMALLINT));
    cols.push_back(textCol("LOCAL_TYPE_NAME"));
    for (const char* n : {"MINIMUM_SCALE", "MAXIMUM_SCALE", "SQL_DATA_TYPE", "SQL_DATETIME_SUB"})
        cols.push_back(intCol(n, SQL_SMALLINT));
    cols.push_back(intCol("NUM_PREC_RADIX"));
    cols.push_back(intCol("INTERVAL_PRECISION", SQL_SMALLINT));
    // One row of the type table. Empty strings and a radix of 0 stand for "does not apply" and
    // become NULL in the result. sub is nonzero only for date and time types, and that alone
    // decides how SQL_DATA_TYPE is reported. Timestamps appear under the type name CHAR with size
    // 26, the length of yyyy-mm-dd hh:mm:ss.ffffff.
    struct T {
        const char* name;
        SQLSMALLINT type;
        int64_t size;
        const char* prefix;
        const char* suffix;
        const char* params;
        bool caseSensitive, searchable, isNum;
        int radix;
        SQLSMALLINT sub;
    };
    // Ordered by DATA_TYPE, as the result must be.
    static const T kTypes[] = {
        {"LTEXT", SQL_WLONGVARCHAR, 2147483647, "'", "'", "", true, true, false, 0, 0},
        {"VCHAR", SQL_WVARCHAR, 255, "'", "'", "max length", true, true, false, 0, 0},
        {"CHAR", SQL_WCHAR, 255, "'", "'", "length", true, true, false, 0, 0},
        {"LOB", SQL_LONGVARBINARY, 2147483647, "X'", "'", "", false, false, false, 0, 0},
        {"SOB", SQL_VARBINARY, 255, "X'", "'", "", false, false, false, 0, 0},
        {"INT64", SQL_BIGINT, 19, "", "", "", false, true, true, 10, 0},
        {"INTEGER", SQL_INTEGER, 10, "", "", "", false, true, true, 10, 0},
        {"NUM", SQL_DOUBLE, 15, "", "", "", false, true, true, 2, 0},
        {"DATE", SQL_TYPE_DATE, 10, "'", "'", "", false, true, false, 0, SQL_CODE_DATE},
        {"TIME", SQL_TYPE_TIME, 8, "'", "'", "", false, true, false, 0, SQL_CODE_TIME},
        {"CHAR", SQL_TYPE_TIMESTAMP, 26, "'", "'", "", false, true, false, 0, SQL_CODE_TIMESTAMP},
    };
    std::vector<std::vector<Value>> rows;
    std::vector<const T*> sorted;
    for (const T& t : kTypes) sorted.push_back(&t);
    // The sort is what settles the row order: SQL_BIGINT is -5 and so moves ahead of the binary
    // types, -4 and -3, which stand before it in the table. It works on pointers because the table
    // is constant, and being stable it would keep rows of equal type in table order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const T* a, const T* b) { return a->type < b->type; });
    for (const T* t : sorted) {
        if (type != SQL_ALL_TYPES && type != t->type) continue;
        // The ODBC subcodes start at 1, so 0 is free to mean "not a date or time".
        const bool dt = t->sub != 0;
        rows.push_back({textValue(t->name), intValue(t->type), intValue(t->size),
                        t->prefix[0] ? textValue(t->prefix) : nullValue(),
                        t->suffix[0] ? textValue(t->suffix) : nullValue(),
                        t->params[0] ? textValue(t->params) : nullValue(), intValue(SQL_NULLABLE),
                        intValue(t->caseSensitive),
                        intValue(t->searchable ? SQL_SEARCHABLE : SQL_PRED_NONE),
                        t->isNum ? intValue(SQL_FALSE) : nullValue(), intValue(SQL_FALSE),
                        t->isNum ? intValue(SQL_FALSE) : nullValue(), textValue(t->name),
                        nullValue(), nullValue(), intValue(dt ? SQL_DATETIME : t->type),
                        dt ? intValue(t->sub) : nullValue(),
                        t->radix ? intValue(t->radix) : nullValue(), nullValue()});
    }
    setLocalResult(st, std::move(cols), std::move(rows));
    return SQL_SUCCESS;
}

// ---- SQLGetInfo ----

SQLRETURN getInfo(Dbc* dbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT cap, SQLSMALLINT* len,
                  bool wide) {
    // String answers. The length goes back through a 16-bit integer and is therefore capped at
    // 32767. When the text does not fit, the application gets the part that does, together with
    // warning 01004 and SQL_SUCCESS_WITH_INFO.
    const auto str = [&](const std::string& s) -> SQLRETURN {
        SQLLEN n = 0;
        const bool whole = wide ? putWide(s, value, cap, &n) : putNarrow(s, value, cap, &n);
        if (len != nullptr) *len = static_cast<SQLSMALLINT>(std::min<SQLLEN>(n, 32767));
        if (!whole) {
            dbc->warn("01004", "string data, right truncated");
            return SQL_SUCCESS_WITH_INFO;
        }
        return SQL_SUCCESS;
    };
    // Answers of 16 bits; u32 below does the same for 32 bits. ODBC fixes the width for each
    // information type and the application supplies a variable of that size, so a wrong choice
    // would overwrite its neighbour or leave half of it unset. cap is not consulted for numbers.
    // memcpy is used because the untyped pointer need not be aligned.
    const auto u16 = [&](SQLUSMALLINT v) -> SQLRETURN {
        if (value != nullptr) std::memcpy(value, &v, sizeof v);
        if (len != nullptr) *len = sizeof v;
        return SQL_SUCCESS;
    };
    const auto u32 = [&](SQLUINTEGER v) -> SQLRETURN {
        if (value != nullptr) std::memcpy(value, &v, sizeof v);
        if (len != nullptr) *len = sizeof v;
        return SQL_SUCCESS;
    };
    std::string version = "01.00.0000";
    switch (type) {
        case SQL_DRIVER_NAME:
#ifdef _WIN32
            return str("quirnodbc.dll");
#else
            return str("libquirnodbc.so");
#endif
        case SQL_DRIVER_VER:
            return str(version);
        case SQL_DRIVER_ODBC_VER:
            return str("03.51");
        case SQL_ODBC_VER:
            return str("03.51.0000");
        case SQL_DBMS_NAME:
            return str("quirnd");
        case SQL_DBMS_VER: {
            // "quirnd 1.2.3" from the server's version word.
            std::string v = dbc->serverVersion;
            // For the text above, the last space is at 6 and the part from 7 on is "1.2.3". Text
            // without a space is kept whole, and if nothing remains the zero version is given.
            const size_t sp = v.rfind(' ');
            if (sp != v.npos) v = v.substr(sp + 1);
            return str(v.empty() ? "00.00.0000" : v);
        }
        case SQL_DATA_SOURCE_NAME:
            return str(dbc->dsn);
        case SQL_SERVER_NAME:
            return str(dbc->host);
        case SQL_DATABASE_NAME:
            return str("main");
        case SQL_USER_NAME:
            return str(dbc->user);
        case SQL_IDENTIFIER_QUOTE_CHAR:
            return str("\"");
        case SQL_CATALOG_NAME_SEPARATOR:
            return str(".");
        case SQL_CATALOG_TERM:
        case SQL_SCHEMA_TERM:
        case SQL_PROCEDURE_TERM:
        case SQL_SPECIAL_CHARACTERS:
        case SQL_KEYWORDS:
        case SQL_COLLATION_SEQ:
            return str("");
        case SQL_TABLE_TERM:
            return str("table");
        // Must agree with the escape that like() understands, since applications use this answer
        // to quote % and _ in the names they pass to the catalog functions.
        case SQL_SEARCH_PATTERN_ESCAPE:
            return str("\\");
        case SQL_XOPEN_CLI_YEAR:
            return str("1995");
        case SQL_LIKE_ESCAPE_CLAUSE:
        case SQL_EXPRESSIONS_IN_ORDERBY:
        case SQL_OUTER_JOINS:
        case SQL_COLUMN_ALIAS:
        case SQL_MULTIPLE_ACTIVE_TXN:
        case SQL_MAX_ROW_SIZE_INCLUDES_LONG:
            return str("Y");
        case SQL_ACCESSIBLE_TABLES:
        case SQL_ACCESSIBLE_PROCEDURES:
        case SQL_DATA_SOURCE_READ_ONLY:
        case SQL_MULT_RESULT_SETS:
        case SQL_NEED_LONG_DATA_LEN:
        case SQL_ORDER_BY_COLUMNS_IN_SELECT:
        case SQL_PROCEDURES:
        case SQL_ROW_UPDATES:
        case SQL_CATALOG_NAME:
        case SQL_DESCRIBE_PARAMETER:
        case SQL_INTEGRITY:
            return str("N");
        case SQL_TXN_CAPABLE:
            return u16(SQL_TC_NONE);  // every statement commits by itself
        // Tells applications that open cursors survive SQLEndTran, so they need not execute or
        // prepare again after it.
        case SQL_CURSOR_COMMIT_BEHAVIOR:
        case SQL_CURSOR_ROLLBACK_BEHAVIOR:
            return u16(SQL_CB_PRESERVE);
        case SQL_IDENTIFIER_CASE:
        case SQL_QUOTED_IDENTIFIER_CASE:
            return u16(SQL_IC_MIXED);
        case SQL_NULL_COLLATION:
            return u16(SQL_NC_LOW);
        case SQL_CONCAT_NULL_BEHAVIOR:
            return u16(SQL_CB_NULL);
        case SQL_CORRELATION_NAME:
            return u16(SQL_CN_ANY);
        case SQL_NON_NULLABLE_COLUMNS:
            return u16(SQL_NNC_NON_NULL);
        case SQL_FILE_USAGE:
            return u16(SQL_FILE_NOT_SUPPORTED);
        case SQL_GROUP_BY:
            return u16(SQL_GB_NO_RELATION);
        case SQL_MAX_COLUMN_NAME_LEN:
            return u16(63);
        case SQL_MAX_TABLE_NAME_LEN:
        case SQL_MAX_IDENTIFIER_LEN:
            return u16(255);
        // For the maximum values ODBC reads 0 as no limit or an unknown one, not as a maximum of
        // zero.
        case SQL_MAX_DRIVER_CONNECTIONS:
        case SQL_MAX_CONCURRENT_ACTIVITIES:
        case SQL_MAX_SCHEMA_NAME_LEN:
        case SQL_MAX_CATALOG_NAME_LEN:
        case SQL_MAX_CURSOR_NAME_LEN:
        case SQL_MAX_COLUMNS_IN_GROUP_BY:
        case SQL_MAX_COLUMNS_IN_INDEX:
        case SQL_MAX_COLUMNS_IN_ORDER_BY:
        case SQL_MAX_COLUMNS_IN_SELECT:
        case SQL_MAX_COLUMNS_IN_TABLE:
        case SQL_MAX_TABLES_IN_SELECT:
        case SQL_MAX_USER_NAME_LEN:
        case SQL_MAX_PROCEDURE_NAME_LEN:
        case SQL_ACTIVE_ENVIRONMENTS:
            return u16(0);
        case SQL_ODBC_API_CONFORMANCE:
            return u16(SQL_OAC_LEVEL1);
        case SQL_ODBC_SQL_CONFORMANCE:
            return u16(SQL_OSC_MINIMUM);
        case SQL_SQL_CONFORMANCE:
            return u32(SQL_SC_SQL92_ENTRY);
        case SQL_ODBC_INTERFACE_CONFORMANCE:
            return u32(SQL_OIC_CORE);
        // Lets applications call SQLGetData for any column, in any order, and for bound columns
        // too. The fetch code has to keep to this, as applications choose their way of reading by
        // it.
        case SQL_GETDATA_EXTENSIONS:
            return u32(SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND);
        case SQL_SCROLL_OPTIONS:  // NOLINT(bugprone-branch-clone): equal numbers
            return u32(SQL_SO_FORWARD_ONLY);
        case SQL_SCROLL_CONCURRENCY:
            return u32(SQL_SCCO_READ_ONLY);
        // SQL_CA1_NEXT alone agrees with the forward-only scroll option above: no other fetch
        // direction is offered.
        case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1:
            return u32(SQL_CA1_NEXT);
        case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2:
            return u32(SQL_CA2_READ_ONLY_CONCURRENCY | SQL_CA2_MAX_ROWS_SELECT);
        case SQL_PARAM_ARRAY_ROW_COUNTS:
            return u32(SQL_PARC_NO_BATCH);
        case SQL_PARAM_ARRAY_SELECTS:
            return u32(SQL_PAS_NO_SELECT);
        case SQL_ASYNC_MODE:
            return u32(SQL_AM_NONE);
        case SQL_AGGREGATE_FUNCTIONS:
            return u32(SQL_AF_ALL);
        case SQL_UNION:
            return u32(SQL_U_UNION | SQL_U_UNION_ALL);
        case SQL_OJ_CAPABILITIES:
            return u32(SQL_OJ_LEFT | SQL_OJ_NESTED | SQL_OJ_NOT_ORDERED |
                       SQL_OJ_ALL_COMPARISON_OPS);
        case SQL_SUBQUERIES:
            return u32(SQL_SQ_COMPARISON | SQL_SQ_EXISTS | SQL_SQ_IN | SQL_SQ_QUANTIFIED |
                       SQL_SQ_CORRELATED_SUBQUERIES);
        case SQL_INSERT_STATEMENT:
            return u32(SQL_IS_INSERT_LITERALS | SQL_IS_INSERT_SEARCHED);
        case SQL_MAX_STATEMENT_LEN:
            return u32(24575);
        case SQL_CURSOR_SENSITIVITY:  // NOLINT(bugprone-branch-clone): equal numbers
            return u32(SQL_UNSPECIFIED);
        // For the bit masks in this group 0 means that none of the listed features is offered; for
        // the maximum sizes it means no stated limit. The isolation entries are 0 as ODBC wants it
        // where transactions are not supported, in line with SQL_TC_NONE above. A feature that
        // gains support needs its own case with the proper bits.
        case SQL_DEFAULT_TXN_ISOLATION:
        case SQL_TXN_ISOLATION_OPTION:
        case SQL_BATCH_SUPPORT:
        case SQL_BATCH_ROW_COUNT:
        case SQL_BOOKMARK_PERSISTENCE:
        case SQL_STATIC_SENSITIVITY:
        case SQL_POS_OPERATIONS:
        case SQL_POSITIONED_STATEMENTS:
        case SQL_LOCK_TYPES:
        case SQL_CATALOG_USAGE:
        case SQL_SCHEMA_USAGE:
        case SQL_DATETIME_LITERALS:
        case SQL_ALTER_TABLE:
        case SQL_DDL_INDEX:
        case SQL_CREATE_TABLE:
        case SQL_CREATE_VIEW:
        case SQL_DROP_TABLE:
        case SQL_DROP_VIEW:
        case SQL_INFO_SCHEMA_VIEWS:
        case SQL_STATIC_CURSOR_ATTRIBUTES1:
        case SQL_STATIC_CURSOR_ATTRIBUTES2:
        case SQL_KEYSET_CURSOR_ATTRIBUTES1:
        case SQL_KEYSET_CURSOR_ATTRIBUTES2:
        case SQL_DYNAMIC_CURSOR_ATTRIBUTES1:
        case SQL_DYNAMIC_CURSOR_ATTRIBUTES2:
        case SQL_MAX_ROW_SIZE:
        case SQL_MAX_CHAR_LITERAL_LEN:
        case SQL_MAX_BINARY_LITERAL_LEN:
        case SQL_MAX_INDEX_SIZE:
        case SQL_MAX_ASYNC_CONCURRENT_STATEMENTS:
        case SQL_CONVERT_FUNCTIONS:
        case SQL_SYSTEM_FUNCTIONS:
        case SQL_TIMEDATE_FUNCTIONS:
        case SQL_STRING_FUNCTIONS:
        case SQL_NUMERIC_FUNCTIONS:
        case SQL_TIMEDATE_ADD_INTERVALS:
        case SQL_TIMEDATE_DIFF_INTERVALS:
        case SQL_SQL92_PREDICATES:
        case SQL_SQL92_RELATIONAL_JOIN_OPERATORS:
        case SQL_SQL92_VALUE_EXPRESSIONS:
        case SQL_SQL92_STRING_FUNCTIONS:
        case SQL_SQL92_NUMERIC_VALUE_FUNCTIONS:
        case SQL_SQL92_DATETIME_FUNCTIONS:
        case SQL_SQL92_FOREIGN_KEY_DELETE_RULE:
        case SQL_SQL92_FOREIGN_KEY_UPDATE_RULE:
        case SQL_SQL92_GRANT:
        case SQL_SQL92_REVOKE:
        case SQL_SQL92_ROW_VALUE_CONSTRUCTOR:
        case SQL_STANDARD_CLI_CONFORMANCE:
        case SQL_CONVERT_BIGINT:
        case SQL_CONVERT_BINARY:
        case SQL_CONVERT_BIT:
        case SQL_CONVERT_CHAR:
        case SQL_CONVERT_DATE:
        case SQL_CONVERT_DECIMAL:
        case SQL_CONVERT_DOUBLE:
        case SQL_CONVERT_FLOAT:
        case SQL_CONVERT_INTEGER:
        case SQL_CONVERT_LONGVARCHAR:
        case SQL_CONVERT_NUMERIC:
        case SQL_CONVERT_REAL:
        case SQL_CONVERT_SMALLINT:
        case SQL_CONVERT_TIME:
        case SQL_CONVERT_TIMESTAMP:
        case SQL_CONVERT_TINYINT:
        case SQL_CONVERT_VARBINARY:
        case SQL_CONVERT_VARCHAR:
        case SQL_CONVERT_LONGVARBINARY:
        case SQL_CONVERT_WCHAR:
        case SQL_CONVERT_WVARCHAR:
        case SQL_CONVERT_WLONGVARCHAR:
            return u32(0);
        // An error, rather than a made-up zero, lets the application tell an unknown question from
        // a real answer. The value buffer and length are left untouched.
        default:
            return dbc->error("HY096", "information type " + std::to_string(type) +
                                           " is not known to the driver");
    }
}

// ---- SQLGetFunctions ----

static const std::set<SQLUSMALLINT>& supportedFunctions() {
    // Built on the first call and then shared; C++ makes the initialisation of a local static safe
    // between threads. Applications and driver managers decide by this list what they may call, so
    // it must be kept in step with the functions the driver exports.
    static const std::set<SQLUSMALLINT> s = {
        SQL_API_SQLALLOCHANDLE,    SQL_API_SQLFREEHANDLE,     SQL_API_SQLCONNECT,
        SQL_API_SQLDRIVERCONNECT,  SQL_API_SQLDISCONNECT,     SQL_API_SQLEXECDIRECT,
        SQL_API_SQLPREPARE,        SQL_API_SQLEXECUTE,        SQL_API_SQLNUMPARAMS,
        SQL_API_SQLBINDPARAMETER,  SQL_API_SQLPARAMDATA,      SQL_API_SQLPUTDATA,
        SQL_API_SQLNUMRESULTCOLS,  SQL_API_SQLDESCRIBECOL,    SQL_API_SQLCOLATTRIBUTE,
        SQL_API_SQLBINDCOL,        SQL_API_SQLFETCH,          SQL_API_SQLFETCHSCROLL,
        SQL_API_SQLGETDATA,        SQL_API_SQLROWCOUNT,       SQL_API_SQLMORERESULTS,
        SQL_API_SQLCLOSECURSOR,    SQL_API_SQLFREESTMT,       SQL_API_SQLCANCEL,
        SQL_API_SQLGETDIAGREC,     SQL_API_SQLGETDIAGFIELD,   SQL_API_SQLTABLES,
        SQL_API_SQLCOLUMNS,        SQL_API_SQLSTATISTICS,     SQL_API_SQLPRIMARYKEYS,
        SQL_API_SQLSPECIALCOLUMNS, SQL_API_SQLGETTYPEINFO,    SQL_API_SQLGETINFO,
        SQL_API_SQLGETFUNCTIONS,   SQL_API_SQLSETENVATTR,     SQL_API_SQLGETENVATTR,
        SQL_API_SQLSETCONNECTATTR, SQL_API_SQLGETCONNECTATTR, SQL_API_SQLSETSTMTATTR,
        SQL_API_SQLGETSTMTATTR,    SQL_API_SQLENDTRAN,        SQL_API_SQLNATIVESQL};
    return s;
}

// Answers SQLGetFunctions in its three forms: a bit map of all functions, the older array of 100
// flags, or one flag for a single function. The caller's memory must have the size that belongs to
// the form it asks for, as no length is passed.
SQLRETURN getFunctions(Dbc* dbc, SQLUSMALLINT id, SQLUSMALLINT* supported) {
    (void)dbc;
    const auto& s = supportedFunctions();
    if (id == SQL_API_ODBC3_ALL_FUNCTIONS) {
        std::memset(supported, 0, sizeof(SQLUSMALLINT) * SQL_API_ODBC3_ALL_FUNCTIONS_SIZE);
        // Each function number is one bit in an array of 16-bit words, the layout that the
        // SQL_FUNC_EXISTS macro reads. SQLTables is number 54: 54 >> 4 is word 3 and 54 & 15 is
        // bit 6, so the word gets 64.
        for (SQLUSMALLINT f : s) supported[f >> 4] |= static_cast<SQLUSMALLINT>(1u << (f & 15));
        return SQL_SUCCESS;
    }
    if (id == SQL_API_ALL_FUNCTIONS) {
        std::memset(supported, 0, sizeof(SQLUSMALLINT) * 100);
        // Functions numbered 100 and above, such as SQLAllocHandle with 1001, have no place in
        // this older form. Without the test they would be written beyond the caller's array.
        for (SQLUSMALLINT f : s)
            if (f < 100) supported[f] = SQL_TRUE;
        return SQL_SUCCESS;
    }
    *supported = s.count(id) ? SQL_TRUE : SQL_FALSE;
    return SQL_SUCCESS;
}

}  // namespace qodbc
