// SQL statements and record sets: running client SQL under the session's rights, keeping the
// record sets it makes, reading them in the record text format, and writing through them.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "codes.h"
#include "log.h"
#include "service.h"

namespace quirnd {

namespace {

// Skips blanks and comments from i.
size_t skipSpace(const std::string& s, size_t i) {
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

// Tells whether the keyword stands at i, whatever its case: setting bit 0x20 makes ASCII letters
// lower case, so `word` should hold letters only. The character after it must not carry on an
// identifier: "select*" matches "select", but "selected" does not.
bool wordAt(const std::string& s, size_t i, const char* word) {
    const size_t n = std::strlen(word);
    if (s.size() < i + n) return false;
    for (size_t k = 0; k < n; ++k)
        if ((s[i + k] | 0x20) != (word[k] | 0x20)) return false;
    if (i + n == s.size()) return true;
    const char c = s[i + n];
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80);
}

// A SELECT with the row id put in front of its result columns, or empty when the statement
// does not begin as a plain SELECT.
std::string withRowId(const std::string& sql) {
    // "SELECT name FROM t" becomes SELECT _rowid_ AS "quirn$rowid", name FROM t. This is a change
    // of text only; runStatement() finds out by preparing it whether the row id exists and is of
    // use.
    size_t i = skipSpace(sql, 0);
    if (!wordAt(sql, i, "select")) return {};
    i += 6;
    const size_t j = skipSpace(sql, i);
    // With a row id in front no two rows would be equal, so DISTINCT would no longer drop any.
    if (wordAt(sql, j, "distinct")) return {};
    // ALL has to stay ahead of the first column, so the row id goes in after it.
    if (wordAt(sql, j, "all")) i = j + 3;
    return sql.substr(0, i) + " _rowid_ AS \"quirn$rowid\", " + sql.substr(i);
}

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
            // SQLite gives a null pointer for a blob of length 0.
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

// Puts a role in force on the database for one scope and takes it away on whichever path the scope
// is left. The database holds a pointer to p inside this object, so a guard must stay where it was
// made, and two must not overlap: the end of the inner one would clear the principal of the outer
// one too.
struct Principalled {
    Database& db;
    Principal p;
    Principalled(Database& d, int role) : db(d) {
        p.role = role;
        db.setPrincipal(&p);
    }
    ~Principalled() { db.setPrincipal(nullptr); }
};

// The result code for a statement SQLite refused to prepare or finish.
int32_t sqlFailure(Database& db, const Principal& p, bool preparing) {
    // A refusal noted in the principal goes before SQLite's own code, as it is the more exact one.
    if (p.denied != 0) return p.denied;
    // The mask cuts an extended code down to its primary one: 2067 (unique constraint) becomes 19.
    const int rc = sqlite3_errcode(db.handle()) & 0xFF;
    if (rc == SQLITE_AUTH) return kNoRight;
    if (rc == SQLITE_NOMEM) return kNoMemory;
    return preparing ? kSqlSyntax : kSqlError;
}

// Positions in a list of record positions (count, then the positions).
bool recList(Reader b, size_t at, std::vector<uint32_t>& out, size_t& end) {
    // Three positions at offset 0 lie at 4, 8 and 12, and `end` becomes 16. The length is checked
    // before the resize, so a false count cannot cause a huge allocation. `out` and `end` are set
    // on success only.
    int32_t n;
    if (!b.i32(at, n) || n < 0 || !b.has(at + 4, static_cast<size_t>(n) * 4)) return false;
    out.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        b.u32(at + 4 + 4 * static_cast<size_t>(i), out[static_cast<size_t>(i)]);
    end = at + 4 + static_cast<size_t>(n) * 4;
    return true;
}

}  // namespace

// Runs one statement with the rights of the session's role. The outcome is a negative result with
// the reason in s.lastError, a count of changes without a set, or a set. A writable set keeps row
// ids and readRecord() fetches the row when it is read; another set keeps its values. The set is
// not yet part of the session: execSql() enters it, while execSqlText() uses it up and drops it.
Service::Outcome Service::runStatement(Session& s, const std::string& sql) {
    Outcome o;
    Principalled guard(db_, s.role);
    sqlite3* h = db_.handle();
    auto fail = [&](bool preparing) {
        o.result = sqlFailure(db_, guard.p, preparing);
        // Must be called before another call on this connection, which could replace the error
        // text and code.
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
    // From here st owns the statement, so the returns below need no finalize; raw is still used to
    // look at its columns.
    Stmt st(raw);
    // Empty text, or nothing but comments, prepares without an error but gives no statement.
    if (!st) {
        o.result = kBadArgument;
        s.lastError = "no statement";
        return o;
    }
    // One statement per request; a trailing semicolon and comments are fine.
    std::string rest = tail ? std::string(tail) : std::string();
    // "SELECT 1; -- done" passes and "SELECT 1; SELECT 2" is refused. The check comes before the
    // first step, so a refused request has not run its first statement either.
    for (size_t i = skipSpace(rest, 0); i < rest.size(); i = skipSpace(rest, i + 1)) {
        if (rest[i] != ';') {
            o.result = kSqlUnsupported;
            s.lastError = "only one statement per request";
            return o;
        }
    }
    const int columns = sqlite3_column_count(raw);
    // No result columns, as with a plain INSERT or CREATE. An INSERT with RETURNING has columns
    // and goes on to the read-only kind of set below.
    if (columns == 0) {
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return fail(false);
        o.changes = sqlite3_changes64(h);
        // Capped to stay positive, since callers take a result below 0 as a failure.
        o.result = static_cast<int32_t>(std::min<int64_t>(o.changes, INT32_MAX));
        return o;
    }

    auto set = std::make_unique<RecordSet>();
    set->sql = sql;
    // A plain SELECT whose every field is a column of one table becomes a writable set.
    if (sqlite3_stmt_readonly(raw)) {
        // The variant is a second statement tried on the side. raw has not been stepped yet, so
        // when the variant does not qualify, the statement as sent runs from its beginning further
        // down.
        const std::string aug = withRowId(sql);
        sqlite3_stmt* a = nullptr;
        if (!aug.empty() &&
            sqlite3_prepare_v2(h, aug.c_str(), static_cast<int>(aug.size()), &a, nullptr) ==
                SQLITE_OK &&
            a != nullptr && sqlite3_column_count(a) == columns + 1) {
            Stmt as(a);
            const char* t = sqlite3_column_table_name(a, 0);
            // The row id must come from a real table: for an expression SQLite names no table.
            // System tables and tables with a '$' in their name stay read-only through sets.
            bool ok = t != nullptr && !isSystemTable(t) && std::strchr(t, '$') == nullptr;
            // A join, an expression or a column of an attached database ends this. "SELECT name,
            // age + 1 FROM t" is not writable, because its second field belongs to no table.
            // Column 0 is the row id, so the fields start at 1.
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
                    // For "SELECT name AS n" the name is n and the origin is name. Clients see
                    // names; the SQL for reading and writing records is built from origins.
                    set->names.push_back(sqlite3_column_name(a, c));
                    set->origins.push_back(sqlite3_column_origin_name(a, c));
                    const char* decl = sqlite3_column_decltype(a, c);
                    set->blobColumn.push_back(decl != nullptr && strcasecmp(decl, "BLOB") == 0);
                }
                int rc;
                while ((rc = as.step()) == SQLITE_ROW) {
                    // Tested before the row is added, so a set of just maxResultRows rows is still
                    // allowed. Row ids alone are kept, hence no count of bytes on this path.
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
            // Reached when there is no variant, it did not prepare or its columns do not add up; a
            // may be null, which finalize accepts.
            sqlite3_finalize(a);
        }
        guard.p.denied = 0;  // a refusal of the variant is not the statement's
    }
    for (int c = 0; c < columns; ++c) {
        set->names.push_back(sqlite3_column_name(raw, c));
        // An expression has no declared type and so does not count as a blob column.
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
            set->values.push_back(columnValue(raw, c));
            // sizeof(Value) is added for each value so that rows of nulls and numbers count too,
            // not just text and blobs.
            bytes += set->values.back().s.size() + sizeof(Value);
        }
        // Looked at after the row is stored, so memory can pass the limit by one row at most.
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

// Makes the set part of the session and returns its new id, or a negative code. On refusal the set
// is freed when this method returns.
int32_t Service::enter(Session& s, std::unique_ptr<RecordSet> set) {
    if (static_cast<int>(s.sets.size()) >= config_.limits.maxRecordSets) {
        s.lastError = "too many open record sets; close some";
        return kNoMemory;
    }
    // Ids wrap from INT32_MAX to 1, because a negative id would look like an error to the caller.
    // After a wrap an id may still be in use, so the loop passes over those.
    do {
        nextSetId_ = nextSetId_ == INT32_MAX ? 1 : nextSetId_ + 1;
    } while (s.sets.count(nextSetId_) != 0);
    set->id = nextSetId_;
    // findSet() compares this number, so an old handle is not taken for a later set that has come
    // to use the same id.
    if (getrandom(&set->check, sizeof set->check, 0) != sizeof set->check) set->check = 0;
    const int32_t id = set->id;
    s.sets[id] = std::move(set);
    return id;
}

// Writes the 24 bytes of a handle: id at 0, record count at 4, check at 8, record position at 12
// and the field count at 20, with bit 16 set for a writable set. A writable set of 3 fields gives
// 0x10003 there. findSet() relies on the offsets 0 and 8.
void Service::putHandle(Writer& w, const RecordSet& set) {
    w.i32(set.id);
    w.i32(static_cast<int32_t>(set.count()));
    w.u32(set.check);
    w.i32(0);
    w.u32(0);
    w.u32(static_cast<uint32_t>(set.fields()) | (set.writable ? 0x10000u : 0u));
}

// Null for a key that is too short, an unknown id or a wrong check. The pointer belongs to the
// session and dangles once the set is closed or replaced, as closeSets() and paging() do.
RecordSet* Service::findSet(Session& s, Reader key) {
    int32_t id;
    uint32_t check;
    if (!key.i32(0, id) || !key.u32(8, check)) return nullptr;
    auto it = s.sets.find(id);
    if (it == s.sets.end() || it->second->check != check) return nullptr;
    return it->second.get();
}

// Gives the fields of record i in the order of the set. False, with values empty, when i is past
// the end or the row has gone from the table since the set was made.
bool Service::readRecord(RecordSet& set, size_t i, std::vector<Value>& values) {
    values.clear();
    if (i >= set.count()) return false;
    const size_t n = set.fields();
    if (!set.writable) {
        // Values lie row after row: with 3 fields, record 2 is values 6 to 8.
        values.assign(set.values.begin() + static_cast<ptrdiff_t>(i * n),
                      set.values.begin() + static_cast<ptrdiff_t>((i + 1) * n));
        return true;
    }
    // Prepared at the first read and kept with the set; later reads just bind another row id.
    if (!set.reader) {
        std::string sql = "SELECT ";
        for (size_t c = 0; c < n; ++c) sql += (c ? ", " : "") + quoteIdent(set.origins[c]);
        sql += " FROM " + quoteIdent(set.table) + " WHERE rowid = ?";
        set.reader = db_.prepare(sql);
        if (!set.reader) return false;
    }
    set.reader.bind(1, set.rowids[i]);
    const bool found = set.reader.row();
    if (found)
        for (size_t c = 0; c < n; ++c)
            values.push_back(columnValue(set.reader.get(), static_cast<int>(c)));
    // Comes after the values are copied, as they are not valid beyond it. Without it the open
    // statement would keep its read of the database going between requests.
    set.reader.reset();
    return found;
}

Reply Service::execSql(Session& s, const RequestMessage& req) {
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    Outcome o = runStatement(s, sql);
    if (o.result < 0) return result(o.result);
    // In this form the reply holds just the count, and the set is dropped at the end of the call
    // instead of being entered.
    const bool management = (req.sub() & 0xFF) == 5;
    Reply r;
    Writer w;
    if (o.set) {
        // Taken now because o.set is moved away below.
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
            // The same 24 bytes as a handle, with -1 in place of the id and the number of changes
            // in place of the record count.
            w.i32(-1);  // no record set
            w.i32(o.result);
            for (int k = 0; k < 4; ++k) w.u32(0);
        }
        r.result = o.result;
    }
    r.data = std::move(w.bytes());
    return r;
}

namespace {

// The head of a bulk reply: its length, its records, the fields of each record.
void putHead(std::vector<uint8_t>& out, size_t records, size_t fields) {
    // The first 12 bytes of `out` must already be there. The length includes them, so this has to
    // come after the payload: 30 bytes of text give 42.
    quirn::wire::putU32le(out.data(), static_cast<uint32_t>(out.size()));
    quirn::wire::putU32le(out.data() + 4, static_cast<uint32_t>(records));
    quirn::wire::putU32le(out.data() + 8, static_cast<uint32_t>(fields));
}

// `pick` holds field positions; fields come out in its order, and one listed twice comes out
// twice.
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
    // Each value is a length of 4 bytes and then its bytes. Null is the length 0xFFFFFFFF with
    // nothing after it, which keeps it apart from an empty text of length 0.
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

}  // namespace

// Runs the statement and sends the whole result as text: a line of field names, then one line per
// record. The set lives for this call only, so the client gets no handle. A result over the reply
// limit is refused, not cut.
Reply Service::execSqlText(Session& s, const RequestMessage& req) {
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    Outcome o = runStatement(s, sql);
    if (o.result < 0) return result(o.result);
    Reply r;
    r.data.resize(12, 0);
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
    for (size_t k = 0; k < set.fields(); ++k) {
        if (k) text += '\t';
        appendEscaped(text, set.names[k]);
    }
    text += '\n';
    std::vector<Value> values;
    for (size_t i = 0; i < set.count(); ++i) {
        // A row deleted in the meantime still gives a line, of default values, so the lines agree
        // with the record count in the head.
        if (!readRecord(set, i, values)) values.assign(set.fields(), Value{});
        appendLine(text, values, pick);
        if (text.size() > config_.limits.maxReplyBytes) return result(kTooMuchData);
    }
    // Converted before putHead(), because the length can change: an "é" is two bytes in UTF-8 and
    // one in a single-byte code page.
    if (!utf8) text = utf8ToAnsi(text);
    r.data.insert(r.data.end(), text.begin(), text.end());
    putHead(r.data, set.count(), set.fields());
    r.result = static_cast<int32_t>(set.count());
    return r;
}

// Prepares the statement and does not step it, so nothing is run. The role is in force all the
// same, since SQLite asks for the rights while preparing; a statement the session may not run is
// therefore reported here.
Reply Service::checkSql(Session& s, const RequestMessage& req) {
    const std::string sql = sqlText(req.body, 0);
    Principalled guard(db_, s.role);
    sqlite3_stmt* st = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.handle(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    const int32_t code =
        rc == SQLITE_OK ? (st ? kOk : kBadArgument) : sqlFailure(db_, guard.p, true);
    if (rc != SQLITE_OK) s.lastError = sqlite3_errmsg(db_.handle());
    sqlite3_finalize(st);
    return result(code);
}

// Command 33 closes one set and fails if it is locked. The other form takes a count and a list of
// handles, passes over those that are unknown or locked, and returns how many it closed.
Reply Service::closeSets(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    if (req.main() == 33) {
        RecordSet* set = findSet(s, b);
        if (set == nullptr) return result(kBadQueryId);
        if (set->locked) return result(kLockFailed);
        s.sets.erase(set->id);
        return result(kOk);
    }
    int32_t n;
    if (!b.i32(0, n) || n < 0 || !b.has(4, static_cast<size_t>(n) * 24))
        return result(kBadArgument);
    int32_t closed = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Handle i begins at 4 + 24 * i, the second one at 28. A handle listed twice counts once,
        // as findSet() no longer finds it the second time.
        RecordSet* set = findSet(s, b.sub(4 + 24 * static_cast<size_t>(i), 24));
        if (set != nullptr && !set->locked) {
            s.sets.erase(set->id);
            ++closed;
        }
    }
    return result(closed);
}

// Sub-command 1 locks, another value unlocks, and asking for the state the set is already in is an
// error. The lock holds off closeSets(); the reads and writes here do not look at it.
Reply Service::lockSet(Session& s, const RequestMessage& req) {
    RecordSet* set = findSet(s, Reader(req.body));
    if (set == nullptr) return result(kBadQueryId);
    const bool lock = req.sub() == 1;
    if (set->locked == lock) return result(lock ? kLockFailed : kUnlockFailed);
    set->locked = lock;
    return result(kOk);
}

Reply Service::validateSet(Session& s, const RequestMessage& req) {
    return result(findSet(s, Reader(req.body)) ? kOk : kBadQueryId);
}

Reply Service::fieldLength(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    RecordSet* set = findSet(s, b);
    uint32_t rec, field;
    if (set == nullptr) return result(kBadQueryId);
    if (!b.u32(12, rec) || !b.u32(16, field) || field >= set->fields())
        return result(kFieldLengthFailed);
    std::vector<Value> values;
    if (!readRecord(*set, rec, values)) return result(kFieldLengthFailed);
    // Counted in the ANSI code page, where a text can be shorter than in UTF-8.
    return result(static_cast<int32_t>(valueBytes(values[field], false).size()));
}

Reply Service::fieldData(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    // This one check covers the fixed offsets used below, so those reads are not tested again. The
    // handle begins at 40, which puts its record position at 52; the field follows the handle at
    // 64.
    if (!b.has(0, 68)) return result(kBadArgument);
    const bool utf8 = b.data()[4] & 1;
    RecordSet* set = findSet(s, b.sub(40, 24));
    uint32_t rec = 0, field = 0;
    if (set == nullptr) return result(kBadQueryId);
    b.u32(52, rec);
    b.u32(64, field);
    if (field >= set->fields()) return result(kFieldValueFailed);
    std::vector<Value> values;
    if (!readRecord(*set, rec, values)) return result(kFieldValueFailed);
    const std::string bytes = valueBytes(values[field], utf8);
    Reply r;
    r.data.assign(bytes.begin(), bytes.end());
    r.result = static_cast<int32_t>(bytes.size());
    return r;
}

// Sends records from `first` on until the set or the room ends; a client goes on by asking again
// from first plus the records it got. The command picks the form: 16400 and 16401 are binary,
// 16399 and 16401 begin with the field names.
Reply Service::bulkRead(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    int32_t nItems;
    uint32_t first, maxBytes;
    if (!b.u32(12, first) || !b.u32(16, maxBytes) || !b.i32(56, nItems) || nItems < 0 ||
        !b.has(60, static_cast<size_t>(nItems) * 4))
        return result(kBadArgument);
    RecordSet* set = findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    const bool utf8 = b.data()[20] & 1;
    const uint16_t m = req.main();
    const bool binary = m == 16400 || m == 16401;
    const bool names = m == 16399 || m == 16401;
    std::vector<size_t> pick;
    for (int32_t i = 0; i < nItems; ++i) {
        uint32_t f = 0;
        b.u32(60 + 4 * static_cast<size_t>(i), f);
        if (f >= set->fields()) return result(kBadArgument);
        pick.push_back(f);
    }
    // An empty list stands for all fields in their own order.
    if (pick.empty())
        for (size_t k = 0; k < set->fields(); ++k) pick.push_back(k);
    // 0 asks for as much as the server allows; a larger wish is cut down to that.
    const uint64_t limit = maxBytes == 0
                               ? config_.limits.maxReplyBytes
                               : std::min<uint64_t>(maxBytes, config_.limits.maxReplyBytes);
    Reply r;
    r.data.resize(12, 0);
    auto add = [&](std::string piece) {
        // Binary pieces have already been converted value by value in appendBinary(); converting
        // them here would damage their length words.
        if (!utf8 && !binary) piece = utf8ToAnsi(piece);
        r.data.insert(r.data.end(), piece.begin(), piece.end());
    };
    if (names) {
        std::string head;
        if (binary) {
            // The names are dressed as text values so that they pass through the same encoder, and
            // the same choice of fields, as the records.
            std::vector<Value> nameValues;
            for (size_t k = 0; k < set->fields(); ++k) {
                Value v;
                v.kind = Value::kText;
                v.s = set->names[k];
                nameValues.push_back(std::move(v));
            }
            appendBinary(head, nameValues, pick, utf8);
        } else {
            for (size_t k = 0; k < pick.size(); ++k) {
                if (k) head += '\t';
                appendEscaped(head, set->names[pick[k]]);
            }
            head += '\n';
        }
        add(std::move(head));
    }
    size_t records = 0;
    std::vector<Value> values;
    // A `first` at or past the end is no error: the reply has no records and the result is 0.
    for (size_t i = first; i < set->count(); ++i) {
        if (!readRecord(*set, i, values)) values.assign(set->fields(), Value{});
        std::string line;
        if (binary)
            appendBinary(line, values, pick, utf8);
        else
            appendLine(line, values, pick);
        if (!utf8 && !binary) line = utf8ToAnsi(line);
        // Tested before the record is added, so a record is sent whole or not at all. The head and
        // the names count towards the limit.
        if (r.data.size() + line.size() > limit) {
            if (records == 0) {
                // Not even one record fits: say how many bytes it needs.
                const size_t need = r.data.size() + line.size();
                r.data.resize(12);
                putHead(r.data, 0, pick.size());
                // Written after putHead(), whose length word it replaces. With a limit of 400, no
                // names and a record of 500 bytes, the reply is the bare head and its first word
                // says 512.
                quirn::wire::putU32le(r.data.data(),
                                      static_cast<uint32_t>(std::min<size_t>(need, UINT32_MAX)));
                r.result = kTooMuchData;
                return r;
            }
            break;
        }
        r.data.insert(r.data.end(), line.begin(), line.end());
        ++records;
    }
    putHead(r.data, records, pick.size());
    r.result = static_cast<int32_t>(records);
    return r;
}

// Returns a piece of a field, while the result tells the length of the whole value: from 1000
// bytes, offset 900 and room 200 give 100 bytes and the result 1000. A room of 0 just asks for the
// length, and an offset past the end gives no data.
Reply Service::blobRead(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    uint32_t rec, field, offset;
    int32_t room;
    if (!b.u32(12, rec) || !b.u32(16, field) || !b.u32(20, offset) || !b.i32(24, room))
        return result(kBadArgument);
    RecordSet* set = findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    if (field >= set->fields()) return result(kFieldValueFailed);
    std::vector<Value> values;
    if (!readRecord(*set, rec, values)) return result(kFieldValueFailed);
    const std::string bytes = valueBytes(values[field], req.sub() == 1);
    Reply r;
    if (room > 0 && offset < bytes.size()) {
        const size_t n = std::min<size_t>({static_cast<size_t>(room), bytes.size() - offset,
                                           static_cast<size_t>(config_.limits.maxReplyBytes)});
        r.data.assign(bytes.begin() + offset, bytes.begin() + static_cast<ptrdiff_t>(offset + n));
    }
    r.result = static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX));
    return r;
}

// Replaces the value of one field, or adds to its end when bit 0 of the flags is set. Bit 1 says
// that the text comes as UTF-8. The result is the length of the whole new value.
Reply Service::blobWrite(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    uint32_t rec, field, flags;
    int32_t len;
    if (!b.u32(12, rec) || !b.u32(16, field) || !b.u32(20, flags) || !b.i32(24, len) || len < 0 ||
        !b.has(28, static_cast<size_t>(len)))
        return result(kBadArgument);
    RecordSet* set = findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    // rec is tested here because it indexes rowids below, and readRecord() is called just when
    // adding to a value.
    if (!set->writable || field >= set->fields() || rec >= set->count())
        return result(kWriteFieldFailed);
    std::string data(reinterpret_cast<const char*>(b.data()) + 28, static_cast<size_t>(len));
    const bool blob = set->blobColumn[field];
    const bool utf8 = flags & 2;
    // Text is stored as UTF-8, while bytes for a blob column go in as sent. Done before the old
    // value is put in front, so that the old part is not converted a second time.
    if (!blob && !utf8) data = ansiToUtf8(data);
    if (flags & 1) {
        std::vector<Value> values;
        if (!readRecord(*set, rec, values)) return result(kWriteFieldFailed);
        data = plainValue(values[field]) + data;
    }
    // The new length, counted as the caller sent the data.
    Value now;
    now.kind = blob ? Value::kBlob : Value::kText;
    now.s = data;
    // An "é" sent as one ANSI byte is stored as two and counted as one here.
    const size_t length = valueBytes(now, utf8).size();
    Principalled guard(db_, s.role);
    Stmt q = db_.prepare("UPDATE " + quoteIdent(set->table) + " SET " +
                         quoteIdent(set->origins[field]) + " = ? WHERE rowid = ?");
    if (!q) return result(sqlFailure(db_, guard.p, true));
    if (blob)
        q.bindBlob(1, data.data(), data.size());
    else
        q.bind(1, data);
    q.bind(2, set->rowids[rec]);
    if (!q.run()) {
        s.lastError = db_.lastError();
        return result(guard.p.denied ? guard.p.denied : kWriteFieldFailed);
    }
    return result(static_cast<int32_t>(std::min<size_t>(length, INT32_MAX)));
}

// Adds the records of a text whose first line names the fields, and returns how many there were.
// It is all or nothing: a line that fails leaves before commit(), so the earlier lines are not
// committed either. The table name comes in UTF-8, the text in the ANSI code page.
int32_t Service::insertRecords(Session& s, const std::string& table, std::string_view ansiText) {
    TableDef def;
    if (!loadTable(table, def)) return kNoTable;
    std::vector<ParsedLine> lines;
    size_t bad = 0;
    if (!parseRecordText(ansiToUtf8(ansiText), lines, bad)) {
        s.lastError = "record text, line " + std::to_string(bad) + ": broken escape";
        return kRecordFormat;
    }
    if (lines.empty()) {
        s.lastError = "record text without a line of field names";
        return kRecordFormat;
    }
    std::string cols, marks;
    for (const auto& f : lines[0]) {
        if (f.isNull || f.isBlob) return kBadFieldName;
        const TableDef::Field* found = nullptr;
        for (const auto& d : def.fields)
            if (strcasecmp(d.name.c_str(), f.bytes.c_str()) == 0) found = &d;
        if (found == nullptr) {
            s.lastError = "no field " + f.bytes + " in table " + def.name;
            return kBadFieldName;
        }
        // The name goes into the SQL as the table definition spells it, not as the client sent it.
        // Two fields give two quoted names in cols and "?, ?" in marks, so value k of a line
        // belongs to name k.
        cols += (cols.empty() ? "" : ", ") + quoteIdent(found->name);
        marks += marks.empty() ? "?" : ", ?";
    }
    // The order of these three matters at an early return: the statement goes first, then the
    // role, and the transaction ends last.
    Database::Transaction tx(db_);
    if (!tx.ok()) return kAddRecordFailed;
    Principalled guard(db_, s.role);
    Stmt q = db_.prepare("INSERT INTO " + quoteIdent(def.name) + " (" + cols + ") VALUES (" +
                         marks + ")");
    if (!q) return sqlFailure(db_, guard.p, true);
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].size() != lines[0].size()) {
            s.lastError = "record text, line " + std::to_string(i + 1) + ": " +
                          std::to_string(lines[i].size()) + " fields where the first line names " +
                          std::to_string(lines[0].size());
            return kRecordFormat;
        }
        for (size_t k = 0; k < lines[i].size(); ++k) {
            const ParsedField& f = lines[i][k];
            // SQLite counts parameters from 1.
            const int c = static_cast<int>(k + 1);
            if (f.isNull)
                q.bindNull(c);
            else if (f.isBlob)
                q.bindBlob(c, f.bytes.data(), f.bytes.size());
            else
                q.bind(c, f.bytes);
        }
        if (!q.run()) {
            s.lastError = db_.lastError();
            return guard.p.denied ? guard.p.denied : kAddRecordFailed;
        }
        // A statement has to be reset before it can be bound and run for the next line.
        q.reset();
    }
    // Lets go of the statement, so that it is not still open when the transaction commits.
    q = Stmt();
    if (!tx.commit()) return kAddRecordFailed;
    // The line of names is not a record; a text with nothing else gives 0.
    return static_cast<int32_t>(lines.size() - 1);
}

Reply Service::addRecords(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    std::string table;
    int32_t len;
    // The table name fills 256 bytes, the length of the text follows at 256 and the text at 260.
    if (!b.fixedText(0, 256, table) || !b.i32(256, len) || len < 0 ||
        !b.has(260, static_cast<size_t>(len)))
        return result(kBadArgument);
    const std::string text = b.sub(260, static_cast<size_t>(len)).textFrom(0);
    const int32_t n = insertRecords(s, ansiToUtf8(table), text);
    // Counts towards the total of a running append when the records went into the table that
    // append was begun for; n > 0 keeps error codes out of the sum.
    if (req.main() == 38 && n > 0 &&
        strcasecmp(ansiToUtf8(table).c_str(), s.appendTable.c_str()) == 0)
        s.appended += n;
    return result(n);
}

// Sub-command 0 begins an append to a table, 1 adds records through addRecords(), and another
// value ends it and returns the total. Beginning again, or ending, sets the count back to 0.
Reply Service::appendRecords(Session& s, const RequestMessage& req) {
    if (req.sub() == 1) return addRecords(s, req);
    const std::string name = ansiToUtf8(std::string(req.body.begin(), req.body.end()));
    if (req.sub() == 0) {
        TableDef def;
        if (!loadTable(name, def)) return result(kNoTable);
        // Kept as the definition spells it; addRecords() compares without regard to case.
        s.appendTable = def.name;
        s.appended = 0;
        return result(kOk);
    }
    const int64_t n = s.appended;
    s.appendTable.clear();
    s.appended = 0;
    return result(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
}

Reply Service::setFields(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    std::vector<uint32_t> recs, fields;
    size_t at = 0, end = 0;
    // The body holds the list of records, 12 bytes of the handle, the list of fields, a byte count
    // and the text. With two records and one field, the handle begins at 12, the fields at 24, the
    // count at 32 and the text at 36.
    if (!recList(b, 0, recs, at) || !recList(b, at + 12, fields, end)) return result(kBadArgument);
    int32_t nBytes;
    if (!b.i32(end, nBytes) || nBytes < 0 || !b.has(end + 4, static_cast<size_t>(nBytes)))
        return result(kBadArgument);
    // The first 12 bytes of a handle are enough, as findSet() reads its id at 0 and its check at
    // 8.
    RecordSet* set = findSet(s, b.sub(at, 12));
    if (set == nullptr) return result(kBadQueryId);
    if (!set->writable) return result(kBulkSetFailed);
    // Fields and records are all checked before the first write, since they index origins and
    // rowids below.
    for (uint32_t f : fields)
        if (f >= set->fields()) return result(kBadArgument);
    for (uint32_t r : recs)
        if (r >= set->count()) return result(kBadArgument);
    // An UPDATE without a field to set would not prepare.
    if (fields.empty() || recs.empty()) return result(0);
    std::vector<ParsedLine> lines;
    size_t bad = 0;
    const std::string text(reinterpret_cast<const char*>(b.data()) + end + 4,
                           static_cast<size_t>(nBytes));
    if (!parseRecordText(ansiToUtf8(text), lines, bad)) {
        s.lastError = "record data, line " + std::to_string(bad) + ": broken escape";
        return result(kRecordFormat);
    }
    if (lines.empty()) lines.push_back(ParsedLine(1));  // an empty text sets one empty value
    if ((lines.size() != 1 && lines.size() != recs.size())) {
        s.lastError = "record data: one line, or one line per record";
        return result(kRecordFormat);
    }
    std::string sets;
    // Fields 0 and 2 of a set on a, b, c give "a" = ?, "c" = ?.
    for (uint32_t f : fields)
        sets += (sets.empty() ? "" : ", ") + quoteIdent(set->origins[f]) + " = ?";
    Database::Transaction tx(db_);
    if (!tx.ok()) return result(kBulkSetFailed);
    Principalled guard(db_, s.role);
    Stmt q = db_.prepare("UPDATE " + quoteIdent(set->table) + " SET " + sets + " WHERE rowid = ?");
    if (!q) return result(sqlFailure(db_, guard.p, true));
    for (size_t i = 0; i < recs.size(); ++i) {
        // A single line is used for all the records; otherwise line i belongs to the i-th record
        // of the list.
        const ParsedLine& line = lines.size() == 1 ? lines[0] : lines[i];
        if (line.size() != fields.size()) {
            s.lastError = "record data: " + std::to_string(line.size()) + " values for " +
                          std::to_string(fields.size()) + " fields";
            return result(kRecordFormat);
        }
        for (size_t k = 0; k < line.size(); ++k) {
            const int c = static_cast<int>(k + 1);
            // Null is tested first, so it stays null in a blob column too. Text for a blob column
            // is bound as a blob, or SQLite would store it there as text.
            if (line[k].isNull)
                q.bindNull(c);
            else if (line[k].isBlob || set->blobColumn[fields[k]])
                q.bindBlob(c, line[k].bytes.data(), line[k].bytes.size());
            else
                q.bind(c, line[k].bytes);
        }
        // The row id is the parameter after those of the fields: number 3 when two are set.
        q.bind(static_cast<int>(fields.size() + 1), set->rowids[recs[i]]);
        if (!q.run()) {
            s.lastError = db_.lastError();
            return result(guard.p.denied ? guard.p.denied : kBulkSetFailed);
        }
        q.reset();
    }
    q = Stmt();
    if (!tx.commit()) return result(kBulkSetFailed);
    return result(static_cast<int32_t>(recs.size()));
}

Reply Service::deleteRecords(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    RecordSet* set = findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    if (!set->writable) return result(kDeleteRowsFailed);
    std::vector<uint32_t> recs;
    size_t end;
    // A body of the handle alone deletes the record at the handle's own position, offset 12; a
    // longer one carries a list of records after the handle.
    if (b.size() > 24) {
        if (!recList(b, 24, recs, end)) return result(kBadArgument);
    } else {
        uint32_t cur;
        if (!b.u32(12, cur)) return result(kBadArgument);
        recs.push_back(cur);
    }
    // A record listed twice is deleted and counted once: 4, 4, 7 gives 2.
    std::set<uint32_t> unique(recs.begin(), recs.end());
    for (uint32_t r : unique)
        if (r >= set->count()) return result(kBadArgument);
    Database::Transaction tx(db_);
    if (!tx.ok()) return result(kDeleteRowsFailed);
    Principalled guard(db_, s.role);
    Stmt q = db_.prepare("DELETE FROM " + quoteIdent(set->table) + " WHERE rowid = ?");
    if (!q) return result(sqlFailure(db_, guard.p, true));
    for (uint32_t r : unique) {
        q.bind(1, set->rowids[r]);
        if (!q.run()) {
            s.lastError = db_.lastError();
            return result(guard.p.denied ? guard.p.denied : kDeleteRowsFailed);
        }
        q.reset();
    }
    q = Stmt();
    if (!tx.commit()) return result(kDeleteRowsFailed);
    // The set no longer holds the deleted records; the ones after them move up.
    std::vector<int64_t> kept;
    for (size_t i = 0; i < set->rowids.size(); ++i)
        if (unique.count(static_cast<uint32_t>(i)) == 0) kept.push_back(set->rowids[i]);
    // Replaced after the commit only, so a failed delete leaves the set as it was. Of five
    // records, deleting 1 and 3 leaves the old 0, 2 and 4 at 0, 1 and 2; positions a client noted
    // before no longer fit.
    set->rowids = std::move(kept);
    return result(static_cast<int32_t>(unique.size()));
}

Reply Service::paging(Session& s, const RequestMessage& req) {
    RecordSet* set = findSet(s, Reader(req.body));
    if (set == nullptr) return result(kBadQueryId);
    if (req.main() == 84) return result(1);  // the whole set is there: this is the last page
    // Command 82 runs the statement of the set again, with the rights the session has now. If that
    // fails, the old set stays as it is.
    if (req.main() == 82 && !set->sql.empty()) {
        Outcome o = runStatement(s, set->sql);
        if (o.result < 0) return result(o.result);
        if (!o.set) return result(kBadQueryId);
        const int32_t id = set->id;
        // The new set takes over the id, the check and the lock, so the handle the client holds
        // goes on working, though the number of records may differ.
        o.set->id = id;
        o.set->check = set->check;
        o.set->locked = set->locked;
        s.sets[id] = std::move(o.set);  // the old set ends here
        // Looked up again because `set` still points to the old record set, which the assignment
        // has freed.
        set = s.sets[id].get();
    }
    return result(static_cast<int32_t>(set->count()));
}

}  // namespace quirnd
