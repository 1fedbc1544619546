#include "wire/record_format.h"

#include "base/ansi_text.h"
#include "proto/results.h"

namespace quirnd {

using namespace quirn;

Value columnValue(sqlite3_stmt* st, int c) {
    Value v;
    switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
            v.kind = Value::kInteger;
            v.i = sqlite3_column_int64(st, c);
            break;
        case SQLITE_FLOAT:
            v.kind = Value::kReal;
            v.d = sqlite3_column_double(st, c);
            break;
        case SQLITE_TEXT:
            v.kind = Value::kText;
            v.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                       static_cast<size_t>(sqlite3_column_bytes(st, c)));
            break;
        case SQLITE_BLOB: {
            v.kind = Value::kBlob;
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
            v.s.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
            break;
        }
        default:
            break;
    }
    return v;
}

// The bytes of a value as the field reads return them: text in the chosen code page.
std::string valueBytes(const Value& v, bool utf8) {
    if (v.kind == Value::kText) return utf8 ? v.s : utf8ToAnsi(v.s);
    return plainValue(v);
}

// The result code for a statement SQLite refused to prepare or finish.
int32_t sqlFailure(Database& db, const Principal& p, bool preparing) {
    if (p.denied != 0) return p.denied;
    // A remote table's far side refused the read: its code is the answer.
    if (const int32_t far = takeModuleFailure(db.handle()); far != 0) return far;
    const int rc = sqlite3_errcode(db.handle()) & 0xFF;
    if (rc == SQLITE_AUTH) return kNoRight;
    if (rc == SQLITE_NOMEM) return kNoMemory;
    if (rc == SQLITE_TOOBIG) return kTooMuchData;
    if (rc == SQLITE_BUSY) return kServerBusy;
    return preparing ? kSqlSyntax : kSqlError;
}

// The head of a bulk reply: its length, its records, the fields of each record.
void putHead(std::vector<uint8_t>& out, size_t records, size_t fields) {
    quirn::wire::putU32le(out.data(), static_cast<uint32_t>(out.size()));
    quirn::wire::putU32le(out.data() + 4, static_cast<uint32_t>(records));
    quirn::wire::putU32le(out.data() + 8, static_cast<uint32_t>(fields));
}

void appendLine(std::string& out, const std::vector<Value>& values,
                const std::vector<size_t>& pick) {
    for (size_t k = 0; k < pick.size(); ++k) {
        if (k) out += '\t';
        appendFieldText(out, values[pick[k]]);
    }
    out += '\n';
}

void appendBinary(std::string& out, const std::vector<Value>& values,
                  const std::vector<size_t>& pick, bool utf8) {
    for (size_t k : pick) {
        const Value& v = values[k];
        uint8_t len[4];
        if (v.kind == Value::kNull) {
            quirn::wire::putU32le(len, 0xFFFFFFFFu);
            out.append(reinterpret_cast<char*>(len), 4);
            continue;
        }
        const std::string b = valueBytes(v, utf8);
        quirn::wire::putU32le(len, static_cast<uint32_t>(b.size()));
        out.append(reinterpret_cast<char*>(len), 4);
        out += b;
    }
}

}  // namespace quirnd

namespace quirnd {

std::string failureText(Database& db) {
    std::string text = db.lastError();
    // The full-text index reads the text after MATCH as its query syntax only when the
    // statement runs: a column name, an operator or a stray character there fails then, in
    // the index's words ("no such column: 上海" for 北京-上海, "fts5: syntax error" for C++).
    if (text.starts_with("fts5: ") || text.starts_with("no such column: ") ||
        text.starts_with("unterminated string") || text.starts_with("unknown special query"))
        return text +
               " (in the text after MATCH, a full-text query: put words with characters other "
               "than letters and digits in double quotes, as a phrase: MATCH '\"C++\"', "
               "MATCH '\"北京-上海\"')";
    if (sqlite3_extended_errcode(db.handle()) != SQLITE_CONSTRAINT_CHECK) return text;
    // "CHECK constraint failed: title$length" names the field held to its declared length,
    // "n$type" one held to numbers.
    const size_t at = text.rfind(": ");
    const std::string name = at == std::string::npos ? std::string() : text.substr(at + 2);
    const struct {
        std::string_view suffix;
        const char* says;
    } kinds[] = {
        {kLengthConstraint, ": the value is longer than the field's declared length"},
        {kTypeConstraint, ": the value is not a number, which the field's type asks for"},
    };
    for (const auto& k : kinds)
        if (name.size() > k.suffix.size() && name.ends_with(k.suffix))
            return "field " + name.substr(0, name.size() - k.suffix.size()) + k.says;
    return text;
}

}  // namespace quirnd
