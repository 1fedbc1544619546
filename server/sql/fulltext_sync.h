// Keeps the full-text index "<table>$fts" of each client table in step with the table. The
// index is written by the server, not by triggers: a trigger that writes a virtual table runs
// only with a trusted schema, and the server keeps the schema untrusted. SQLite's pre-update
// hook notes every row a statement changes (with the values the index holds for it), and the
// index is brought up to date just before the transaction commits.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quirnd {

class FullTextSync {
  public:
    FullTextSync() = default;
    ~FullTextSync();
    FullTextSync(const FullTextSync&) = delete;
    FullTextSync& operator=(const FullTextSync&) = delete;

    // Starts watching the connection's changes.
    void attach(sqlite3* db);
    // Reads which tables have an index, and which of their columns it holds.
    bool load();
    // Writes what the noted changes mean for the indexes; false (the transaction must roll
    // back) when that fails.
    bool flush();
    // Forgets the noted changes (the transaction rolled back).
    void discard();
    bool pending() const { return !changes_.empty(); }

    // The indexes ("<table>$fts") whose rows changed at least `atLeast` times since they were
    // last taken, over every connection; their counts start again. A merge of their segments
    // keeps searches as fast as in a merged index.
    static std::vector<std::string> takeChurned(uint64_t atLeast);

  private:
    struct Index {
        std::string fts;
        std::vector<int> columns;  // positions in the table of the indexed columns
        std::string insertSql;     // the row's current values into the index
        std::string deleteSql;     // the values the index holds for a row out of it
    };
    struct Change {
        const Index* index = nullptr;
        bool indexed = false;  // the index holds the row with the values below
        std::vector<sqlite3_value*> old;
    };
    static void onChange(void* self, sqlite3* db, int op, const char* dbName, const char* table,
                         sqlite3_int64 oldKey, sqlite3_int64 newKey);
    void note(const Index& index, int64_t rowid, bool fromOld);
    bool run(const std::string& sql, int64_t rowid, const std::vector<sqlite3_value*>* values);
    void finalizeAll();

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, Index> indexes_;  // by the table's name in lower case
    std::map<std::pair<const Index*, int64_t>, Change> changes_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    bool flushing_ = false;
};

}  // namespace quirnd
