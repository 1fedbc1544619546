/*
 * Opens the server's SQLite file, creates the account, group and table lists, and judges client
 * SQL by the role behind it. open() installs authorize() as SQLite's callback, which runs while a
 * statement is compiled and reads the principal set at that moment. With none set everything
 * passes; otherwise the table name and role decide, and the refusal code is left in the principal
 * for the caller. So a principal must be set before prepare(), while exec() works outside it.
 */
#include "db.h"

#include <strings.h>

#include <cstring>

#include "proto/results.h"

namespace quirnd {

using namespace quirn;

Database::~Database() {
    close();
}

void Database::close() {
    if (db_ != nullptr) {
        // The v2 close tolerates a Stmt that is still alive: SQLite frees the connection once the
        // last one is finalized. open() relies on this when it fails with mode still held.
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

bool Database::open(const std::string& path, bool fullSync, std::string& error) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // Read before close(), after which lastError() can only say "no database".
        error = lastError();
        close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    // Client SQL must not reach outside the database file.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    const char* sync = fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
    Stmt mode = prepare("PRAGMA journal_mode=WAL");
    if (!mode || !mode.row() || mode.text(0) != "wal") {
        error = "cannot switch the database to WAL mode: " + lastError();
        close();
        return false;
    }
    mode = Stmt();
    if (!exec(sync) || !exec("PRAGMA foreign_keys=ON") || !exec(kSchema)) {
        error = lastError();
        close();
        return false;
    }
    sqlite3_set_authorizer(db_, &Database::authorize, this);
    return true;
}

bool Database::exec(const char* sql) {
    // Setting the principal aside lets a Transaction begin, commit or roll back during a client's
    // request; authorize() would refuse those with kSqlUnsupported.
    Principal* saved = principal_;
    principal_ = nullptr;
    const bool ok = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    principal_ = saved;
    return ok;
}

Stmt Database::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    // The length is passed because a view need not end in a null byte. Text holding only blanks or
    // a comment succeeds with no statement, so an empty Stmt does not always mean an error.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(s);
        return Stmt();
    }
    return Stmt(s);
}

bool isSystemTable(std::string_view name) {
    auto starts = [&](const char* p) {
        const size_t n = strlen(p);
        // SQLite's table names ignore case, so "QUIRN_Users" matches as well.
        return name.size() >= n && strncasecmp(name.data(), p, n) == 0;
    };
    return starts("quirn_") || starts("sqlite_");
}

std::string quoteIdent(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // A quote inside the name is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

namespace {
// The table whose rights cover a table name: the full-text index of a table ("t$fts" and the
// index's own tables "t$fts_data" and so on) counts as part of the table.
std::string_view baseTable(std::string_view name) {
    const size_t d = name.find('$');
    return d == std::string_view::npos ? name : name.substr(0, d);
}
}  // namespace

int Database::authorize(void* self, int action, const char* a, const char* b, const char* dbName,
                        const char* trigger) {
    (void)b;
    (void)trigger;
    auto* db = static_cast<Database*>(self);
    Principal* p = db->principal_;
    if (p == nullptr) return SQLITE_OK;  // the server's own statement
    // Nothing here sets denied back to 0, so a principal used again keeps its earlier code.
    auto deny = [&](int32_t code) {
        // A statement of a kind clients may not run says so, whatever else it touched.
        if (p->denied == 0 || code == kSqlUnsupported) p->denied = code;
        return SQLITE_DENY;
    };
    if (dbName != nullptr && strcmp(dbName, "main") != 0 && strcmp(dbName, "temp") != 0)
        return deny(kNoRight);
    // Judged by the base name: "notes$fts_data" counts as "notes", and "quirn_users$x" stays a
    // system table.
    auto userTable = [&](const char* t) { return t != nullptr && !isSystemTable(baseTable(t)); };
    // Writing SQLite's own tables is what a schema change does.
    auto schemaWrite = [&](const char* t) {
        return t != nullptr && strncasecmp(t, "sqlite_", 7) == 0;
    };
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_READ:
            // a is the table; null for columns of a subquery's own result.
            if (a == nullptr) return SQLITE_OK;
            return userTable(a) ? SQLITE_OK : deny(kSystemTable);
        case SQLITE_INSERT:
            // Must come before the userTable test, which also fails for "sqlite_" names and would
            // report kSystemTable instead.
            if (schemaWrite(a)) return deny(kSqlUnsupported);
            if (!userTable(a)) return deny(kSystemTable);
            return mayWrite(p->role) ? SQLITE_OK : deny(kNoAddRight);
        case SQLITE_UPDATE:
            if (schemaWrite(a)) return deny(kSqlUnsupported);
            if (!userTable(a)) return deny(kSystemTable);
            return mayWrite(p->role) ? SQLITE_OK : deny(kNoUpdateRight);
        case SQLITE_DELETE:
            if (schemaWrite(a)) return deny(kSqlUnsupported);
            if (!userTable(a)) return deny(kSystemTable);
            return mayWrite(p->role) ? SQLITE_OK : deny(kNoDeleteRight);
        default:
            // Schema changes go through the table commands; transactions, pragmas, attached
            // databases and the like are the server's business.
            return deny(kSqlUnsupported);
    }
}

}  // namespace quirnd
