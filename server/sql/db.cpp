#include "sql/db.h"

#include <strings.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "proto/results.h"
#include "sql/fts_tokenizer.h"

namespace quirnd {

using namespace quirn;

Database::~Database() {
    close();
}

void Database::close() {
    cache_.clear();
    for (sqlite3_stmt*& s : syncLevels_) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    audit_.close();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

namespace {
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS quirn_meta(key TEXT PRIMARY KEY, value);
CREATE TABLE IF NOT EXISTS quirn_users(
  name TEXT PRIMARY KEY, hash TEXT NOT NULL, role INTEGER NOT NULL DEFAULT 0,
  value2 INTEGER NOT NULL DEFAULT 0, value3 INTEGER NOT NULL DEFAULT 0,
  value4 INTEGER NOT NULL DEFAULT 0, text2 TEXT NOT NULL DEFAULT '',
  text3 TEXT NOT NULL DEFAULT '', text4 TEXT NOT NULL DEFAULT '', text5 TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS quirn_groups(
  name TEXT PRIMARY KEY, value1 INTEGER NOT NULL DEFAULT 0, text1 TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS quirn_members(
  user TEXT NOT NULL REFERENCES quirn_users(name) ON DELETE CASCADE,
  grp TEXT NOT NULL REFERENCES quirn_groups(name) ON DELETE CASCADE,
  PRIMARY KEY(user, grp));
CREATE TABLE IF NOT EXISTS quirn_tables(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, structure BLOB NOT NULL,
  created TEXT NOT NULL DEFAULT (datetime('now')));
)";
}  // namespace

bool RunControl::expired() {
    if (reason != kNone) return true;
    const auto now = std::chrono::steady_clock::now();
    if (stopping != nullptr && stopping->load()) {
        reason = kStopping;
    } else if (sessionEnded != nullptr && sessionEnded->load()) {
        reason = kLoggedOut;
    } else if (now >= deadline) {
        reason = kTimeLimit;
    } else if (clientFd >= 0 && now >= nextPoll) {
        // A client that went away does not wait for its answer; looking costs a system
        // call, so it is done every few milliseconds only.
        nextPoll = now + std::chrono::milliseconds(20);
        pollfd p{clientFd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            reason = kHungUp;
    }
    return reason != kNone;
}

bool Database::open(const std::string& path, bool fullSync, const SqlLimits& limits,
                    const std::atomic<uint64_t>* ftsGeneration, bool createSchema,
                    std::string& error) {
    ftsGeneration_ = ftsGeneration;
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = lastError();
        close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Writers wait for one another through SQLite's own locking; the wait ends with the
    // request's time limit or the server's stop.
    sqlite3_busy_handler(db_, &Database::busy, this);
    // Client SQL must not reach outside the database file, write the full-text index's own
    // tables, or make the schema run functions it names.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, limits.maxValueBytes);
    sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, limits.maxSqlBytes);
    sqlite3_limit(db_, SQLITE_LIMIT_COLUMN, limits.maxColumns);
    sqlite3_limit(db_, SQLITE_LIMIT_EXPR_DEPTH, limits.maxExprDepth);
    sqlite3_limit(db_, SQLITE_LIMIT_COMPOUND_SELECT, limits.maxCompoundSelect);
    sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, limits.maxLikePattern);
    sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, limits.maxVariables);
    sqlite3_limit(db_, SQLITE_LIMIT_TRIGGER_DEPTH, limits.maxTriggerDepth);
    // Every thousand steps of the virtual machine the request's bounds are looked at.
    sqlite3_progress_handler(db_, 1000, &Database::progress, this);
    const char* sync = fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
    Stmt mode = prepare("PRAGMA journal_mode=WAL");
    if (!mode || !mode.row() || mode.text(0) != "wal") {
        error = "cannot switch the database to WAL mode: " + lastError();
        close();
        return false;
    }
    mode = Stmt();
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(limits.cacheKiB);
    if (!exec(sync) || !exec("PRAGMA foreign_keys=ON") || !exec(cache.c_str()) ||
        (createSchema && !exec(kSchema))) {
        error = lastError();
        close();
        return false;
    }
    if (!registerTokenizer(db_)) {
        error = "the SQLite library has no full-text module (FTS5)";
        close();
        return false;
    }
    sqlite3_set_authorizer(db_, &Database::authorize, this);
    fullText_.attach(db_);
    sqlite3_commit_hook(db_, &Database::onCommit, this);
    sqlite3_rollback_hook(db_, &Database::onRollback, this);
    refreshFullText();
    return true;
}

int Database::onCommit(void* self) {
    auto* db = static_cast<Database*>(self);
    // A paused server changes nothing, whichever road the write took; reads go on.
    if (db->paused_ != nullptr && db->paused_->load() &&
        sqlite3_txn_state(db->db_, nullptr) == SQLITE_TXN_WRITE) {
        if (db->run_ != nullptr) db->run_->refusedPaused = true;
        return 1;
    }
    // A change of an indexed table must not commit before its index has it: such a commit
    // (a write outside the server's transactions) rolls back instead.
    return db->fullText_.pending() ? 1 : 0;
}

void Database::onRollback(void* self) {
    static_cast<Database*>(self)->fullText_.discard();
}

int Database::progress(void* self) {
    RunControl* run = static_cast<Database*>(self)->run_;
    return run != nullptr && run->expired() ? 1 : 0;
}

int Database::busy(void* self, int count) {
    RunControl* run = static_cast<Database*>(self)->run_;
    if (run != nullptr ? run->expired() : count > 5000) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 2));
    return 1;
}

bool Database::exec(const char* sql) {
    refusal_.clear();
    Principal* saved = principal_;
    principal_ = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    principal_ = saved;
    // A commit that finds the disk full is not in SQLite's own log (statements that fail on
    // their way are): the server's log hears of it there.
    if ((rc & 0xFF) == SQLITE_FULL) sqlite3_log(rc, "%s failed: database or disk is full", sql);
    return rc == SQLITE_OK;
}

void Database::refreshFullText() {
    if (ftsGeneration_ == nullptr || ftsGeneration_->load() == ftsConnected_) return;
    Principal* saved = principal_;
    principal_ = nullptr;
    const uint64_t generation = ftsGeneration_ ? ftsGeneration_->load() : 0;
    std::vector<std::string> names;
    {
        Stmt q = prepare(
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL "
            "TABLE%'");
        while (q && q.row()) names.push_back(q.text(0));
    }
    for (const auto& n : names) {
        Stmt c = prepare("SELECT 1 FROM " + quoteIdent(n) + " LIMIT 0");
        if (c) c.step();
    }
    fullText_.load();
    ftsConnected_ = generation;
    principal_ = saved;
}

Stmt Database::prepare(std::string_view sql, const char** tail, int* rcOut) {
    if (principal_ != nullptr) {
        refreshFullText();
        refreshUnions();
    }
    refusal_.clear();
    sqlite3_stmt* s = nullptr;
    if (principal_ != nullptr) principal_->writes.clear();
    preparing_ = principal_ != nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, tail);
    preparing_ = false;
    // Another connection's schema change that is committed but not yet counted has the
    // full-text tables connect while the client's statement is prepared, where its rights
    // refuse the module's own statements: they are connected as the server's, and the
    // statement is prepared again.
    if (rc != SQLITE_OK && principal_ != nullptr &&
        std::strstr(sqlite3_errmsg(db_), "vtable constructor failed") != nullptr) {
        ftsConnected_ = UINT64_MAX;
        refreshFullText();
        principal_->denied = 0;
        principal_->wrote = false;
        principal_->writes.clear();
        preparing_ = true;
        rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, tail);
        preparing_ = false;
    }
    // What the authorizer allowed is held once more against the program SQLite made of it.
    if (rc == SQLITE_OK && s != nullptr && principal_ != nullptr && principal_->denied == 0) {
        Principal* p = principal_;
        principal_ = nullptr;
        std::string why;
        const int32_t code = audit_.check(*this, s, *p, why);
        principal_ = p;
        if (code != kOk) {
            p->denied = code;
            refusal_ = why.empty() ? "not allowed" : why;

            rc = SQLITE_AUTH;
        }
    }
    if (rcOut != nullptr) *rcOut = rc;
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        return Stmt();
    }
    return Stmt(s);
}

bool Database::syncLevel(bool full) {
    // Kept prepared: a writer sets it twice for each transaction. The server's own statement,
    // whatever principal the connection runs as.
    sqlite3_stmt*& s = syncLevels_[full ? 1 : 0];
    if (s == nullptr) {
        Principal* saved = principal_;
        principal_ = nullptr;
        sqlite3_prepare_v2(db_, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", -1,
                           &s, nullptr);
        principal_ = saved;
        if (s == nullptr) return false;
    }
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

Stmt Database::cached(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        Stmt s = prepare(sql);
        if (!s) return Stmt();
        // The server's statements are few; a cache that grew past its use starts again (when
        // none of it is in use).
        if (cache_.size() >= 256 && lent_ == 0) cache_.clear();
        sqlite3_stmt* raw = s.take();
        it = cache_
                 .emplace(sql, std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>(
                                   raw, &sqlite3_finalize))
                 .first;
    }
    return Stmt::borrowed(it->second.get(), &lent_);
}

namespace {
thread_local sqlite3* tlsFailedDb = nullptr;
thread_local int32_t tlsFailure = 0;
}  // namespace

void noteModuleFailure(sqlite3* db, int32_t code) {
    tlsFailedDb = db;
    tlsFailure = code;
}

int32_t takeModuleFailure(sqlite3* db) {
    const int32_t code = tlsFailedDb == db ? tlsFailure : 0;
    tlsFailedDb = nullptr;
    tlsFailure = 0;
    return code;
}

bool isSystemTable(std::string_view name) {
    auto starts = [&](const char* p) {
        const size_t n = strlen(p);
        return name.size() >= n && strncasecmp(name.data(), p, n) == 0;
    };
    return starts("quirn_") || starts("sqlite_");
}

namespace {
std::string quoted(std::string_view text, char mark) {
    std::string out(1, mark);
    for (char c : text) {
        if (c == mark) out += mark;
        out += c;
    }
    out += mark;
    return out;
}
}  // namespace

std::string quoteIdent(std::string_view name) {
    return quoted(name, '"');
}

std::string quoteText(std::string_view text) {
    return quoted(text, '\'');
}

namespace {

// Why a kind of statement that clients may not run is refused.
std::string unsupportedWhy(int action) {
    switch (action) {
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
            return "quirnd runs each statement in a transaction of its own and commits it; "
                   "BEGIN, COMMIT, ROLLBACK and SAVEPOINT are not run";
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_ALTER_TABLE:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE:
            return "the schema is the server's: tables are made, changed and dropped with the "
                   "table commands (TOV_CreateTable, TOV_ModiTableStru, TOV_DropTableByName; "
                   "\\create in quirn), views with the view commands, indexes by the index "
                   "types of a table's definition";
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_REINDEX:
            return "indexes come from the index types of a table's definition, not from SQL";
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_TEMP_VIEW:
            return "views are made and dropped with the view commands (TOV_CreateView, "
                   "TOV_DropView), not with SQL";
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_TEMP_TRIGGER:
            return "triggers are the server's own";
        case SQLITE_PRAGMA:
        case SQLITE_ANALYZE:
            return "the storage's settings and statistics are the server's";
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            return "quirnd keeps one database; other database files are not attached";
        default:
            return "this kind of statement is the server's business";
    }
}

}  // namespace

int Database::authorize(void* self, int action, const char* a, const char* b, const char* dbName,
                        const char* trigger) {
    auto* db = static_cast<Database*>(self);
    // A schema change of the connection's transaction, the server's own included: its writer
    // keeps the writers' turn until the change is counted (see Transaction::commit).
    if ((action >= SQLITE_CREATE_INDEX && action <= SQLITE_DROP_VIEW && action != SQLITE_DELETE) ||
        action == SQLITE_ALTER_TABLE || action == SQLITE_CREATE_VTABLE ||
        action == SQLITE_DROP_VTABLE)
        db->schemaChanging_ = true;
    Principal* p = db->principal_;
    // The server's own statements, and those the full-text module prepares while it runs a
    // client's statement, are not the client's.
    if (p == nullptr || !db->preparing_) return SQLITE_OK;
    auto deny = [&](int32_t code) {
        // A statement of a kind clients may not run says so, whatever else it touched.
        if (p->denied == 0 || code == kSqlUnsupported) p->denied = code;
        return SQLITE_DENY;
    };
    if (dbName != nullptr && strcmp(dbName, "main") != 0 && strcmp(dbName, "temp") != 0)
        return deny(kNoRight);
    auto userTable = [&](const char* t) { return t != nullptr && !isSystemTable(baseTable(t)); };
    // Writing SQLite's own tables is what a schema change does.
    auto schemaWrite = [&](const char* t) {
        return t != nullptr && strncasecmp(t, "sqlite_", 7) == 0;
    };
    auto write = [&](int32_t noRight, int right) {
        if (schemaWrite(a)) {
            // SQLite asks for the write of its schema before the statement's own action.
            if (p->denied != kSqlUnsupported) db->refusal_ = unsupportedWhy(SQLITE_CREATE_TABLE);
            return deny(kSqlUnsupported);
        }
        if (!userTable(a)) return deny(kSystemTable);
        // The full-text index ("t$fts" and its own tables) is written by the server only: a
        // client's write could empty it or change how it ranks.
        if (std::strchr(a, '$') != nullptr) return deny(kSystemTable);
        if (!mayWrite(p->role) || db->isUnion(a)) return deny(noRight);
        if (p->rights != nullptr && !p->rights->mayWrite(a, b, right)) return deny(noRight);
        if (trigger == nullptr) p->wrote = true;
        std::string name = lowerAscii(a);
        if (std::find(p->writes.begin(), p->writes.end(), name) == p->writes.end())
            p->writes.push_back(std::move(name));
        return SQLITE_OK;
    };
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_FUNCTION:
            // b is the function's name: only those offered to clients, whatever else the
            // connection has registered.
            if (b != nullptr && functionOffered(b)) return SQLITE_OK;
            if (p->denied != kSqlUnsupported)
                db->refusal_ = "the function " + std::string(b != nullptr ? b : "") +
                               " is the server's own, not offered to clients";
            return deny(kSqlUnsupported);
        case SQLITE_READ:
            // a is the table; null for columns of a subquery's own result.
            if (a == nullptr) return SQLITE_OK;
            if (!userTable(a)) return deny(kSystemTable);
            // A field the account may not read is refused when the statement is prepared
            // (never read as null), which also covers every later read of its record set.
            if (p->rights != nullptr &&
                (!p->rights->mayRead(a, b) || !db->unionSearchAllowed(*p, a, b)))
                return deny(kNoReadRight);
            return SQLITE_OK;
        case SQLITE_INSERT:
            return write(kNoAddRight, kRightAdd);
        case SQLITE_UPDATE:
            return write(kNoUpdateRight, kRightUpdate);
        case SQLITE_DELETE:
            return write(kNoDeleteRight, kRightDelete);
        default:
            // Schema changes go through the table commands; transactions, pragmas, attached
            // databases and the like are the server's business. The refusal says which, so
            // that it does not read as a missing grant.
            if (p->denied != kSqlUnsupported) db->refusal_ = unsupportedWhy(action);
            return deny(kSqlUnsupported);
    }
}

}  // namespace quirnd
