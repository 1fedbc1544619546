// SQL statements: client SQL run under the session's rights, and the replies of 32, 90 and 34957.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "ansi_text.h"
#include "proto/results.h"
#include "record_format.h"
#include "server_log.h"
#include "service.h"

namespace quirnd {

using namespace quirn;

namespace {

// SQL arrives in UTF-8 or in the ANSI code page. Bit 0x200 of the sub-command says UTF-8,
// bit 0x100 ANSI; without either, text that is valid UTF-8 is taken as UTF-8.
std::string sqlText(const std::vector<uint8_t>& body, uint16_t sub) {
    // The body holds raw bytes, and the text ends at the first zero byte, so a terminator or
    // padding after it never reaches the parser.
    std::string raw(body.begin(), body.end());
    if (const size_t z = raw.find('\0'); z != std::string::npos) raw.resize(z);
    // Bit 0x200 is tested first and wins when both bits are set; such text is passed on without a
    // validity check.
    if (sub & 0x200) return raw;
    if (sub & 0x100) return ansiToUtf8(raw);
    // The bytes D6 D0, for example, are not valid UTF-8, so without a bit they go through the ANSI
    // conversion.
    return isValidUtf8(raw) ? raw : ansiToUtf8(raw);
}

// Skips blanks and comments from i.
size_t skipSpace(const std::string& s, size_t i) {
    // Blanks and comments may alternate, so the loop repeats until neither is found. The index i
    // must not be past s.size(), where compare would throw; i equal to s.size() is fine and comes
    // back unchanged.
    for (;;) {
        while (i < s.size() &&
               (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f'))
            ++i;
        if (s.compare(i, 2, "--") == 0) {
            const size_t e = s.find('\n', i);
            i = e == std::string::npos ? s.size() : e + 1;
        } else if (s.compare(i, 2, "/*") == 0) {
            const size_t e = s.find("*/", i + 2);
            i = e == std::string::npos ? s.size() : e + 2;
        } else {
            return i;
        }
    }
}

// Matches a whole word at i without regard to case. OR-ing 0x20 folds ASCII letters only, so word
// must consist of letters. The character before i is not looked at; callers come from skipSpace.
bool wordAt(const std::string& s, size_t i, const char* word) {
    const size_t n = std::strlen(word);
    if (s.size() < i + n) return false;
    for (size_t k = 0; k < n; ++k)
        if ((s[i + k] | 0x20) != (word[k] | 0x20)) return false;
    if (i + n == s.size()) return true;
    const char c = s[i + n];
    // A following identifier character means a longer name: "selected" is not "select", while
    // "select*" is. Bytes from 0x80 up count as well, since SQLite allows them in identifiers.
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80);
}

// A SELECT with the row id put in front of its result columns, or empty when the statement
// does not begin as a plain SELECT.
std::string withRowId(const std::string& sql) {
    size_t i = skipSpace(sql, 0);
    if (!wordAt(sql, i, "select")) return {};
    i += 6;
    const size_t j = skipSpace(sql, i);
    // With the row id in front, every row would be distinct and DISTINCT would lose its effect.
    if (wordAt(sql, j, "distinct")) return {};
    // ALL must stay next to SELECT: "SELECT ALL a FROM t" becomes "SELECT ALL _rowid_ AS
    // "quirn$rowid", a FROM t".
    if (wordAt(sql, j, "all")) i = j + 3;
    return sql.substr(0, i) + " _rowid_ AS \"quirn$rowid\", " + sql.substr(i);
}
}  // namespace

// Runs one statement under the session's role. The outcome is a failure code with s.lastError set,
// a change count, or a record set: row ids of one table when the set can be written, otherwise a
// copy of the values. The guard is declared before the statements, so they are finalized before it
// ends.
Service::Outcome Service::runStatement(Session& s, const std::string& sql) {
    Outcome o;
    Principalled guard(db_, s.role);
    sqlite3* h = db_.handle();
    // Must be called right after the failing call, while the connection still holds that error.
    auto fail = [&](bool preparing) {
        o.result = sqlFailure(db_, guard.p, preparing);
        s.lastError = sqlite3_errmsg(h);
        if (guard.p.denied != 0) s.lastError = "not allowed: " + s.lastError;
        return std::move(o);
    };
    // VACUUM has no action of its own for the authorizer; it is the server's business.
    if (wordAt(sql, skipSpace(sql, 0), "vacuum")) {
        o.result = kSqlUnsupported;
        s.lastError = "VACUUM is not available";
        return o;
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail(true);
    }
    Stmt st(raw);
    // SQLite prepares blanks or comments alone successfully but gives no statement.
    if (!st) {
        o.result = kBadArgument;
        s.lastError = "no statement";
        return o;
    }
    // One statement per request; a trailing semicolon and comments are fine.
    std::string rest = tail ? std::string(tail) : std::string();
    // Runs before the first step, so a refused request has changed nothing. For "SELECT 1; SELECT
    // 2" the tail is " SELECT 2", and the S is refused.
    for (size_t i = skipSpace(rest, 0); i < rest.size(); i = skipSpace(rest, i + 1)) {
        if (rest[i] != ';') {
            o.result = kSqlUnsupported;
            s.lastError = "only one statement per request";
            return o;
        }
    }
    const int columns = sqlite3_column_count(raw);
    if (columns == 0) {
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return fail(false);
        o.changes = sqlite3_changes64(h);
        // Callers take a negative result as a failure. Without the clamp, 3000000000 changes would
        // turn into -1294967296.
        o.result = static_cast<int32_t>(std::min<int64_t>(o.changes, INT32_MAX));
        return o;
    }

    auto set = std::make_unique<RecordSet>();
    set->sql = sql;
    // A plain SELECT whose every field is a column of one table becomes a writable set.
    if (sqlite3_stmt_readonly(raw)) {
        // The variant may fail to prepare, as in a join where _rowid_ is ambiguous; the original
        // statement, not stepped yet, then supplies the values.
        const std::string aug = withRowId(sql);
        sqlite3_stmt* a = nullptr;
        if (!aug.empty() &&
            sqlite3_prepare_v2(h, aug.c_str(), static_cast<int>(aug.size()), &a, nullptr) ==
                SQLITE_OK &&
            a != nullptr && sqlite3_column_count(a) == columns + 1) {
            Stmt as(a);
            const char* t = sqlite3_column_table_name(a, 0);
            bool ok = t != nullptr && !isSystemTable(t) && std::strchr(t, '$') == nullptr;
            // An expression has no origin column, so count(*) or a+1 makes the whole set
            // read-only, as does a column from another table or from a database other than main.
            for (int c = 1; ok && c <= columns; ++c) {
                const char* ct = sqlite3_column_table_name(a, c);
                const char* cd = sqlite3_column_database_name(a, c);
                ok = ct != nullptr && std::strcmp(ct, t) == 0 && cd != nullptr &&
                     std::strcmp(cd, "main") == 0 && sqlite3_column_origin_name(a, c) != nullptr;
            }
            if (ok) {
                set->writable = true;
                set->table = t;
                for (int c = 1; c <= columns; ++c) {
                    set->names.push_back(sqlite3_column_name(a, c));
                    set->origins.push_back(sqlite3_column_origin_name(a, c));
                    const char* decl = sqlite3_column_decltype(a, c);
                    set->blobColumn.push_back(decl != nullptr && strcasecmp(decl, "BLOB") == 0);
                }
                int rc;
                while ((rc = as.step()) == SQLITE_ROW) {
                    // Tested before the push, so exactly maxResultRows ids fit. Only ids are kept
                    // here, no field contents.
                    if (set->rowids.size() >= config_.limits.maxResultRows) {
                        o.result = kTooMuchData;
                        s.lastError = "the record set would be larger than the server allows";
                        return o;
                    }
                    set->rowids.push_back(sqlite3_column_int64(a, 0));
                }
                if (rc != SQLITE_DONE) return fail(false);
                o.set = std::move(set);
                return o;
            }
        } else {
            sqlite3_finalize(a);
        }
        // Left in place, it would be returned by sqlFailure, which looks at denied first, if a
        // later step of the original failed.
        guard.p.denied = 0;  // a refusal of the variant is not the statement's
    }
    for (int c = 0; c < columns; ++c) {
        set->names.push_back(sqlite3_column_name(raw, c));
        const char* decl = sqlite3_column_decltype(raw, c);
        set->blobColumn.push_back(decl != nullptr && strcasecmp(decl, "BLOB") == 0);
    }
    uint64_t bytes = 0, rows = 0;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        if (++rows > config_.limits.maxResultRows) {
            o.result = kTooMuchData;
            s.lastError = "the record set would be larger than the server allows";
            return o;
        }
        for (int c = 0; c < columns; ++c) {
            // Values lie row after row in one flat list: column c of row r is at r * columns + c.
            set->values.push_back(columnValue(raw, c));
            // The fixed size of a Value is counted too, so rows of numbers or nulls also use up
            // the limit.
            bytes += set->values.back().s.size() + sizeof(Value);
        }
        if (bytes > config_.limits.maxResultBytes) {
            o.result = kTooMuchData;
            s.lastError = "the record set would be larger than the server allows";
            return o;
        }
    }
    if (rc != SQLITE_DONE) return fail(false);
    o.set = std::move(set);
    return o;
}

// Runs the statement and replies with a handle to the set, which stays in the session. Sub-command
// 5 gets the count alone, and its set is dropped on return.
Reply Service::execSql(Session& s, const RequestMessage& req) {
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    Outcome o = runStatement(s, sql);
    if (o.result < 0) return result(o.result);
    const bool management = (req.sub() & 0xFF) == 5;
    Reply r;
    Writer w;
    if (o.set) {
        // Taken before the set is moved into the session, after which o.set is empty.
        const int32_t count = static_cast<int32_t>(o.set->count());
        if (management) {
            w.i32(count);
        } else {
            const int32_t id = enter(s, std::move(o.set));
            if (id < 0) return result(id);
            putHandle(w, *s.sets[id]);
        }
        r.result = count;
    } else {
        if (management) {
            w.i32(o.result);
        } else {
            w.i32(-1);  // no record set
            w.i32(o.result);
            for (int k = 0; k < 4; ++k) w.u32(0);
        }
        r.result = o.result;
    }
    r.data = std::move(w.bytes());
    return r;
}

// Replies with the whole result as record text at once; the set is never entered in the session.
Reply Service::execSqlText(Session& s, const RequestMessage& req) {
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    Outcome o = runStatement(s, sql);
    if (o.result < 0) return result(o.result);
    Reply r;
    // Room for the head, which is filled in last because it holds the total length.
    r.data.resize(12, 0);
    // This bit picks the encoding of the reply; bits 0x100 and 0x200 concern the request.
    const bool utf8 = req.sub() & 1;
    if (!o.set) {
        putHead(r.data, 0, 0);
        r.result = o.result;
        return r;
    }
    RecordSet& set = *o.set;
    std::vector<size_t> pick(set.fields());
    for (size_t k = 0; k < pick.size(); ++k) pick[k] = k;
    std::string text;
    // The first line carries the column names and is not included in the head's record count.
    for (size_t k = 0; k < set.fields(); ++k) {
        if (k) text += '\t';
        appendEscaped(text, set.names[k]);
    }
    text += '\n';
    std::vector<Value> values;
    for (size_t i = 0; i < set.count(); ++i) {
        // A record that can't be read becomes a line of nulls, so the number of lines still agrees
        // with the head.
        if (!readRecord(set, i, values)) values.assign(set.fields(), Value{});
        appendLine(text, values, pick);
        // Measured on the UTF-8 text after each record, before any conversion, so an oversized
        // reply stops early.
        if (text.size() > config_.limits.maxReplyBytes) return result(kTooMuchData);
    }
    if (!utf8) text = utf8ToAnsi(text);
    r.data.insert(r.data.end(), text.begin(), text.end());
    putHead(r.data, set.count(), set.fields());
    r.result = static_cast<int32_t>(set.count());
    return r;
}

// Prepares the statement under the session's rights and never steps it, so nothing is executed.
// The sub-command 0 leaves the encoding to detection.
Reply Service::checkSql(Session& s, const RequestMessage& req) {
    const std::string sql = sqlText(req.body, 0);
    Principalled guard(db_, s.role);
    sqlite3_stmt* st = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.handle(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    const int32_t code =
        rc == SQLITE_OK ? (st ? kOk : kBadArgument) : sqlFailure(db_, guard.p, true);
    // Read before the finalize, since later calls on the connection may replace the message.
    if (rc != SQLITE_OK) s.lastError = sqlite3_errmsg(db_.handle());
    sqlite3_finalize(st);
    return result(code);
}

}  // namespace quirnd
