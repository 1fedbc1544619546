// The one SQLite database of the server and thin owners of its statements. The database is
// used by one request at a time (the server serialises them), so nothing here locks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quirnd {

// What the statement being prepared or run may do; null means the server's own statements.
struct Principal {
    int role = 0;
    int32_t denied = 0;  // set by the authorizer: the code of the first refused action
};

class Stmt {
  public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept {
        if (this != &o) {
            sqlite3_finalize(s_);
            s_ = o.s_;
            o.s_ = nullptr;
        }
        return *this;
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { sqlite3_finalize(s_); }

    explicit operator bool() const { return s_ != nullptr; }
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
    sqlite3_stmt* s_ = nullptr;
};

class Database {
  public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating) the file in WAL mode with the given synchronous level and creates the
    // server's own tables. Returns false with a message.
    bool open(const std::string& path, bool fullSync, std::string& error);
    void close();

    sqlite3* handle() const { return db_; }
    std::string lastError() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

    // The server's own statements (never text from a request).
    bool exec(const char* sql);
    Stmt prepare(std::string_view sql);

    // Statements prepared and run while a principal is set are checked against its rights.
    void setPrincipal(Principal* p) { principal_ = p; }
    Principal* principal() const { return principal_; }

    // BEGIN IMMEDIATE ... COMMIT; a transaction that is not committed rolls back.
    class Transaction {
      public:
        explicit Transaction(Database& db) : db_(db) { ok_ = db_.exec("BEGIN IMMEDIATE"); }
        ~Transaction() {
            if (ok_ && !done_) db_.exec("ROLLBACK");
        }
        bool ok() const { return ok_; }
        bool commit() {
            if (!ok_ || done_) return false;
            done_ = db_.exec("COMMIT");
            return done_;
        }

      private:
        Database& db_;
        bool ok_ = false;
        bool done_ = false;
    };

  private:
    static int authorize(void* self, int action, const char* a, const char* b, const char* dbName,
                         const char* trigger);

    sqlite3* db_ = nullptr;
    Principal* principal_ = nullptr;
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

// Whether a table name (as SQLite reports it) belongs to the server itself rather than to
// the tables that clients create.
bool isSystemTable(std::string_view name);

// SQL text for an identifier, always quoted.
std::string quoteIdent(std::string_view name);

}  // namespace quirnd
