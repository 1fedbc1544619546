// One SQLite connection of the server and thin owners of its statements. The server keeps a
// pool of them; a connection is used by one request at a time, so nothing here locks.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/fulltext_sync.h"
#include "sql/group_sync.h"
#include "sql/rights.h"
#include "sql/statement_audit.h"

namespace quirnd {

// What the client statement being prepared may do. The server's own statements, and the
// statements the full-text module runs for itself, are prepared without one.
struct Principal {
    int role = 0;
    // The account's grants as they stood when its request started (null: the role alone).
    std::shared_ptr<const Rights> rights;
    int32_t denied = 0;  // set by the authorizer: the code of the first refused action
    bool wrote = false;  // a write of a client table was allowed (not one of a trigger)
    // The tables (lower case) whose writes the authorizer allowed, triggers' included: the
    // program of the statement may open no other for writing.
    std::vector<std::string> writes;
};

// The bounds of the request running on a connection: the progress and busy handlers stop
// the statement when one of them is reached.
struct RunControl {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* stopping = nullptr;      // the server is shutting down
    int clientFd = -1;                                // a client that hangs up ends its statement
    const std::atomic<bool>* sessionEnded = nullptr;  // a logout ends its session's statement
    // Why the statement was stopped (0: it was not).
    enum Reason { kNone, kTimeLimit, kStopping, kHungUp, kLoggedOut } reason = kNone;
    bool refusedPaused = false;  // a commit was refused because the server is paused
    std::chrono::steady_clock::time_point nextPoll{};

    // True when the statement must stop now; records why.
    bool expired();
};

// The turn of the server's writers: one at a time, handed on the moment it is given back.
class WriterTurn {
  public:
    // Waits for the turn while the request's bounds allow; false when they ended first.
    bool take(RunControl* run) {
        std::unique_lock g(mu_);
        while (busy_) {
            if (run != nullptr && run->expired()) return false;
            free_.wait_for(g, std::chrono::milliseconds(20));
        }
        busy_ = true;
        return true;
    }
    void give() {
        {
            std::lock_guard g(mu_);
            busy_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable free_;
    bool busy_ = false;
};

class Stmt {
  public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    // A statement of the connection's cache: reset, not finalised, when this goes; *lent
    // counts the statements lent out, which the cache must not drop.
    static Stmt borrowed(sqlite3_stmt* s, int* lent) {
        Stmt b(s);
        b.owned_ = false;
        b.lent_ = lent;
        ++*lent;
        return b;
    }
    Stmt(Stmt&& o) noexcept : s_(o.s_), owned_(o.owned_), lent_(o.lent_) {
        o.s_ = nullptr;
        o.lent_ = nullptr;
    }
    Stmt& operator=(Stmt&& o) noexcept {
        if (this != &o) {
            release();
            s_ = o.s_;
            owned_ = o.owned_;
            lent_ = o.lent_;
            o.s_ = nullptr;
            o.lent_ = nullptr;
        }
        return *this;
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { release(); }

    explicit operator bool() const { return s_ != nullptr; }
    // Gives up the statement without finalising it.
    sqlite3_stmt* take() {
        sqlite3_stmt* s = s_;
        s_ = nullptr;
        return s;
    }
    sqlite3_stmt* get() const { return s_; }

    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, std::string_view text) {
        sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindBlob(int i, const void* p, size_t n) {
        sqlite3_bind_blob64(s_, i, n ? p : "", n, SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindNull(int i) {
        sqlite3_bind_null(s_, i);
        return *this;
    }
    int step() { return sqlite3_step(s_); }
    bool row() { return step() == SQLITE_ROW; }
    // Steps to the end; true when it finished without error.
    bool run() { return step() == SQLITE_DONE; }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    std::string text(int c) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
    }
    std::vector<uint8_t> blob(int c) const {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
        const int n = sqlite3_column_bytes(s_, c);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }

  private:
    void release() {
        if (lent_ != nullptr) --*lent_;
        lent_ = nullptr;
        if (s_ == nullptr) return;
        if (owned_) {
            sqlite3_finalize(s_);
        } else {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
        s_ = nullptr;
    }
    sqlite3_stmt* s_ = nullptr;
    bool owned_ = true;
    int* lent_ = nullptr;
};

// The bounds SQLite applies to every statement of a connection (sqlite3_limit).
struct SqlLimits {
    int maxValueBytes = 128 << 20;  // one text or BLOB value
    int maxSqlBytes = 1 << 20;      // the text of one statement
    int maxColumns = 2000;          // of a table, a result, an index
    int maxExprDepth = 100;
    int maxCompoundSelect = 50;
    int maxLikePattern = 1000;
    int maxVariables = 2048;  // the server's own writes bind one per field (at most 2000)
    int maxTriggerDepth = 10;
    int cacheKiB = 2000;  // the page cache of the connection (SQLite's own default)
};

class Database {
  public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating) the file in WAL mode with the given synchronous level, hardened for
    // client SQL, and (createSchema) creates the server's own tables. ftsGeneration counts the
    // server's schema changes: the full-text tables are connected again after one.
    bool open(const std::string& path, bool fullSync, const SqlLimits& limits,
              const std::atomic<uint64_t>* ftsGeneration, bool createSchema, std::string& error);
    // Writers of the server's connections take turns on this lock before SQLite's own, so
    // that the next one starts the moment the last one ends instead of polling for it.
    void shareWriteLock(WriterTurn* turn) { writeLock_ = turn; }
    // Write transactions of this connection commit without a sync of their own and wait for
    // one the group shares (the connection is opened with full syncs).
    void shareGroupSync(GroupSync* group) { groupSync_ = group; }
    // While *paused is set no write transaction of this connection commits.
    void sharePause(const std::atomic<bool>* paused) { paused_ = paused; }
    void close();

    sqlite3* handle() const { return db_; }
    std::string lastError() const {
        if (!refusal_.empty()) return refusal_;
        return db_ ? sqlite3_errmsg(db_) : "no database";
    }

    // The server's own statements (never text from a request).
    bool exec(const char* sql);
    // Prepares a statement; while a principal is set it is checked against its rights.
    Stmt prepare(std::string_view sql, const char** tail = nullptr, int* rc = nullptr);
    // A server statement kept prepared for the life of the connection.
    Stmt cached(const std::string& sql);
    // Sets the connection's commits to sync the log themselves (full) or not (outside a
    // transaction only); false when SQLite refused.
    bool syncLevel(bool full);

    // Whether a table is a union table (as of the last schema change the connection saw), and
    // whether the grants let the account read the column of a union's search table: the search
    // reads the members' indexes, so it is read as each of them.
    bool isUnion(std::string_view table) const;
    bool unionSearchAllowed(const Principal& p, const char* table, const char* column) const;
    // After a schema change, outside a transaction: reads which tables are union tables and
    // makes their search tables anew in the connection's own schema (union_tables.cpp).
    void refreshUnions();

    void setPrincipal(Principal* p) { principal_ = p; }
    Principal* principal() const { return principal_; }

    // The bounds of the request using the connection now (null: none).
    void setRun(RunControl* run) { run_ = run; }
    RunControl* run() const { return run_; }

    // BEGIN IMMEDIATE (or a deferred BEGIN for reads) ... COMMIT; a transaction that is not
    // committed rolls back.
    class Transaction {
      public:
        explicit Transaction(Database& db, bool write = true) : db_(db) {
            if (write && db_.writeLock_ != nullptr) {
                if (!db_.writeLock_->take(db_.run_)) return;
                turn_ = true;
            }
            // SQLite takes the level of syncing only outside a transaction.
            if (write && db_.groupSync_ != nullptr) relaxed_ = db_.syncLevel(false);
            db_.schemaChanging_ = false;
            ok_ = db_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
            if (ok_) db_.refreshFullText();
        }
        ~Transaction() {
            if (ok_ && !committed_) db_.exec("ROLLBACK");
            fullSyncsAgain();
            if (turn_) db_.writeLock_->give();
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        bool ok() const { return ok_; }
        // Commits; true once the transaction is on the disk (or, without full syncs, written).
        bool commit() {
            if (!ok_ || committed_) return false;
            // The full-text indexes take the transaction's changes before it commits.
            if (!db_.fullText_.flush()) return false;
            committed_ = db_.exec("COMMIT");
            if (!committed_ || !relaxed_) return committed_;
            fullSyncsAgain();
            // The next writer commits while this one waits for the disk, and may share its sync;
            // unless the schema changed: the change is counted (the connections connect their
            // full-text tables again) while the turn is still held, so that no writer works
            // with the old schema in between.
            if (turn_ && !db_.schemaChanging_) {
                db_.writeLock_->give();
                turn_ = false;
            }
            return db_.groupSync_->durable();
        }

      private:
        void fullSyncsAgain() {
            if (relaxed_) db_.syncLevel(true);
            relaxed_ = false;
        }
        Database& db_;
        bool turn_ = false;
        bool ok_ = false;
        bool committed_ = false;
        bool relaxed_ = false;  // committing without a sync of its own
    };

  private:
    static int authorize(void* self, int action, const char* a, const char* b, const char* dbName,
                         const char* trigger);
    static int progress(void* self);
    static int busy(void* self, int count);
    // After a schema change of the server: connects every full-text table with no principal
    // set (so that the statements the module runs when it connects are the server's), and
    // reads which tables have an index.
    void refreshFullText();
    static int onCommit(void* self);
    static void onRollback(void* self);

    sqlite3* db_ = nullptr;
    Principal* principal_ = nullptr;
    StatementAudit audit_;
    std::string refusal_;     // why the audit refused the statement last prepared
    bool preparing_ = false;  // the authorizer checks only what is prepared for a principal
    RunControl* run_ = nullptr;
    WriterTurn* writeLock_ = nullptr;
    GroupSync* groupSync_ = nullptr;
    sqlite3_stmt* syncLevels_[2] = {nullptr, nullptr};  // the two statements of syncLevel
    bool schemaChanging_ = false;  // the transaction running changed the schema
    const std::atomic<bool>* paused_ = nullptr;
    const std::atomic<uint64_t>* ftsGeneration_ = nullptr;
    uint64_t ftsConnected_ = UINT64_MAX;
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>> cache_;
    int lent_ = 0;  // cached statements in use
    FullTextSync fullText_;
    std::unordered_map<std::string, std::vector<std::string>>
        unions_;                             // members, by name in lower case
    std::vector<std::string> searchTables_;  // the connection's own union search tables
    uint64_t unionsConnected_ = UINT64_MAX;
};

// Runs the statements of a connection as a principal (a session's role and rights) for as long
// as it lives.
struct PrincipalScope {
    Database& db;
    Principal p;
    PrincipalScope(Database& d, int role, std::shared_ptr<const Rights> rights = nullptr) : db(d) {
        p.role = role;
        p.rights = std::move(rights);
        db.setPrincipal(&p);
    }
    ~PrincipalScope() { db.setPrincipal(nullptr); }
    PrincipalScope(const PrincipalScope&) = delete;
    PrincipalScope& operator=(const PrincipalScope&) = delete;
};

// Roles of accounts (the value1 member of an account record).
inline constexpr int kRoleUser = 0;     // reads and writes records
inline constexpr int kRoleReader = 1;   // reads records only
inline constexpr int kRoleManager = 2;  // also creates, changes and drops tables
inline constexpr int kRoleAdmin = 3;    // also manages accounts and groups

inline bool mayWrite(int role) {
    return role != kRoleReader;
}
inline bool mayManageTables(int role) {
    return role == kRoleManager || role == kRoleAdmin;
}
inline bool isAdmin(int role) {
    return role == kRoleAdmin;
}

// A virtual table whose step failed for a reason with a result code of its own (a remote
// table's far side refused the read) notes it for the statement that ran it; the code is taken
// once, on the same thread and connection (0: none).
void noteModuleFailure(sqlite3* db, int32_t code);
int32_t takeModuleFailure(sqlite3* db);

// Whether a table name (as SQLite reports it) belongs to the server itself rather than to
// the tables that clients create.
bool isSystemTable(std::string_view name);

// SQL text for an identifier, always quoted.
std::string quoteIdent(std::string_view name);
// SQL text for a text literal.
std::string quoteText(std::string_view text);

// The full-text index of a table is the FTS5 table of its name with this suffix.
inline constexpr std::string_view kFullTextSuffix = "$fts";
// The suffix of the constraint that holds a field to its declared length ("title$length").
inline constexpr const char* kLengthConstraint = "$length";
// The constraint that holds a numeric field to numbers: "<field>$type".
inline constexpr const char* kTypeConstraint = "$type";
// The modules of a union table's search and of a remote table.
inline constexpr const char* kUnionSearchModule = "quirn_union_search";
inline constexpr const char* kRemoteModule = "quirn_remote";
inline std::string ftsName(std::string_view table) {
    std::string name(table);
    name += kFullTextSuffix;
    return name;
}

}  // namespace quirnd
