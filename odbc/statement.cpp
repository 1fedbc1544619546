// Statements: `?` parameters written into the SQL text as literals, the statement run on the
// connection's thread, and the record set read page by page with the bulk reads.
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "driver.h"
#include "proto/record_text.h"

namespace qodbc {

namespace {

constexpr size_t kMaxSqlBytes = 24575;  // what the server takes in one statement
constexpr uint32_t kSubUtf8 = 0x200;    // the sub-command bit that says the SQL is UTF-8
constexpr uint8_t kReadUtf8 = 0x01;     // byParam: records in UTF-8
constexpr uint8_t kWithTypes = 0x02;    // byParam: a line of declared types after the names
// readPage learns the size it needs from both codes, but in different places: with kTooSmall it is
// the returned length, with kTooMuch the first four bytes of the reply.
constexpr int32_t kTooSmall = -1107;
constexpr int32_t kTooMuch = -1108;
constexpr size_t kPageBytes = size_t{512} * 1024;
// Bits 12-15 of the sub-command: the room the reply of a statement may fill with its first
// records, 32 << 14 bytes: one page.
constexpr uint32_t kFirstPageRoom = 14u << 12;
// 32 << 14 is 524288, the same as 512 * 1024. The 14 repeats the one in kFirstPageRoom, so change
// both together: run hands the server a buffer of kPageBytes and asks it to fill no more than
// that.
static_assert((size_t{32} << 14) == kPageBytes);
// 67112960 bytes. readPage does not grow its page past this, whatever size a reply asks for.
constexpr size_t kMaxPage = 64 * 1024 * 1024 + 4096;  // the server's reply limit and a little

// The loop takes unsigned char because a negative char shifted right would index in front of the
// digit table. The byte 0xAF gives "af", or "AF" with upperCase. Literals use the lower case form,
// and convert uses the upper case one to show a blob as text.
std::string hex(std::string_view bytes, bool upperCase) {
    static const char* lower = "0123456789abcdef";
    static const char* upper = "0123456789ABCDEF";
    const char* d = upperCase ? upper : lower;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Doubling the quotes keeps the value inside its literal: it's becomes 'it''s', and an empty value
// becomes ''. The text must already be UTF-8, since run sends the whole statement as that.
std::string textLiteral(std::string_view text) {
    // The three bytes a, NUL, b become CAST(X'610062' AS TEXT), which holds no NUL itself.
    if (text.find('\0') != text.npos) {
        // The statement travels as a terminated text: a NUL must not end it early.
        return "CAST(X'" + hex(text, false) + "' AS TEXT)";
    }
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// The C type SQL_C_DEFAULT stands for with a parameter or column of this SQL type.
SQLSMALLINT defaultCType(SQLSMALLINT sqlType) {
    // DECIMAL and NUMERIC go as characters, which keeps their digits exact where a double would
    // round them. Parameters, bound columns and getData share this table, so a change here reaches
    // all three. A type it does not list is treated as characters.
    switch (sqlType) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            return SQL_C_CHAR;
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
            return SQL_C_WCHAR;
        case SQL_BIT:
            return SQL_C_BIT;
        case SQL_TINYINT:
            return SQL_C_STINYINT;
        case SQL_SMALLINT:
            return SQL_C_SSHORT;
        case SQL_INTEGER:
            return SQL_C_SLONG;
        case SQL_BIGINT:
            return SQL_C_SBIGINT;
        case SQL_REAL:
            return SQL_C_FLOAT;
        case SQL_FLOAT:
        case SQL_DOUBLE:
            return SQL_C_DOUBLE;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return SQL_C_BINARY;
        case SQL_TYPE_DATE:
            return SQL_C_TYPE_DATE;
        case SQL_TYPE_TIME:
            return SQL_C_TYPE_TIME;
        case SQL_TYPE_TIMESTAMP:
            return SQL_C_TYPE_TIMESTAMP;
        default:
            return SQL_C_CHAR;
    }
}

// The size of one element of a C type in a column-wise array (0: variable, BufferLength).
SQLLEN fixedSize(SQLSMALLINT cType) {
    // The 0 has two readers: fetch then steps through the array by the buffer length, and getData
    // takes it to mean that a value may be read in several pieces.
    switch (cType) {
        case SQL_C_BIT:
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
        case SQL_C_UTINYINT:
            return 1;
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
        case SQL_C_USHORT:
            return 2;
        case SQL_C_LONG:
        case SQL_C_SLONG:
        case SQL_C_ULONG:
        case SQL_C_FLOAT:
            return 4;
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT:
        case SQL_C_DOUBLE:
            return 8;
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE:
            return sizeof(SQL_DATE_STRUCT);
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME:
            return sizeof(SQL_TIME_STRUCT);
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP:
            return sizeof(SQL_TIMESTAMP_STRUCT);
        case SQL_C_NUMERIC:
            return sizeof(SQL_NUMERIC_STRUCT);
        default:
            return 0;
    }
}

std::string numericText(const SQL_NUMERIC_STRUCT& n) {
    unsigned __int128 v = 0;
    // val holds the magnitude with its lowest byte first, so the loop starts at the top byte, 15.
    // With val[0] = 0x2C and val[1] = 0x01 the result is 0x012C, which is 300. All 16 bytes fit
    // the 128-bit integer.
    for (int i = 15; i >= 0; --i) v = (v << 8) | n.val[i];
    std::string digits;
    // A do loop, so that zero still gives the one digit "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    const int scale = n.scale;  // NOLINT(bugprone-signed-char-misuse): a scale has a sign
    // Zeros go in front until at least one digit stands before the point. The value 5 with scale 2
    // is padded to "005" and becomes "0.05"; 300 with scale 2 becomes "3.00".
    if (scale > 0) {
        while (digits.size() <= static_cast<size_t>(scale)) digits.insert(digits.begin(), '0');
        digits.insert(digits.end() - scale, '.');
    } else if (scale < 0) {
        // A negative scale multiplies by a power of ten: 300 with scale -2 becomes "30000".
        digits.append(static_cast<size_t>(-scale), '0');
    }
    // In this struct a sign of 0 means negative and 1 positive.
    return (n.sign == 0 ? "-" : "") + digits;
}

// The year is held to 0 to 9999 because the literals print it with %04d: a larger one would take
// five digits and a negative one would carry a sign.
bool validDate(int y, int m, int d) {
    return y >= 0 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// The text of a parameter's value, or false with the SQLSTATE and message.
bool literalOf(Stmt* st, Param& p, size_t index, std::string& out, const char*& state,
               std::string& why) {
    SQLLEN* ind = p.ind;
    // Tested before the C type and the data pointer, so a NULL parameter may come with no buffer
    // and with any C type.
    if (ind != nullptr && *ind == SQL_NULL_DATA) {
        out = "NULL";
        return true;
    }
    SQLSMALLINT c = p.cType == SQL_C_DEFAULT ? defaultCType(p.sqlType) : p.cType;
    const char* data = static_cast<const char*>(p.data);
    std::string bytes;
    // For a parameter sent at execution p.data is the value that paramData hands back to the
    // application, not the contents. The contents are the pieces putData gathered. When none came,
    // or a NULL was put, the literal is NULL.
    if (p.atExec) {
        if (p.putNull || !p.gotData) {
            out = "NULL";
            return true;
        }
        // data points into this local copy from here on, so bytes has to live until the literal is
        // written.
        bytes = p.pieces;
        data = bytes.data();
    } else if (data == nullptr) {
        out = "NULL";
        return true;
    }
    // Gives the length in units, not bytes: an indicator of 10 with a unit of 2 gives 5
    // characters. For a terminated text it looks for the zero unit but stops at p.cap bytes when
    // that is positive, so a full buffer without a terminator is not overrun.
    const auto lenOf = [&](size_t unit) -> size_t {
        if (p.atExec) return bytes.size() / unit;
        // Without an indicator the value counts as a terminated text.
        SQLLEN n = ind != nullptr ? *ind : SQL_NTS;
        if (n == SQL_NTS) {
            size_t k = 0;
            if (unit == 1) {
                while ((p.cap <= 0 || static_cast<SQLLEN>(k) < p.cap) && data[k] != 0) ++k;
            } else {
                const auto* w = reinterpret_cast<const SQLWCHAR*>(data);
                while ((p.cap <= 0 || static_cast<SQLLEN>(k * unit) < p.cap) && w[k] != 0) ++k;
            }
            return k;
        }
        // A negative length that was not handled before counts as an empty value.
        return n < 0 ? 0 : static_cast<size_t>(n) / unit;
    };
    char num[64];
    switch (c) {
        case SQL_C_CHAR:
            out = textLiteral(std::string_view(data, lenOf(1)));
            return true;
        case SQL_C_WCHAR: {
            const size_t n = lenOf(sizeof(SQLWCHAR));
            std::u16string w(n, u'\0');
            // Copied unit by unit with memcpy, since neither the application's buffer nor the
            // gathered pieces have to be aligned for SQLWCHAR.
            for (size_t i = 0; i < n; ++i) {
                SQLWCHAR u;
                std::memcpy(&u, data + i * sizeof(SQLWCHAR), sizeof u);
                w[i] = static_cast<char16_t>(u);
            }
            out = textLiteral(toUtf8(w));
            return true;
        }
        case SQL_C_BINARY:
            out =
                "X'" + hex(std::string_view(data, p.atExec ? bytes.size() : lenOf(1)), false) + "'";
            return true;
        case SQL_C_BIT:
            out = *reinterpret_cast<const unsigned char*>(data) ? "1" : "0";
            return true;
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
            out = std::to_string(*reinterpret_cast<const signed char*>(data));
            return true;
        case SQL_C_UTINYINT:
            out = std::to_string(*reinterpret_cast<const unsigned char*>(data));
            return true;
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
            out = std::to_string(*reinterpret_cast<const SQLSMALLINT*>(data));
            return true;
        case SQL_C_USHORT:
            out = std::to_string(*reinterpret_cast<const SQLUSMALLINT*>(data));
            return true;
        case SQL_C_LONG:
        case SQL_C_SLONG:
            out = std::to_string(*reinterpret_cast<const SQLINTEGER*>(data));
            return true;
        case SQL_C_ULONG:
            out = std::to_string(*reinterpret_cast<const SQLUINTEGER*>(data));
            return true;
        case SQL_C_SBIGINT:
            out = std::to_string(*reinterpret_cast<const SQLBIGINT*>(data));
            return true;
        case SQL_C_UBIGINT: {
            const SQLUBIGINT v = *reinterpret_cast<const SQLUBIGINT*>(data);
            // The server's integers are taken as signed 64-bit. 9223372036854775807 still passes;
            // one more is refused with 22003 instead of being sent as a number that would be read
            // differently.
            if (v > static_cast<SQLUBIGINT>(std::numeric_limits<int64_t>::max())) {
                state = "22003";
                why = "parameter " + std::to_string(index + 1) + " does not fit in 64 bits";
                return false;
            }
            out = std::to_string(v);
            return true;
        }
        case SQL_C_FLOAT:
        case SQL_C_DOUBLE: {
            const double v = c == SQL_C_FLOAT ? *reinterpret_cast<const float*>(data)
                                              : *reinterpret_cast<const double*>(data);
            if (std::isnan(v)) {
                state = "22018";
                why = "parameter " + std::to_string(index + 1) + " is NaN, which cannot be stored";
                return false;
            }
            // 9e999 lies far beyond the largest double, about 1.8e308, so it stands for infinity
            // when the literal is read as a floating-point number.
            if (std::isinf(v)) {
                out = v > 0 ? "9e999" : "-9e999";
                return true;
            }
            // 17 significant digits bring back the same double when read: 0.1 is written as
            // 0.10000000000000001. Afterwards 3 is extended to 3.0, while 1e+20 stays as it is
            // because the e already marks it as a real.
            std::snprintf(num, sizeof num, "%.17g", v);
            out = num;
            // A whole number written without a point would read back as an integer.
            if (out.find_first_of(".en") == out.npos) out += ".0";
            return true;
        }
        case SQL_C_NUMERIC:
            out = numericText(*reinterpret_cast<const SQL_NUMERIC_STRUCT*>(data));
            return true;
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE: {
            const auto* d = reinterpret_cast<const SQL_DATE_STRUCT*>(data);
            // The break leaves the switch for the 22007 error at the end of the function; the
            // other cases return on their own.
            if (!validDate(d->year, d->month, d->day)) break;
            std::snprintf(num, sizeof num, "'%04d-%02u-%02u'", d->year, d->month, d->day);
            out = num;
            return true;
        }
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME: {
            const auto* t = reinterpret_cast<const SQL_TIME_STRUCT*>(data);
            // Seconds may go up to 61 to admit leap seconds, the same limit convert applies when
            // it reads a time.
            if (t->hour > 23 || t->minute > 59 || t->second > 61) break;
            std::snprintf(num, sizeof num, "'%02u:%02u:%02u'", t->hour, t->minute, t->second);
            out = num;
            return true;
        }
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP: {
            const auto* t = reinterpret_cast<const SQL_TIMESTAMP_STRUCT*>(data);
            if (!validDate(t->year, t->month, t->day) || t->hour > 23 || t->minute > 59 ||
                t->second > 61 || t->fraction > 999999999)
                break;
            std::snprintf(num, sizeof num, "'%04d-%02u-%02u %02u:%02u:%02u", t->year, t->month,
                          t->day, t->hour, t->minute, t->second);
            out = num;
            // fraction counts nanoseconds and the literal keeps six digits: 1500000 / 1000 is
            // 1500, written as .001500. What is left below a microsecond is cut. The limit of
            // 999999999 above makes sure six digits are enough.
            if (t->fraction != 0) {
                std::snprintf(num, sizeof num, ".%06u", static_cast<unsigned>(t->fraction / 1000));
                out += num;
            }
            out += "'";
            return true;
        }
        default:
            state = "HYC00";
            why = "parameter " + std::to_string(index + 1) + ": C type " + std::to_string(c) +
                  " is not supported";
            return false;
    }
    // Reached just by the break of a date, time or timestamp whose fields are out of range.
    state = "22007";
    why = "parameter " + std::to_string(index + 1) + " is no valid date or time";
    (void)st;
    return false;
}

// ---- values of the record text ----

bool looksInteger(std::string_view s) {
    // Decides whether a text is an integer written in its plain form. "-12" passes; "007", "+5"
    // and "" do not, so codes with leading zeros stay text. At most 19 digits are allowed, the
    // length of the largest int64.
    size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
    if (i >= s.size() || s.size() - i > 19) return false;
    if (s[i] == '0' && s.size() - i > 1) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    // 19 digits can still be too many: 9223372036854775808 passes the tests above and strtoll
    // reports it through errno, which it does not reset itself.
    errno = 0;
    std::strtoll(std::string(s).c_str(), nullptr, 10);
    return errno == 0;
}

// Takes a text as a real when printing the parsed number with %.17g gives the same text again,
// with or without a final ".0". "2.5" and "3.0" pass; "2.50" does not and counts as text, since
// reading it as a number would lose its form.
bool looksReal(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    const std::string t(s);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return false;
    char again[40];
    std::snprintf(again, sizeof again, "%.17g", v);
    return t == again || t == std::string(again) + ".0";
}

}  // namespace

// Looks for words inside the declared type, whatever its case, and the first match wins, so the
// order of the tests matters. "varchar(20)" gives SQL_WVARCHAR with size 255: the length in the
// brackets is not read. A name with none of the words, such as REAL, becomes a double.
void typeOfDeclared(Column& c) {
    std::string d;
    for (char ch : c.declared)
        d.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    if (d.find("INT") != d.npos) {
        c.sqlType = SQL_BIGINT;
        c.size = 19;
    } else if (d.find("CHAR") != d.npos || d.find("CLOB") != d.npos || d.find("TEXT") != d.npos) {
        c.sqlType = SQL_WVARCHAR;
        c.size = 255;
    } else if (d.find("BLOB") != d.npos) {
        c.sqlType = SQL_LONGVARBINARY;
        c.size = 2147483647;
    } else {
        c.sqlType = SQL_DOUBLE;
        c.size = 15;
    }
}

Value textValue(std::string s) {
    Value v;
    v.null = false;
    v.bytes = std::move(s);
    return v;
}
// Numbers are kept as decimal text, the form the server's records have too, so convert handles
// local results and server results alike.
Value intValue(int64_t n) {
    return textValue(std::to_string(n));
}
Value nullValue() {
    return Value{};
}

Stmt::Stmt(Dbc* d) : Handle(Kind::kStmt), dbc(d) {
    ard = std::make_unique<Desc>(this, true, true);
    apd = std::make_unique<Desc>(this, false, true);
    ird = std::make_unique<Desc>(this, true, false);
    ipd = std::make_unique<Desc>(this, false, false);
}

// Gives the record set back to the server. closeCursor reads dbc, so the connection object must
// outlive its statements.
Stmt::~Stmt() {
    closeCursor();
}

// Drops the result but leaves the prepared text, its marks, the parameters and rowCount alone, so
// the statement can be executed again. It may be called with no cursor open, as prepare, run and
// the destructor do.
void Stmt::closeCursor() {
    // The server is told before hasSet is cleared, and just when there is a connection and a
    // session that can still know this set.
    if (hasSet && dbc->conn != 0 && !dbc->sessionLost) TOV_CloseSql(dbc->conn, &set);
    hasSet = false;
    hasResult = false;
    local = false;
    rows.clear();
    rows.shrink_to_fit();
    row.clear();
    cols.clear();
    pagePos = 0;
    nextRec = 0;
    current = false;
    lastGetCol = -1;
    getOffset = 0;
    // The swap with an empty vector releases the memory, which clear() would keep. A page of the
    // usual size stays for the next statement.
    if (page.size() > kPageBytes) std::vector<char>().swap(page);
}

// One pass over the SQL that notes the byte offset of each ? outside quotes, brackets and
// comments. The offsets come out in rising order, which bindAndRun needs to copy the text between
// them. marks is emptied first, and on false why holds the reason.
bool findPlaceholders(std::string_view sql, std::vector<size_t>& marks, std::string& why) {
    marks.clear();
    size_t i = 0;
    const size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`') {
            size_t end = i + 1;
            while (true) {
                end = sql.find(c, end);
                if (end == sql.npos) {
                    why = "unterminated quote in the statement";
                    return false;
                }
                // A doubled quote is a quote inside the text, so the search goes on behind it. In
                // 'it''s ?' the text ends at the last quote and the ? is no parameter.
                if (end + 1 < n && sql[end + 1] == c) {
                    end += 2;
                    continue;
                }
                break;
            }
            i = end + 1;
        } else if (c == '[') {
            // In brackets there is no doubling: the first ] ends the name.
            const size_t end = sql.find(']', i + 1);
            if (end == sql.npos) {
                why = "unterminated [name] in the statement";
                return false;
            }
            i = end + 1;
        } else if (sql.substr(i, 2) == "--") {
            // A comment that runs to the end of the SQL is accepted, unlike an open quote or
            // bracket. A ? inside it is passed over.
            const size_t end = sql.find('\n', i);
            i = end == sql.npos ? n : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const size_t end = sql.find("*/", i + 2);
            i = end == sql.npos ? n : end + 2;
        } else if (c == '?') {
            // bindAndRun replaces one character per mark, so the digits of ?1 would be left
            // standing behind the literal.
            if (i + 1 < n && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
                why = "numbered parameters (?NNN) are not supported; use ?";
                return false;
            }
            marks.push_back(i);
            ++i;
        } else {
            ++i;
        }
    }
    return true;
}

namespace {

SQLRETURN takePage(Stmt* st, size_t at, int32_t n, int32_t records, bool first);

// Reads the page of records from st->nextRec; with `first` the lines of names and declared
// types come first and describe the columns.
SQLRETURN readPage(Stmt* st, bool first) {
    Dbc* dbc = st->dbc;
    BulkReadRequest req{};
    std::memcpy(&req.Key, &st->set, sizeof req.Key);
    // Records are asked for by their number in the set, and takePage moves nextRec on, so repeated
    // calls walk through the set page by page.
    req.dwRec = st->nextRec;
    req.Params.byParam = static_cast<uint8_t>(kReadUtf8 | (first ? kWithTypes : 0));
    // Just a page that is too small is replaced; otherwise the buffer is used again.
    if (st->page.size() < kPageBytes) st->page.assign(kPageBytes, 0);
    int32_t rc = 0;
    int32_t n = 0;
    // At most four tries, of which the first three may lead to a larger page. n goes in as the
    // room in the page and comes back as a length, so it is set anew for each try.
    for (int attempt = 0; attempt < 4; ++attempt) {
        req.Params.dwParam = static_cast<uint32_t>(st->page.size());
        n = static_cast<int32_t>(st->page.size());
        rc = first ? TOV_BulkGetColData2(dbc->conn, st->page.data(), &n, &req)
                   : TOV_BulkGetColData(dbc->conn, st->page.data(), &n, &req);
        size_t need = 0;
        if (rc == kTooSmall && n > 0) need = static_cast<size_t>(n);
        // The needed size is read from the page itself, so the reply must be long enough to hold a
        // head of 12 bytes.
        if (rc == kTooMuch && n >= 12) {
            uint32_t w;
            std::memcpy(&w, st->page.data(), 4);
            need = w;
        }
        // Goes round again just when the asked size is larger than the page and within kMaxPage.
        // Otherwise the same request would fail in the same way, and the error is reported
        // instead.
        if ((rc == kTooSmall || rc == kTooMuch) && st->page.size() < need && need <= kMaxPage &&
            attempt < 3) {
            // One record is larger than the page: read it in a page of its own size.
            st->page.assign(need, 0);
            continue;
        }
        break;
    }
    if (rc < 0) {
        std::lock_guard g(dbc->execLock);
        return libraryError(st, dbc, rc, rc != kTooMuch, "fetch");
    }
    // When the read succeeds, rc is the number of records in the page; takePage checks it against
    // the head and against the lines.
    return takePage(st, 0, n, rc, first);
}

// Takes the bulk reply of n bytes at `at` in st->page, which says it holds `records` records
// (with `first`, after the lines of names and declared types, which describe the columns).
SQLRETURN takePage(Stmt* st, size_t at, int32_t n, int32_t records, bool first) {
    // The head alone takes 12 bytes, so anything shorter is refused before it is read, as is a
    // length that reaches past the page.
    if (n < 12 || at + static_cast<size_t>(n) > st->page.size())
        return st->error("HY000", "a bulk reply of " + std::to_string(n) + " bytes");
    // The head holds the reply's length with the head included, the number of records and the
    // number of fields. One record of two fields with the text a, tab, b, newline has 4 bytes of
    // text, so its head is 16, 1, 2. All three must agree with what is known already.
    uint32_t head[3];
    std::memcpy(head, st->page.data() + at, sizeof head);
    if (head[0] != static_cast<uint32_t>(n) || head[1] != static_cast<uint32_t>(records) ||
        head[2] != st->setFields)
        return st->error("HY000", "a bulk reply whose head does not match it");
    const int32_t rc = records;
    std::string_view text(st->page.data() + at + 12, static_cast<size_t>(n) - 12);
    // Cuts the next line off rest. Without a newline it returns false and leaves rest as it is, so
    // an unfinished last line is found by the check after the loop.
    const auto takeLine = [&](std::string_view& rest, std::string_view& line) {
        const size_t end = rest.find('\n');
        if (end == rest.npos) return false;
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return true;
    };
    // n tabs give n + 1 fields, so an empty line is one field, not none. The line is cut at tabs
    // before parseField sees the pieces, which needs tabs and newlines inside a value to be
    // written in some other way.
    const auto splitFields = [&](std::string_view line, std::vector<Value>& out) {
        out.clear();
        size_t pos = 0;
        while (true) {
            const size_t tab = line.find('\t', pos);
            const std::string_view f = line.substr(pos, tab == line.npos ? line.npos : tab - pos);
            quirn::recordtext::Field field;
            if (!quirn::recordtext::parseField(f, field)) return false;
            Value v;
            v.null = field.isNull;
            v.blob = field.isBlob;
            v.bytes = std::move(field.bytes);
            out.push_back(std::move(v));
            if (tab == line.npos) break;
            pos = tab + 1;
        }
        return true;
    };
    std::vector<Value> fields;
    if (first) {
        std::string_view names, types;
        if (!takeLine(text, names) || !takeLine(text, types))
            return st->error("HY000", "a first page without its names and types");
        // The column descriptions are rebuilt from the two lines: the names create the columns,
        // then the types fill in declared by position.
        st->cols.clear();
        if (!splitFields(names, fields) || fields.size() != st->setFields)
            return st->error("HY000", "a names line that does not match the record set");
        for (auto& f : fields) {
            Column c;
            c.name = f.bytes;
            st->cols.push_back(std::move(c));
        }
        if (!splitFields(types, fields) || fields.size() != st->setFields)
            return st->error("HY000", "a types line that does not match the record set");
        for (size_t i = 0; i < fields.size(); ++i) st->cols[i].declared = fields[i].bytes;
    }
    st->rows.clear();
    std::string_view line;
    while (takeLine(text, line)) {
        // Holding each row to setFields values lets the code below and fetch index a row by column
        // number without checking its length.
        if (!splitFields(line, fields) || fields.size() != st->setFields)
            return st->error("HY000", "the server's record text is broken");
        st->rows.push_back(fields);
    }
    // Text left over means that the last line had no newline. Together with the count this catches
    // a reply that was cut short.
    if (!text.empty() || st->rows.size() != static_cast<size_t>(rc))
        return st->error("HY000", "a bulk reply with another number of records than it says");
    st->pagePos = 0;
    // From here nextRec is the number of records read so far and also the first one of the next
    // page.
    st->nextRec += static_cast<uint32_t>(st->rows.size());
    if (st->page.size() > kPageBytes) st->page.assign(kPageBytes, 0);  // back to the usual size
    if (first) {
        // A field of a table has the type its column was declared with; an expression the
        // type of the values it gave on the first page, and text when it gave none.
        for (size_t i = 0; i < st->cols.size(); ++i) {
            Column& c = st->cols[i];
            if (!c.declared.empty()) {
                typeOfDeclared(c);
                continue;
            }
            // ints, reals and blobs start true and are struck out by the first value that does not
            // fit; any keeps a column of NULLs from passing as a blob. The values 1, NULL and 2.5
            // clear ints but leave reals, so the column is a double. An integer next to a blob
            // clears all three and gives text.
            bool any = false, ints = true, reals = true, blobs = true;
            for (const auto& r : st->rows) {
                const Value& v = r[i];
                if (v.null) continue;
                any = true;
                if (!v.blob) blobs = false;
                if (v.blob || !looksInteger(v.bytes)) ints = false;
                if (v.blob || !(looksInteger(v.bytes) || looksReal(v.bytes))) reals = false;
            }
            if (any && blobs) {
                c.sqlType = SQL_LONGVARBINARY;
                c.size = 2147483647;
            } else if (any && ints) {
                c.sqlType = SQL_BIGINT;
                c.size = 19;
            } else if (any && reals) {
                c.sqlType = SQL_DOUBLE;
                c.size = 15;
            } else {
                c.sqlType = SQL_WVARCHAR;
                c.size = 255;
            }
        }
    }
    return SQL_SUCCESS;
}

// Sends a finished statement and takes its first page. The checks that need no server come first,
// so a statement that is too long or cannot be encoded costs no request. On success the statement
// has either a row count alone or an open result whose first rows are in st->rows.
SQLRETURN run(Stmt* st, const std::string& sql) {
    Dbc* dbc = st->dbc;
    st->closeCursor();
    // -1 stands until the server has reported a count, so a failed statement does not show the
    // number of an earlier one.
    st->rowCount = -1;
    if (sql.empty() || sql.size() > kMaxSqlBytes)
        return st->error("42000", "the statement is " + std::to_string(sql.size()) +
                                      " bytes; the server takes 1 to " +
                                      std::to_string(kMaxSqlBytes));
    if (!fitsCodePage(dbc->codePage, sql))
        return st->error("22018", "the statement holds text that the server's code page (" +
                                      std::to_string(dbc->codePage) +
                                      ") cannot hold; it is not sent");
    // Tested before sessionLost, because logging in again needs a working link.
    if (dbc->linkLost)
        return st->error("08S01", "the connection to the server was lost; connect again");
    if (dbc->sessionLost) {
        const int32_t rc = dbc->relogin();
        if (rc < 0) return libraryError(st, dbc, rc, false, "log in again");
    }
    // The text and the record set belong to the work: a cancelled statement's work goes on
    // writing its result after this call returned.
    auto wide = std::make_shared<const std::u16string>(toUtf16(sql));
    // One request runs the statement and brings its first page (the handle, then a bulk reply
    // with the names and declared types): a small result needs nothing more, and the server
    // keeps no record set for a result that is all there.
    auto reply = std::make_shared<std::vector<char>>(kPageBytes);
    // Goes in as the size of the buffer and comes back as the length of the reply. It is shared
    // like the buffer, since the work writes to it as well.
    auto length = std::make_shared<int32_t>(static_cast<int32_t>(kPageBytes));
    // A timeout of 0 or less falls back to 3600.
    const uint32_t timeout = st->queryTimeout > 0 ? static_cast<uint32_t>(st->queryTimeout) : 3600;
    // Held until run returns, so a second thread that wants execLock waits until the first page of
    // this statement has been taken in.
    std::lock_guard g(dbc->execLock);
    bool cancelled = false;
    const int32_t rc = runCancellable(
        st,
        [reply, length, wide, timeout](TOV_HCONN h) {
            return TOV_ExecSqlByCloseOldQuery(h, wide->c_str(), kSubUtf8 | kFirstPageRoom,
                                              reply->data(), length.get(), nullptr, 0, timeout, 1);
        },
        &cancelled);
    // Comes before any look at rc, length or reply: after a cancel the work may still be writing
    // to them.
    if (cancelled)
        return st->error("HY008", "the statement was cancelled; its session was given up");
    if (rc < 0) return libraryError(st, dbc, rc, true, "execute");
    const int32_t n = *length;
    // A reply starts with the record set's handle; without a whole one there is nothing to read.
    if (n < static_cast<int32_t>(sizeof(RecordSetHandle)) || static_cast<size_t>(n) > reply->size())
        return st->error("HY000", "a reply of " + std::to_string(n) + " bytes to a statement");
    RecordSetHandle set;
    std::memcpy(&set, reply->data(), sizeof set);
    const bool records = static_cast<size_t>(n) > sizeof set;
    // A negative query number with nothing behind the handle means the statement gave no records,
    // as an update does. iRecCount is then the number reported as rowCount, and no cursor is
    // opened.
    if (set.iQueryNo < 0 && !records) {
        st->rowCount = set.iRecCount;
        return SQL_SUCCESS;
    }
    st->set = set;
    st->hasSet = set.iQueryNo >= 0;  // a result that is all here left no set behind
    // The number of fields is in the low 16 bits: 0x00030002 gives 2. takePage compares each page
    // and each row with it.
    st->setFields = set.dwOpaque5 & 0xFFFF;
    st->rowCount = set.iRecCount;
    st->nextRec = 0;
    st->hasResult = true;
    if (st->setFields == 0) return SQL_SUCCESS;
    // Only the handle: not even the names fitted; the first read brings them.
    if (!records) return readPage(st, true);
    uint32_t head[3];
    if (static_cast<size_t>(n) < sizeof set + sizeof head)
        return st->error("HY000", "a first page too short for its head");
    std::memcpy(head, reply->data() + sizeof set, sizeof head);
    // The reply's buffer becomes the page without a copy. The work has ended at this point, so
    // nothing else writes to it, and its size is the one readPage expects.
    st->page = std::move(*reply);
    // The bulk reply starts behind the handle, so its offset is sizeof set and its length is n
    // less that. The record count has no other source than the head here, so the test that counts
    // is the one of the rows against it.
    return takePage(st, sizeof set, n - static_cast<int32_t>(sizeof set),
                    static_cast<int32_t>(head[1]), true);
}

SQLRETURN bindAndRun(Stmt* st) {
    const std::string& sql = st->prepared;
    if (st->params.size() < st->marks.size()) {
        for (size_t i = st->params.size(); i < st->marks.size(); ++i) (void)i;
    }
    // All parameters are checked before any text is built, so a missing one is reported by its own
    // number, counted from 1.
    for (size_t i = 0; i < st->marks.size(); ++i) {
        if (i >= st->params.size() || !st->params[i].bound)
            return st->error("07002", "parameter " + std::to_string(i + 1) + " is not bound");
    }
    std::string out;
    size_t last = 0;
    // Copies the text up to each mark, then the literal, then goes on one character behind the ?.
    // With a=? AND b=? the marks are 2 and 10, and the values 5 and x give a=5 AND b='x'. A ?
    // inside a literal is harmless, because the result is not searched for marks again.
    for (size_t i = 0; i < st->marks.size(); ++i) {
        out.append(sql, last, st->marks[i] - last);
        std::string lit;
        const char* state = "HY000";
        std::string why;
        if (!literalOf(st, st->params[i], i, lit, state, why)) return st->error(state, why);
        out += lit;
        last = st->marks[i] + 1;
        // Tested after each literal so that large values do not pile up. The rest of the SQL is
        // added after the loop, and run tests the final length.
        if (out.size() > kMaxSqlBytes)
            return st->error("42000",
                             "the statement with its parameters is longer than the "
                             "server takes (" +
                                 std::to_string(kMaxSqlBytes) +
                                 " bytes); write large values in several statements");
    }
    out.append(sql, last, std::string::npos);
    // The gathered pieces are in the literals now and can be released before the statement runs.
    for (auto& p : st->params) {
        p.pieces.clear();
        p.gotData = p.putNull = false;
    }
    return run(st, out);
}

// An application announces a length of n as -100 - n, so 20 arrives as -120 and the test is for
// -100 or less. The announced length is not used: what putData receives decides.
bool isAtExec(const Param& p) {
    return p.ind != nullptr &&
           (*p.ind == SQL_DATA_AT_EXEC || *p.ind <= SQL_LEN_DATA_AT_EXEC_OFFSET);
}

}  // namespace

// Nothing is sent to the server here, so an error in the SQL other than an open quote, an open
// bracket or a numbered parameter shows up at execute.
SQLRETURN prepare(Stmt* st, const std::string& sql) {
    st->closeCursor();
    std::string why;
    if (!findPlaceholders(sql, st->marks, why)) return st->error("42000", why);
    st->prepared = sql;
    st->isPrepared = true;
    return SQL_SUCCESS;
}

SQLRETURN execute(Stmt* st) {
    if (!st->isPrepared) return st->error("HY010", "no statement was prepared");
    if (st->hasResult) return st->error("24000", "a cursor is open; close it first");
    // Whether a parameter is sent at execution is read from its indicator anew for each execution,
    // since the application may change the indicator in between. Pieces of an earlier, abandoned
    // run are dropped at the same time.
    for (size_t i = 0; i < st->marks.size() && i < st->params.size(); ++i) {
        Param& p = st->params[i];
        p.atExec = p.bound && isAtExec(p);
        p.pieces.clear();
        p.gotData = p.putNull = false;
    }
    for (size_t i = 0; i < st->marks.size() && i < st->params.size(); ++i) {
        if (st->params[i].atExec) {
            // needData is -1 while no parameter has been asked for yet. The application calls
            // paramData next, which names the first one; putData is refused until then.
            st->inDataExec = true;
            st->needData = -1;
            return SQL_NEED_DATA;
        }
    }
    return bindAndRun(st);
}

// prepare closes an open cursor, so the cursor test in execute does not stop a second direct
// statement. The result may also be SQL_NEED_DATA, in which case paramData and putData finish the
// work.
SQLRETURN execDirect(Stmt* st, const std::string& sql) {
    const SQLRETURN rc = prepare(st, sql);
    if (rc != SQL_SUCCESS) return rc;
    const SQLRETURN r = execute(st);
    return r;
}

// Each call moves on to the next parameter sent at execution, and the call after the last one runs
// the statement. If the first and third of three are such parameters, the calls give the indexes 0
// and 2, and the third call returns what bindAndRun returns.
SQLRETURN paramData(Stmt* st, SQLPOINTER* value) {
    if (!st->inDataExec) return st->error("HY010", "no parameter waits for its data");
    size_t from = st->needData < 0 ? 0 : static_cast<size_t>(st->needData) + 1;
    for (size_t i = from; i < st->marks.size() && i < st->params.size(); ++i) {
        if (st->params[i].atExec) {
            st->needData = static_cast<int>(i);
            // The application gets back the pointer it bound, by which it knows the parameter that
            // is wanted.
            if (value != nullptr) *value = st->params[i].data;
            return SQL_NEED_DATA;
        }
    }
    // The wait ends before the statement runs, so after a failure the application starts again
    // with execute.
    st->inDataExec = false;
    st->needData = -1;
    return bindAndRun(st);
}

SQLRETURN putData(Stmt* st, SQLPOINTER data, SQLLEN len) {
    if (!st->inDataExec || st->needData < 0)
        return st->error("HY010", "SQLPutData without SQLParamData asking for data");
    Param& p = st->params[static_cast<size_t>(st->needData)];
    // literalOf looks at putNull before the pieces, so a NULL wins over data put before or after
    // it.
    if (len == SQL_NULL_DATA) {
        p.putNull = true;
        p.gotData = true;
        return SQL_SUCCESS;
    }
    const char* d = static_cast<const char*>(data);
    size_t n = 0;
    // A terminated text is measured in units of the C type: for SQL_C_WCHAR the count is turned
    // into bytes, since pieces is kept in bytes.
    if (len == SQL_NTS) {
        if (d != nullptr) {
            if (p.cType == SQL_C_WCHAR) {
                const auto* w = static_cast<const SQLWCHAR*>(data);
                while (w[n] != 0) ++n;
                n *= sizeof(SQLWCHAR);
            } else {
                n = std::strlen(d);
            }
        }
    } else if (len >= 0) {
        n = static_cast<size_t>(len);
    } else {
        return st->error("HY090", "a negative length");
    }
    if (n > 0 && d == nullptr) return st->error("HY009", "null data with a length");
    // A bound on memory, 24575 * 4 = 98300 bytes. The exact limit applies to the finished literal
    // and is tested in bindAndRun.
    if (p.pieces.size() + n > kMaxSqlBytes * 4)
        return st->error("22001", "the value is longer than a statement can carry");
    p.pieces.append(d, n);
    // Set for a length of 0 as well, which makes the value an empty one; without it literalOf
    // would write NULL.
    p.gotData = true;
    return SQL_SUCCESS;
}

// ---- fetching ----

namespace {

// Converts a value for a C type into buf; for CHAR, WCHAR and BINARY from `offset` on, in
// pieces. Returns SQL_SUCCESS, SQL_SUCCESS_WITH_INFO (cut: 01004) or SQL_ERROR (diagnostic
// set); *consumed gets how far the piece reached.
SQLRETURN convert(Stmt* st, const Column& col, const Value& v, SQLSMALLINT cType, SQLPOINTER buf,
                  SQLLEN cap, SQLLEN* ind, size_t offset, size_t* consumed, int colNo) {
    if (cType == SQL_C_DEFAULT) cType = defaultCType(col.sqlType);
    // A NULL can be told just through the indicator, so a missing one is an error rather than a
    // buffer left unchanged without notice.
    if (v.null) {
        if (ind == nullptr)
            return st->error(
                "22002", "column " + std::to_string(colNo) + " is NULL and no indicator was given");
        *ind = SQL_NULL_DATA;
        return SQL_SUCCESS;
    }
    const std::string& s = v.bytes;
    const auto piece = [&](const std::string& rep, size_t unit) -> SQLRETURN {
        // rep is the value in the target form; unit the size of one character (1 or 2).
        const size_t left = offset < rep.size() ? rep.size() - offset : 0;
        // The indicator gets the bytes left from offset on, before this piece is taken off and
        // without the terminator, so the application can see how much room the rest needs.
        if (ind != nullptr) *ind = static_cast<SQLLEN>(left);
        if (buf == nullptr || cap <= 0) {
            *consumed = offset;
            return left == 0 ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
        }
        // Text is closed with a zero of one unit and binary data is not. The terminator's room
        // comes out of cap: with a cap of 7 and units of 2, (7 - 2) / 2 * 2 leaves 4 bytes, which
        // is two characters.
        const size_t term = cType == SQL_C_BINARY ? 0 : unit;
        if (static_cast<size_t>(cap) < term) {
            *consumed = offset;
            return SQL_SUCCESS_WITH_INFO;
        }
        size_t room = (static_cast<size_t>(cap) - term) / unit * unit;
        size_t n = left < room ? left : room;
        // Steps back while the first byte left out is a continuation byte (10xxxxxx). For "aé",
        // the bytes 61 C3 A9, a cap of 3 leaves room for 2; the byte at 2 is A9, so n drops to 1
        // and the next piece starts at C3.
        if (n < left && unit == 1 && cType == SQL_C_CHAR) {
            // Never a UTF-8 character cut in two.
            while (n > 0 && (static_cast<unsigned char>(rep[offset + n]) & 0xC0) == 0x80) --n;
        } else if (n < left && unit == 2 && n >= 2) {
            // A high surrogate at the end would be parted from its low half, so it is left for the
            // next piece.
            char16_t last;
            std::memcpy(&last, rep.data() + offset + n - 2, 2);
            if (last >= 0xD800 && last <= 0xDBFF) n -= 2;
        }
        std::memcpy(buf, rep.data() + offset, n);
        if (term == 1) static_cast<char*>(buf)[n] = 0;
        if (term == 2) std::memset(static_cast<char*>(buf) + n, 0, 2);
        *consumed = offset + n;
        if (n < left) {
            st->warn("01004", "string data, right truncated");
            return SQL_SUCCESS_WITH_INFO;
        }
        return SQL_SUCCESS;
    };
    switch (cType) {
        case SQL_C_CHAR:
            // A blob read as characters is shown in hex: the bytes 0A FF become "0AFF". The offset
            // then counts hex digits, not bytes of the blob.
            return piece(v.blob ? hex(s, true) : s, 1);
        case SQL_C_WCHAR: {
            // The whole value is converted on each call and the offset counts bytes of the UTF-16
            // form. An offset is therefore meaningful just for the C type it was made with.
            const std::u16string w = toUtf16(v.blob ? hex(s, true) : s);
            std::string rep(w.size() * sizeof(SQLWCHAR), '\0');
            for (size_t i = 0; i < w.size(); ++i) {
                const SQLWCHAR u = static_cast<SQLWCHAR>(w[i]);
                std::memcpy(rep.data() + i * sizeof(SQLWCHAR), &u, sizeof u);
            }
            return piece(rep, sizeof(SQLWCHAR));
        }
        case SQL_C_BINARY:
            return piece(s, 1);
        default:
            break;
    }
    *consumed = 0;
    const int64_t lo = std::numeric_limits<int64_t>::min();
    // Tries the text as an int64 first and as a double second, and the whole text has to be used
    // up. "12" is integral; "1.5" is not, and neither is a 20-digit number, which overflows
    // strtoll. Integers thus keep all their digits instead of going through a double. Blobs are
    // refused.
    const auto number = [&](double& d, bool& integral, int64_t& i) -> bool {
        if (v.blob) return false;
        const std::string t = s;
        char* end = nullptr;
        errno = 0;
        const long long ll = std::strtoll(t.c_str(), &end, 10);
        if (!t.empty() && end == t.c_str() + t.size() && errno == 0) {
            integral = true;
            i = ll;
            d = static_cast<double>(ll);
            return true;
        }
        end = nullptr;
        d = std::strtod(t.c_str(), &end);
        if (t.empty() || end != t.c_str() + t.size()) return false;
        integral = false;
        i = 0;
        return true;
    };
    const auto notNumber = [&]() {
        return st->error("22018",
                         "column " + std::to_string(colNo) + ": the value is not a number");
    };
    // Shared by the integer types. A fraction is cut with the warning 01S07, and the range is
    // tested after that: 127.9 fits a signed byte as 127, while 128 is refused with 22003.
    const auto putInt = [&](int64_t min, uint64_t max, size_t size, bool isSigned) -> SQLRETURN {
        double d = 0;
        bool integral = false;
        int64_t i = 0;
        if (!number(d, integral, i)) return notNumber();
        SQLRETURN r = SQL_SUCCESS;
        if (!integral) {
            // These bounds are -2^63 and 2^63. Converting a double outside them to int64 is
            // undefined, and writing the test as a negation makes NaN fail it too.
            if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18))
                return st->error("22003", "column " + std::to_string(colNo) + " is out of range");
            const double t = std::trunc(d);
            if (t != d) {
                st->warn("01S07", "fractional truncation");
                r = SQL_SUCCESS_WITH_INFO;
            }
            i = static_cast<int64_t>(t);
        }
        if (i < min || (i > 0 && static_cast<uint64_t>(i) > max) || (!isSigned && i < 0))
            return st->error("22003", "column " + std::to_string(colNo) +
                                          ": the value is out of the C type's range");
        // The narrow signed copy has the same bytes as the unsigned value: 255 is stored as 0xFF.
        // Without a buffer the range is still tested and the indicator still set.
        if (buf != nullptr) {
            if (size == 1) {
                const int8_t b = static_cast<int8_t>(i);
                std::memcpy(buf, &b, 1);
            } else if (size == 2) {
                const int16_t b = static_cast<int16_t>(i);
                std::memcpy(buf, &b, 2);
            } else if (size == 4) {
                const int32_t b = static_cast<int32_t>(i);
                std::memcpy(buf, &b, 4);
            } else {
                std::memcpy(buf, &i, 8);
            }
        }
        if (ind != nullptr) *ind = static_cast<SQLLEN>(size);
        return r;
    };
    switch (cType) {
        case SQL_C_BIT: {
            double d = 0;
            bool integral = false;
            int64_t i = 0;
            if (!number(d, integral, i)) return notNumber();
            if (d < 0 || d >= 2)
                return st->error("22003", "column " + std::to_string(colNo) + " is not 0 or 1");
            const unsigned char b = d >= 1 ? 1 : 0;
            if (buf != nullptr) std::memcpy(buf, &b, 1);
            if (ind != nullptr) *ind = 1;
            return SQL_SUCCESS;
        }
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
            return putInt(-128, 127, 1, true);
        case SQL_C_UTINYINT:
            return putInt(0, 255, 1, false);
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
            return putInt(-32768, 32767, 2, true);
        case SQL_C_USHORT:
            return putInt(0, 65535, 2, false);
        case SQL_C_LONG:
        case SQL_C_SLONG:
            return putInt(-2147483648LL, 2147483647, 4, true);
        case SQL_C_ULONG:
            return putInt(0, 4294967295ULL, 4, false);
        case SQL_C_SBIGINT:
            return putInt(lo, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), 8, true);
        case SQL_C_UBIGINT:
            // The upper bound is that of int64, as the value passed through one; literalOf holds
            // parameters of this type to the same limit.
            return putInt(0, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), 8, false);
        case SQL_C_DOUBLE:
        case SQL_C_FLOAT: {
            double d = 0;
            bool integral = false;
            int64_t i = 0;
            if (!number(d, integral, i)) return notNumber();
            // Read again from the text because "-0" becomes plain 0 as an integer, while strtod
            // keeps its sign.
            if (integral) d = std::strtod(s.c_str(), nullptr);
            if (cType == SQL_C_FLOAT) {
                const float f = static_cast<float>(d);
                if (buf != nullptr) std::memcpy(buf, &f, sizeof f);
                if (ind != nullptr) *ind = sizeof f;
            } else {
                if (buf != nullptr) std::memcpy(buf, &d, sizeof d);
                if (ind != nullptr) *ind = sizeof d;
            }
            return SQL_SUCCESS;
        }
        case SQL_C_NUMERIC: {
            double d = 0;
            bool integral = false;
            int64_t i = 0;
            if (!number(d, integral, i)) return notNumber();
            SQL_NUMERIC_STRUCT n{};
            n.precision = 38;
            // With scale 0 the struct holds whole numbers, so 1.5 arrives as 1 with the warning
            // 01S07.
            n.scale = 0;
            SQLRETURN r = SQL_SUCCESS;
            if (!integral) {
                const double t = std::trunc(d);
                if (t != d) {
                    st->warn("01S07", "fractional truncation");
                    r = SQL_SUCCESS_WITH_INFO;
                }
                // Keeps the magnitude below 2^127, about 1.7014e38, so the conversion to a 128-bit
                // integer is defined. NaN fails the test as well.
                if (!(t > -1.7e38 && t < 1.7e38))
                    return st->error("22003",
                                     "column " + std::to_string(colNo) + " is out of range");
                i = 0;
                n.sign = t >= 0 ? 1 : 0;
                unsigned __int128 m = static_cast<unsigned __int128>(std::fabs(t));
                for (int k = 0; k < 16; ++k, m >>= 8) n.val[k] = static_cast<SQLCHAR>(m & 0xFF);
            } else {
                n.sign = i >= 0 ? 1 : 0;
                // Subtracting from 0 in unsigned arithmetic also works for the smallest int64,
                // whose magnitude does not fit an int64. The bytes are then stored lowest first:
                // 300 gives 0x2C, 0x01.
                uint64_t m = i >= 0 ? static_cast<uint64_t>(i) : 0 - static_cast<uint64_t>(i);
                for (int k = 0; k < 8; ++k, m >>= 8) n.val[k] = static_cast<SQLCHAR>(m & 0xFF);
            }
            if (buf != nullptr) std::memcpy(buf, &n, sizeof n);
            if (ind != nullptr) *ind = sizeof n;
            return r;
        }
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE:
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME:
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP: {
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
            unsigned long frac = 0;
            bool date = false, time = false;
            const char* p = s.c_str();
            int used = 0;
            // The date is optional and the time is tried from where it ended, so "2024-03-05",
            // "10:20:30" and both joined by a space or a T can be read. %n gives the number of
            // characters used, by which p moves on.
            if (!v.blob && std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 &&
                validDate(y, mo, d)) {
                date = true;
                p += used;
                if (*p == ' ' || *p == 'T') ++p;
            }
            if (!v.blob && std::sscanf(p, "%2d:%2d:%2d%n", &h, &mi, &sec, &used) == 3) {
                time = true;
                p += used;
                if (*p == '.') {
                    ++p;
                    // The first digit is worth 100000000 nanoseconds and each further one a tenth
                    // of that: ".25" gives 200000000 + 50000000 = 250000000. After nine digits
                    // scale is 0, so longer fractions are cut without overflow.
                    unsigned long scale = 100000000;
                    while (*p >= '0' && *p <= '9') {
                        frac += static_cast<unsigned long>(*p - '0') * scale;
                        scale /= 10;
                        ++p;
                    }
                }
            }
            const bool wantDate = cType == SQL_C_TYPE_DATE || cType == SQL_C_DATE;
            const bool wantTime = cType == SQL_C_TYPE_TIME || cType == SQL_C_TIME;
            // Anything left behind the parsed part makes the value invalid, and the part the C
            // type asks for must be there. The tests for negative numbers are needed because %2d
            // accepts a minus sign.
            if (*p != 0 || (!date && !time) || (wantDate && !date) || (wantTime && !time) ||
                h > 23 || mi > 59 || sec > 61 || h < 0 || mi < 0 || sec < 0)
                return st->error(
                    "22018", "column " + std::to_string(colNo) + ": the value is no date or time");
            if (wantDate) {
                SQL_DATE_STRUCT ds{static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(mo),
                                   static_cast<SQLUSMALLINT>(d)};
                if (buf != nullptr) std::memcpy(buf, &ds, sizeof ds);
                if (ind != nullptr) *ind = sizeof ds;
            } else if (wantTime) {
                SQL_TIME_STRUCT ts{static_cast<SQLUSMALLINT>(h), static_cast<SQLUSMALLINT>(mi),
                                   static_cast<SQLUSMALLINT>(sec)};
                if (buf != nullptr) std::memcpy(buf, &ts, sizeof ts);
                if (ind != nullptr) *ind = sizeof ts;
            } else {
                SQL_TIMESTAMP_STRUCT ts{};
                ts.year = static_cast<SQLSMALLINT>(y);
                ts.month = static_cast<SQLUSMALLINT>(mo);
                ts.day = static_cast<SQLUSMALLINT>(d);
                ts.hour = static_cast<SQLUSMALLINT>(h);
                ts.minute = static_cast<SQLUSMALLINT>(mi);
                ts.second = static_cast<SQLUSMALLINT>(sec);
                ts.fraction = static_cast<SQLUINTEGER>(frac);
                if (buf != nullptr) std::memcpy(buf, &ts, sizeof ts);
                if (ind != nullptr) *ind = sizeof ts;
            }
            return SQL_SUCCESS;
        }
        default:
            return st->error("07006", "column " + std::to_string(colNo) +
                                          ": no conversion to C type " + std::to_string(cType));
    }
}

// The next row into st->row; false at the end (or on an error, with *rc set).
bool nextRow(Stmt* st, SQLRETURN* rc) {
    *rc = SQL_SUCCESS;
    // A new page is read just when the rows of the last one are used up. For a server result this
    // replaces st->rows, so nothing may keep a reference into it across calls.
    if (st->pagePos >= st->rows.size()) {
        if (st->local || !st->hasSet || st->nextRec >= static_cast<uint32_t>(st->rowCount) ||
            (st->maxRows > 0 && st->nextRec >= st->maxRows)) {
            if (st->hasSet && !st->local) {
                // The whole set was read: it goes on the server now, the cursor stays open.
                TOV_CloseSql(st->dbc->conn, &st->set);
                st->hasSet = false;
            }
            return false;
        }
        *rc = readPage(st, false);
        if (*rc == SQL_ERROR) return false;
        // A page without records counts as the end, so the line below does not index an empty
        // vector.
        if (st->rows.empty()) return false;
    }
    // Moved, not copied: the row in the page is empty afterwards, which is fine because pagePos
    // does not go back. getData works on st->row.
    st->row = std::move(st->rows[st->pagePos++]);
    return true;
}

}  // namespace

// Fills one rowset: for each row, the next record is taken and each bound column converted into
// its place in the application's arrays. A failed conversion marks its row and the remaining
// columns and rows still go on.
SQLRETURN fetch(Stmt* st) {
    if (!st->hasResult) return st->error("24000", "no cursor is open");
    // Another row makes the position of getData invalid, so the next call starts its column from
    // the beginning.
    st->lastGetCol = -1;
    st->getOffset = 0;
    const SQLULEN n = st->rowArraySize == 0 ? 1 : st->rowArraySize;
    SQLULEN got = 0;
    SQLRETURN result = SQL_SUCCESS;
    // Read at each fetch, so the application can move all its bound buffers by changing one
    // number.
    const SQLLEN shift = st->bindOffsetPtr != nullptr ? *st->bindOffsetPtr : 0;
    for (SQLULEN r = 0; r < n; ++r) {
        SQLRETURN rc;
        if (!nextRow(st, &rc)) {
            if (rc == SQL_ERROR) {
                // An error before the first row is the result of the call. After some rows, those
                // are delivered with SQL_SUCCESS_WITH_INFO.
                if (got == 0) return SQL_ERROR;
                result = SQL_SUCCESS_WITH_INFO;
            }
            break;
        }
        SQLUSMALLINT status = SQL_ROW_SUCCESS;
        // Columns count from 1 and entry 0 of bound is passed over. Bindings beyond the result's
        // columns are ignored.
        for (size_t c = 1; c < st->bound.size() && c <= st->cols.size(); ++c) {
            const BoundCol& b = st->bound[c];
            if (b.data == nullptr && b.ind == nullptr) continue;
            char* data = static_cast<char*>(b.data);
            char* ind = reinterpret_cast<char*>(b.ind);
            // By column, each buffer is an array of its own. For the third row, r = 2, a 64-bit
            // integer lies at 2 * 8 = 16 bytes and a text with a cap of 20 at 40; the indicators
            // step by sizeof(SQLLEN). By row, rowBindType is the size of the application's record,
            // and data and indicator both step by it.
            if (st->rowBindType == SQL_BIND_BY_COLUMN) {
                const SQLLEN elem = fixedSize(
                    b.cType == SQL_C_DEFAULT ? defaultCType(st->cols[c - 1].sqlType) : b.cType);
                if (data != nullptr) data += static_cast<SQLLEN>(r) * (elem > 0 ? elem : b.cap);
                if (ind != nullptr)
                    ind += static_cast<SQLLEN>(r) * static_cast<SQLLEN>(sizeof(SQLLEN));
            } else {
                const SQLLEN step = static_cast<SQLLEN>(r * st->rowBindType);
                if (data != nullptr) data += step;
                if (ind != nullptr) ind += step;
            }
            if (data != nullptr) data += shift;
            if (ind != nullptr) ind += shift;
            size_t consumed = 0;
            const SQLRETURN cr =
                convert(st, st->cols[c - 1], st->row[c - 1], b.cType, data, b.cap,
                        reinterpret_cast<SQLLEN*>(ind), 0, &consumed, static_cast<int>(c));
            if (cr == SQL_ERROR) {
                status = SQL_ROW_ERROR;
                result = SQL_SUCCESS_WITH_INFO;
            } else if (cr == SQL_SUCCESS_WITH_INFO) {
                // Does not overwrite SQL_ROW_ERROR when a later column of the same row is merely
                // cut.
                if (status == SQL_ROW_SUCCESS) status = SQL_ROW_SUCCESS_WITH_INFO;
                result = SQL_SUCCESS_WITH_INFO;
            }
        }
        if (st->rowStatusPtr != nullptr) st->rowStatusPtr[r] = status;
        ++got;
        // With a single row a failed column is the failure of the whole call; with several it
        // shows in the row status.
        if (n == 1 && status == SQL_ROW_ERROR) result = SQL_ERROR;
    }
    // Entries behind the last row are marked as empty, so the application does not read old
    // states.
    if (st->rowStatusPtr != nullptr)
        for (SQLULEN r = got; r < n; ++r) st->rowStatusPtr[r] = SQL_ROW_NOROW;
    if (st->rowsFetchedPtr != nullptr) *st->rowsFetchedPtr = got;
    if (got == 0) {
        st->current = false;
        return SQL_NO_DATA;
    }
    // getData now reads st->row, the last row this call took.
    st->current = true;
    return result;
}

SQLRETURN getData(Stmt* st, SQLUSMALLINT col, SQLSMALLINT cType, SQLPOINTER buf, SQLLEN cap,
                  SQLLEN* ind) {
    if (!st->hasResult || !st->current) return st->error("24000", "no row is current");
    if (col == 0) return st->error("07009", "bookmarks are not supported");
    if (col > st->cols.size()) return st->error("07009", "no column " + std::to_string(col));
    if (cap < 0) return st->error("HY090", "a negative buffer length");
    const int c = col;
    // Asking for another column starts that one from the beginning, and coming back to an earlier
    // column does so too.
    if (st->lastGetCol != c) {
        st->lastGetCol = c;
        st->getOffset = 0;
    } else {
        // A second call for the same column goes on where the last one stopped, which makes sense
        // just for text and binary data. A fixed-size value is complete after one call and gives
        // SQL_NO_DATA next.
        const bool pieces =
            cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY ||
            (cType == SQL_C_DEFAULT && fixedSize(defaultCType(st->cols[col - 1].sqlType)) == 0);
        if (!pieces || st->getOffset == SIZE_MAX) return SQL_NO_DATA;
    }
    size_t consumed = 0;
    const SQLRETURN rc = convert(st, st->cols[col - 1], st->row[col - 1], cType, buf, cap, ind,
                                 st->getOffset, &consumed, c);
    if (rc == SQL_SUCCESS) {
        st->getOffset = SIZE_MAX;  // all of it was read: the next call has no data
    } else if (rc == SQL_SUCCESS_WITH_INFO) {
        // A text of 10 bytes read with a cap of 5 gives 4 bytes, then 4 more, then 2 with
        // SQL_SUCCESS; a fourth call has no data.
        st->getOffset = consumed;
    }
    return rc;
}

SQLRETURN moreResults(Stmt* st) {
    // One statement, one result: there is never a next one.
    st->closeCursor();
    return SQL_NO_DATA;
}

SQLRETURN cancel(Stmt* st) {
    // Looked at without the handle's lock, which the call being cancelled may hold until its
    // statement ends. Setting cancelled is all that happens here, and this call does not wait for
    // the other one to return.
    if (st->executing) {
        st->cancelled = true;
        return SQL_SUCCESS;
    }
    // Not running: SQLCancel ends a wait for data at execution. The handle's lock keeps it off
    // the state of a call another thread is in; that call is waited for unless it turns out to
    // be a statement running on the server, which is given up as above.
    std::unique_lock<std::recursive_mutex> g(st->lock, std::try_to_lock);
    // executing is tested again in each round, because the call that holds the lock may start its
    // statement after the first test.
    while (!g.owns_lock()) {
        if (st->executing) {
            st->cancelled = true;
            return SQL_SUCCESS;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g.try_lock();
    }
    st->clearDiags();
    // The wait for data is given up, so paramData and putData are refused until execute is called
    // again. Pieces that were already put are dropped there.
    if (st->inDataExec) {
        st->inDataExec = false;
        st->needData = -1;
    }
    return SQL_SUCCESS;
}

// Serves rows made in the driver through the same fetch and getData as a server result.
// closeCursor comes first because it empties the members that are filled here. With local set,
// nextRow stops at the end of rows and does not ask the server.
void setLocalResult(Stmt* st, std::vector<Column> cols, std::vector<std::vector<Value>> rows) {
    st->closeCursor();
    st->cols = std::move(cols);
    st->rows = std::move(rows);
    st->rowCount = static_cast<int64_t>(st->rows.size());
    st->local = true;
    st->hasResult = true;
    st->pagePos = 0;
}

SQLRETURN colAttribute(Stmt* st, SQLUSMALLINT col, SQLUSMALLINT field, std::string* text,
                       SQLLEN* number, bool* isText) {
    *isText = false;
    *number = 0;
    // Answered before the tests below, so a statement without a result reports 0 columns instead
    // of an error.
    if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
        *number = static_cast<SQLLEN>(st->cols.size());
        return SQL_SUCCESS;
    }
    // A result whose columns are known can still be described; the error is for a statement with
    // neither an open result nor columns.
    if (!st->hasResult && st->cols.empty())
        return st->error("07005", "the statement has no result");
    if (col < 1 || col > st->cols.size())
        return st->error("07009", "no column " + std::to_string(col));
    const Column& c = st->cols[col - 1];
    const bool isChar = c.sqlType == SQL_WVARCHAR || c.sqlType == SQL_WCHAR ||
                        c.sqlType == SQL_WLONGVARCHAR || c.sqlType == SQL_VARCHAR;
    const bool isBin = c.sqlType == SQL_LONGVARBINARY || c.sqlType == SQL_VARBINARY;
    switch (field) {
        case SQL_DESC_NAME:
        case SQL_DESC_LABEL:
        case SQL_DESC_BASE_COLUMN_NAME:
        case SQL_COLUMN_NAME:
            *isText = true;
            *text = c.name;
            return SQL_SUCCESS;
        case SQL_DESC_TABLE_NAME:
        case SQL_DESC_BASE_TABLE_NAME:
            *isText = true;
            *text = c.table;
            return SQL_SUCCESS;
        case SQL_DESC_CATALOG_NAME:
        case SQL_DESC_SCHEMA_NAME:
        case SQL_DESC_LITERAL_SUFFIX:
        case SQL_DESC_LITERAL_PREFIX:
            *isText = true;
            *text = field == SQL_DESC_LITERAL_PREFIX || field == SQL_DESC_LITERAL_SUFFIX
                        ? (isChar ? "'" : "")
                        : "";
            // Binary literals are written X'...', so the prefix is X' and the suffix a single
            // quote, as literalOf writes them.
            if (field == SQL_DESC_LITERAL_PREFIX && isBin) *text = "X'";
            if (field == SQL_DESC_LITERAL_SUFFIX && isBin) *text = "'";
            return SQL_SUCCESS;
        case SQL_DESC_TYPE_NAME:
        case SQL_DESC_LOCAL_TYPE_NAME:
            *isText = true;
            *text = !c.declared.empty()       ? c.declared
                    : c.sqlType == SQL_BIGINT ? "INTEGER"
                    : c.sqlType == SQL_DOUBLE ? "REAL"
                    : isBin                   ? "BLOB"
                                              : "TEXT";
            return SQL_SUCCESS;
        case SQL_DESC_TYPE:
        case SQL_DESC_CONCISE_TYPE:
            *number = c.sqlType;
            return SQL_SUCCESS;
        case SQL_DESC_LENGTH:
        case SQL_DESC_PRECISION:
        case SQL_COLUMN_LENGTH:
        case SQL_COLUMN_PRECISION:
        case SQL_DESC_OCTET_LENGTH:
            *number = static_cast<SQLLEN>(c.size);
            // A character takes up to 4 bytes in UTF-8, so 255 characters need 1020. The two lines
            // below give numbers the 8 bytes of their C form in place of their count of digits.
            if (field == SQL_DESC_OCTET_LENGTH && isChar) *number = static_cast<SQLLEN>(c.size * 4);
            if (c.sqlType == SQL_BIGINT && field == SQL_DESC_OCTET_LENGTH) *number = 8;
            if (c.sqlType == SQL_DOUBLE && field == SQL_DESC_OCTET_LENGTH) *number = 8;
            return SQL_SUCCESS;
        // 20 is a sign and 19 digits. 24 is a sign, 17 digits, a point and an exponent such as
        // e-308, which is 1 + 17 + 1 + 5.
        case SQL_DESC_DISPLAY_SIZE:
            *number = c.sqlType == SQL_BIGINT   ? 20
                      : c.sqlType == SQL_DOUBLE ? 24
                      : isBin                   ? SQLLEN{2} * 255
                                                : static_cast<SQLLEN>(c.size);
            return SQL_SUCCESS;
        case SQL_DESC_SCALE:
        case SQL_COLUMN_SCALE:
            *number = c.digits;
            return SQL_SUCCESS;
        case SQL_DESC_NULLABLE:
        case SQL_COLUMN_NULLABLE:
            *number = c.nullable;
            return SQL_SUCCESS;
        case SQL_DESC_UNSIGNED:
            *number = (c.sqlType == SQL_BIGINT || c.sqlType == SQL_DOUBLE ||
                       c.sqlType == SQL_INTEGER || c.sqlType == SQL_SMALLINT)
                          ? SQL_FALSE
                          : SQL_TRUE;
            return SQL_SUCCESS;
        case SQL_DESC_FIXED_PREC_SCALE:
        case SQL_DESC_AUTO_UNIQUE_VALUE:
            *number = SQL_FALSE;
            return SQL_SUCCESS;
        case SQL_DESC_CASE_SENSITIVE:
            *number = isChar ? SQL_TRUE : SQL_FALSE;
            return SQL_SUCCESS;
        case SQL_DESC_SEARCHABLE:
            *number = isBin ? SQL_PRED_NONE : SQL_PRED_SEARCHABLE;
            return SQL_SUCCESS;
        case SQL_DESC_UPDATABLE:
            *number = SQL_ATTR_READWRITE_UNKNOWN;
            return SQL_SUCCESS;
        case SQL_DESC_NUM_PREC_RADIX:
            *number = c.sqlType == SQL_BIGINT ? 10 : c.sqlType == SQL_DOUBLE ? 2 : 0;
            return SQL_SUCCESS;
        case SQL_DESC_UNNAMED:
            *number = c.name.empty() ? SQL_UNNAMED : SQL_NAMED;
            return SQL_SUCCESS;
        default:
            return st->error("HY091",
                             "column attribute " + std::to_string(field) + " is not known");
    }
}

}  // namespace qodbc
