// The second check of a client's statement. The authorizer sees the names a statement's text
// uses as SQLite resolves them, and some shapes never show it a name (the columns of a FULL
// JOIN's USING list, the arguments of a table-valued form). Once the statement is prepared,
// SQLite's own program for it says what it will really do: which b-trees it opens for reading
// and writing, which columns it reads from them, which virtual tables and functions it uses.
// The audit reads that program (its EXPLAIN listing) and holds each access against the
// account's grants, so that a statement runs only when both checks allow it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quirnd {

struct Principal;
class Database;

// Whether a client's statement may call a function of this name: SQLite's core, date, math and
// JSON functions and the full-text index's ranking and marking functions. Whatever else a
// connection knows (the tokenizer registry, extension loading, the R-tree and older full-text
// modules' helpers, SQLite's own diagnostics) is out of a client's reach.
bool functionOffered(std::string_view name);

// The position of the first character after the blanks and comments (and, with semicolons,
// the empty statements) that start at i.
size_t skipSqlTrivia(std::string_view sql, size_t i, bool semicolons);
// Whether the keyword word (ASCII letters, lower case) stands at i, without regard to case and
// not as the start of a longer name.
bool sqlKeywordAt(std::string_view sql, size_t i, std::string_view word);

class StatementAudit {
  public:
    StatementAudit() = default;
    StatementAudit(const StatementAudit&) = delete;
    StatementAudit& operator=(const StatementAudit&) = delete;
    ~StatementAudit() { close(); }

    // kOk when every access of the prepared statement is allowed to the principal, else the
    // code of the first refused one, with why saying what it was. Runs the server's own
    // statements on the connection: the caller takes the principal off the connection first.
    int32_t check(Database& db, sqlite3_stmt* st, const Principal& p, std::string& why);
    // Finalises the statements the audit keeps (before the connection closes).
    void close();

  private:
    // A b-tree of the database: a table, or an index of one.
    struct Tree {
        std::string table;                 // the table it belongs to
        bool index = false;                // an index: opening it reads its key columns
        bool client = false;               // a table clients make (not the server's own)
        bool allColumns = false;           // its column numbers name no one field
        std::vector<std::string> columns;  // of a table: by number; of an index: its keys
    };
    // A virtual table a client may read.
    struct Virtual {
        enum Kind { kFullText, kUnionSearch, kRemote, kFunction } kind = kFunction;
        std::string name;                  // as the schema has it ("docs$fts")
        std::vector<std::string> columns;  // by number, hidden ones included
        size_t fields = 0;                 // the columns before the hidden ones
    };

    bool current(Database& db);
    bool load(Database& db);
    sqlite3_stmt* keep(Database& db, size_t slot, const char* sql);

    std::unordered_map<int64_t, Tree> trees_;            // by database number << 32 | root page
    std::unordered_map<std::string, Virtual> virtuals_;  // by the listing's "vtab:..." text
    int64_t schemaMain_ = -1, schemaTemp_ = -1;
    bool loaded_ = false;
    sqlite3* handle_ = nullptr;
    sqlite3_stmt* kept_[2] = {nullptr, nullptr};  // the two schema version pragmas
};

}  // namespace quirnd
