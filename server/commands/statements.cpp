// SQL statements: client SQL run under the session's rights, and the replies of 32, 90 and 34957.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/ansi_text.h"
#include "base/server_log.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

namespace {

// A SELECT with the row id put in front of its result columns, or empty when the statement
// does not begin as a plain SELECT.
std::string withRowId(const std::string& sql) {
    size_t i = skipSqlTrivia(sql, 0, false);
    if (!sqlKeywordAt(sql, i, "select")) return {};
    i += 6;
    const size_t j = skipSqlTrivia(sql, i, false);
    if (sqlKeywordAt(sql, j, "distinct")) return {};
    if (sqlKeywordAt(sql, j, "all")) i = j + 3;
    return sql.substr(0, i) + " _rowid_ AS \"quirn$rowid\", " + sql.substr(i);
}

// The names and declared types of a statement's result columns.
void describe(RecordSet& set, sqlite3_stmt* st) {
    const int columns = sqlite3_column_count(st);
    for (int c = 0; c < columns; ++c) {
        set.names.push_back(sqlite3_column_name(st, c));
        const char* decl = sqlite3_column_decltype(st, c);
        set.declared.emplace_back(decl != nullptr ? decl : "");
    }
}

// The two lines a bulk read with names and declared types starts with.
std::string namesLines(const RecordSet& set, bool utf8) {
    std::string text;
    for (const auto* texts : {&set.names, &set.declared}) {
        for (size_t k = 0; k < texts->size(); ++k) {
            if (k) text += '\t';
            appendEscaped(text, (*texts)[k]);
        }
        text += '\n';
    }
    return utf8 || isAscii(text) ? text : utf8ToAnsi(text);
}

// The bytes of a first-records reply before its record text: the handle and the bulk head.
constexpr size_t kFirstRecordsHead = 24 + 12;
}  // namespace

int32_t Service::prepareClient(Session& s, const std::string& sql, Principal& p, Stmt& out) {
    if (sql.size() > static_cast<size_t>(config_.limits.sql.maxSqlBytes)) {
        s.lastError = "the statement is longer than the server allows (" +
                      std::to_string(config_.limits.sql.maxSqlBytes) + " bytes)";
        return kSqlLength;
    }
    Database& d = db();
    auto refused = [&](int32_t code, const std::string& why) {
        out = Stmt();
        s.lastError = why;
        return code;
    };
    auto failed = [&] {
        int32_t code = sqlFailure(d, p, true);
        // The index's own tables are read-only to client SQL (the connection is defensive).
        if (code == kSqlSyntax && d.lastError().find("may not be modified") != std::string::npos)
            code = kSystemTable;
        s.lastError = (p.denied != 0 ? "not allowed: " : "") + d.lastError();
        out = Stmt();
        return stopped(s, code);
    };
    // SQLite finds the statement: empty ones (a lone ';') before it are skipped, and anything
    // but empty ones after it is refused.
    const char* at = sql.c_str();
    const char* const end = at + sql.size();
    const char* tail = nullptr;
    int rc = SQLITE_OK;
    while (at < end) {
        out = d.prepare(std::string_view(at, static_cast<size_t>(end - at)), &tail, &rc);
        if (rc != SQLITE_OK) return failed();
        if (out || tail == nullptr || tail <= at) break;
        at = tail;
    }
    if (!out) return refused(kBadArgument, "no statement");
    while (tail != nullptr && tail < end) {
        Principal other;
        other.role = p.role;
        other.rights = p.rights;
        d.setPrincipal(&other);
        const char* next = nullptr;
        Stmt more = d.prepare(std::string_view(tail, static_cast<size_t>(end - tail)), &next, &rc);
        d.setPrincipal(&p);
        if (rc != SQLITE_OK || more)
            return refused(kSqlUnsupported, "only one statement per request");
        if (next == nullptr || next <= tail) break;
        tail = next;
    }
    if (p.denied != 0) return failed();
    // What kind of statement it is, SQLite says: a statement that writes must have been
    // allowed to write a client table (VACUUM writes none), and one that only reads must
    // have results (VACUUM INTO has none).
    const bool readonly = sqlite3_stmt_readonly(out.get()) != 0;
    if ((!readonly && !p.wrote) || (readonly && sqlite3_column_count(out.get()) == 0))
        return refused(kSqlUnsupported,
                       "not allowed: only queries and changes of records run; the server "
                       "manages its storage, schema and transactions itself");
    return kOk;
}

int32_t Service::collect(Session& s, RecordSet& set, sqlite3_stmt* st) {
    const int columns = sqlite3_column_count(st);
    describe(set, st);
    auto tooLarge = [&](const char* what) {
        s.lastError =
            std::string("the record set would be larger than the server allows (") + what + ")";
        return kTooMuchData;
    };
    const auto limits = config_.limits;
    uint64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (++rows > limits.maxResultRows) return tooLarge("--max-result-rows");
        // Each value is counted before it is copied, so that no row grows past the bounds.
        for (int c = 0; c < columns; ++c) {
            const int type = sqlite3_column_type(st, c);
            const uint64_t n =
                sizeof(Value) + (type == SQLITE_TEXT || type == SQLITE_BLOB
                                     ? static_cast<uint64_t>(sqlite3_column_bytes(st, c))
                                     : 0);
            if (set.bytes + n > limits.maxResultBytes) return tooLarge("--max-result-bytes");
            if (s.heldBytes + set.bytes + n > limits.maxSessionBytes)
                return tooLarge("--max-session-bytes, for all record sets of the session");
            if (!set.hold(n)) {
                s.lastError =
                    "the server holds as much as it may for its clients "
                    "(--max-memory); try again later";
                return kServerBusy;
            }
            set.values.push_back(columnValue(st, c));
        }
    }
    if (rc != SQLITE_DONE) return rc;
    return kOk;
}

bool Service::reprepared(Session& s, sqlite3_stmt* st) {
    // SQLite prepares a statement again by itself when another connection changed the schema
    // after it was prepared; that program was never held against the account's grants, so
    // what it did is not kept, and the statement runs again from its preparation.
    if (sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0) == 0) return false;
    s.lastError = "the tables changed while the statement was being run; run it again";
    return true;
}

// Whether a table keeps its records in the database (a table-valued function such as
// json_each has none to read again by row id).
bool Service::storedTable(const char* name) {
    Stmt q = db().cached(
        "SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND rootpage > 0 AND name = ?1 "
        "COLLATE NOCASE");
    q.bind(1, std::string_view(name));
    return q.row();
}

Service::Outcome Service::runStatement(Session& s, const std::string& sql, size_t room, bool utf8) {
    // A statement whose tables another session changed while it ran is run again (a few times
    // at most: each change of the schema has to meet it between its preparation and its run).
    Outcome o;
    for (int attempt = 0; attempt < 3; ++attempt) {
        o = runStatementOnce(s, sql, room, utf8);
        if (!o.again) break;
    }
    if (o.again) o.result = stopped(s, kSqlError);
    return o;
}

Service::Outcome Service::runStatementOnce(Session& s, const std::string& sql, size_t room,
                                           bool utf8) {
    Outcome o;
    PrincipalScope guard(db(), s.role, s.rights);
    Stmt st;
    o.result = prepareClient(s, sql, guard.p, st);
    if (o.result != kOk) return o;
    guard.p.denied = 0;
    db().setPrincipal(nullptr);
    sqlite3_stmt* raw = st.get();
    sqlite3* h = db().handle();
    auto fail = [&](int rc) {
        o.result =
            rc == SQLITE_INTERRUPT ? stopped(s, kSqlError) : sqlFailure(db(), guard.p, false);
        if (rc != SQLITE_INTERRUPT) s.lastError = failureText(db());
        o.set.reset();
        return std::move(o);
    };
    const int columns = sqlite3_column_count(raw);
    auto set = std::make_unique<RecordSet>();
    set->sql = sql;
    set->budget = &budget_;
    // Steps a statement with results to its end into the set. True when o now holds what to
    // answer instead (a failure, or a run of a program SQLite prepared again).
    auto collected = [&]() -> bool {
        const int32_t e = collect(s, *set, raw);
        if (e < 0) {
            o.result = e;
        } else if (e != kOk) {
            fail(e & 0xFF);  // leaves its answer in o
        } else if (reprepared(s, raw)) {
            o.again = true;
        } else {
            o.set = std::move(set);
            return false;
        }
        return true;
    };

    if (!sqlite3_stmt_readonly(raw)) {
        // A change is kept only when the whole statement ran and its answer is ready: a
        // failure, a stop or an answer too large leaves the records as they were.
        Database::Transaction tx(db());
        if (!tx.ok()) return fail(sqlite3_errcode(h) & 0xFF);
        if (columns == 0) {
            int rc;
            while ((rc = st.step()) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) return fail(rc & 0xFF);
            if (reprepared(s, raw)) {
                o.again = true;
                return o;
            }
            o.changes = sqlite3_changes64(h);
            o.result = static_cast<int32_t>(std::min<int64_t>(o.changes, INT32_MAX));
        } else if (collected()) {
            return o;
        }
        st = Stmt();
        if (!tx.commit()) {
            o.set.reset();
            o.result = stopped(s, kSqlError);
            if (o.result == kSqlError && s.lastError.empty())
                s.lastError = "the change could not be committed: " + db().lastError();
            return o;
        }
        return o;
    }

    // A query reads one snapshot in one read transaction (which also spares SQLite the work
    // of starting and ending one for each statement the full-text module runs for it).
    Database::Transaction snapshot(db(), false);
    if (!snapshot.ok()) return fail(sqlite3_errcode(h) & 0xFF);
    if (room > 0) {
        // The caller has room for the records in the reply: a result that fits is sent whole
        // and kept nowhere, so it is read once, straight from the statement, and needs no
        // row ids. One that does not fit becomes a set below, as any query's does.
        describe(*set, raw);
        std::string& text = o.page;
        text = namesLines(*set, utf8);
        std::vector<Value> row(static_cast<size_t>(columns));
        std::vector<size_t> pick(row.size());
        for (size_t k = 0; k < pick.size(); ++k) pick[k] = k;
        std::string line;
        bool fits = kFirstRecordsHead + text.size() <= room;
        int rc = SQLITE_DONE;
        while (fits && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
            if (o.pageRecords >= config_.limits.maxResultRows) {
                fits = false;  // the set below says what is too large
                break;
            }
            for (int c = 0; c < columns; ++c) row[static_cast<size_t>(c)] = columnValue(raw, c);
            line.clear();
            appendLine(line, row, pick);
            if (!utf8 && !isAscii(line)) line = utf8ToAnsi(line);
            if (kFirstRecordsHead + text.size() + line.size() > room) {
                fits = false;
                break;
            }
            text += line;
            ++o.pageRecords;
        }
        if (fits && rc != SQLITE_DONE) return fail(rc & 0xFF);
        if (reprepared(s, raw)) {
            o.again = true;
            return o;
        }
        if (fits) {
            o.whole = true;
            o.set = std::move(set);
            return o;
        }
        sqlite3_reset(raw);
        text.clear();
        o.pageRecords = 0;
        set = std::make_unique<RecordSet>();
        set->sql = sql;
        set->budget = &budget_;
    }
    // A plain SELECT whose every field is a column of one table becomes a writable set.
    const std::string aug = withRowId(sql);
    Stmt as;
    if (!aug.empty()) {
        db().setPrincipal(&guard.p);
        int rc = SQLITE_OK;
        as = db().prepare(aug, nullptr, &rc);
        db().setPrincipal(nullptr);
        guard.p.denied = 0;  // a refusal of the variant is not the statement's
    }
    if (as && sqlite3_column_count(as.get()) == columns + 1) {
        sqlite3_stmt* a = as.get();
        const char* t = sqlite3_column_table_name(a, 0);
        bool ok = t != nullptr && !isSystemTable(t) && std::strchr(t, '$') == nullptr &&
                  !isRemoteTable(t) && storedTable(t);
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
                set->declared.emplace_back(decl != nullptr ? decl : "");
            }
            int rc;
            while ((rc = as.step()) == SQLITE_ROW) {
                if (set->rowids.size() >= config_.limits.maxResultRows) {
                    o.result = kTooMuchData;
                    s.lastError =
                        "the record set would be larger than the server allows "
                        "(--max-result-rows)";
                    return o;
                }
                if (!set->hold(sizeof(int64_t))) {
                    o.result = kServerBusy;
                    s.lastError =
                        "the server holds as much as it may for its clients "
                        "(--max-memory); try again later";
                    return o;
                }
                set->rowids.push_back(sqlite3_column_int64(a, 0));
            }
            if (rc != SQLITE_DONE) return fail(rc & 0xFF);
            if (reprepared(s, a)) {
                o.again = true;
                return o;
            }
            o.set = std::move(set);
            return o;
        }
    }
    collected();
    return o;
}

size_t Service::replyRoom(uint16_t sub, uint64_t maxReplyBytes) {
    const unsigned n = sub >> 12;
    if (n == 0) return 0;
    return static_cast<size_t>(std::min<uint64_t>(uint64_t{32} << n, maxReplyBytes));
}

Reply Service::firstRecordsReply(Session& s, Outcome o, size_t room, bool utf8) {
    if (room == 0 || !o.set) return setReply(s, std::move(o));
    RecordSet& set = *o.set;
    const size_t fields = set.fields();
    size_t count = 0, records = 0;
    std::vector<uint8_t> bulk(12, 0);
    if (o.whole) {
        count = records = o.pageRecords;
        bulk.insert(bulk.end(), o.page.begin(), o.page.end());
    } else {
        count = set.count();
        const std::string head = namesLines(set, utf8);
        if (kFirstRecordsHead + head.size() <= room) {
            bulk.insert(bulk.end(), head.begin(), head.end());
            std::vector<size_t> pick(fields);
            for (size_t k = 0; k < fields; ++k) pick[k] = k;
            size_t need = 0;
            Database::Transaction snapshot(db(), false);
            records = appendRecords(set, 0, pick, false, utf8, room - 24, bulk, need);
        } else {
            bulk.clear();  // not even the names fit: the handle alone
        }
    }
    Writer w;
    const auto n = static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
    if (!bulk.empty() && records == count) {
        // Every record is in the reply: no set is kept, and the handle says so.
        proto::RecordWriter(w, proto::RecordSetHandleWire::layout)
            .i32(proto::RecordSetHandleWire::queryNo, -1)
            .i32(proto::RecordSetHandleWire::recCount, n)
            .u32(proto::RecordSetHandleWire::shape, static_cast<uint32_t>(fields));
    } else {
        const int32_t id = enter(s, std::move(o.set));
        if (id < 0) return result(id);
        putHandle(w, *s.sets[id]);
    }
    Reply r;
    r.data = std::move(w.bytes());
    if (!bulk.empty()) {
        putHead(bulk, records, fields);
        r.data.insert(r.data.end(), bulk.begin(), bulk.end());
    }
    r.result = n;
    return r;
}

namespace statements {
Reply execSql(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    Service::Outcome o = service.runStatement(s, sql);
    if (o.result < 0) return result(o.result);
    if (o.set) o.set->sqlUtf8 = sqlIsUtf8(req.body, req.sub());
    if ((req.sub() & 0xFF) != 5) return service.setReply(s, std::move(o));
    // 32:5: the record count or the number of records changed; no record set is kept.
    const int32_t n = o.set ? static_cast<int32_t>(o.set->count()) : o.result;
    return wordReply(n, n);
}

Reply execSqlText(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    const size_t room = Service::replyRoom(req.sub(), service.config_.limits.maxReplyBytes);
    const bool sqlUtf8 = sqlIsUtf8(req.body, req.sub());
    Service::Outcome o = service.runStatement(s, sql, room, sqlUtf8);
    if (o.result < 0) return result(o.result);
    if (room > 0) {
        if (o.set) o.set->sqlUtf8 = sqlUtf8;
        return service.firstRecordsReply(s, std::move(o), room, sqlUtf8);
    }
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
    std::vector<std::vector<Value>> batch;
    for (size_t i = 0; i < set.count();) {
        const size_t got = service.readRecords(set, i, 256, batch);
        if (got == 0) break;
        for (size_t k = 0; k < got; ++k) appendLine(text, batch[k], pick);
        if (text.size() > service.config_.limits.maxReplyBytes) return result(kTooMuchData);
        i += got;
    }
    if (!utf8) text = utf8ToAnsi(text);
    r.data.insert(r.data.end(), text.begin(), text.end());
    putHead(r.data, set.count(), set.fields());
    r.result = static_cast<int32_t>(set.count());
    return r;
}

Reply checkSql(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string sql = sqlText(req.body, 0);
    PrincipalScope guard(service.db(), s.role, s.rights);
    Stmt st;
    return result(service.prepareClient(s, sql, guard.p, st));
}
}  // namespace statements

}  // namespace quirnd
