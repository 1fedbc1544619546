/*
 * Keeps full-text indexes in step with their tables by collecting row changes and writing them out
 * in one go. load() must run after attach(), which supplies the connection, and builds the SQL for
 * each index it can match to a table. The pre-update hook then fills changes_ with the rowids
 * touched and the old values, and flush() takes those values out of the index and inserts the rows
 * as they now stand. Counts of flushed rows go to a process-wide tally that takeChurned() empties.
 */
#include "sql/fulltext_sync.h"

#include <mutex>

#include "sql/db.h"

namespace quirnd {

namespace {

// The column names of a table, in order.
std::vector<std::string> columnsOf(sqlite3* db, const std::string& table) {
    std::vector<std::string> out;
    sqlite3_stmt* q = nullptr;
    const std::string sql = "SELECT name FROM pragma_table_info(?)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) return out;
    sqlite3_bind_text(q, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    return out;
}

}  // namespace

bool FullTextSync::run(const std::string& sql, int64_t rowid,
                       const std::vector<sqlite3_value*>* v) {
    sqlite3_stmt*& q = statements_[sql];
    // The statement stays cached under its SQL text; a failed prepare drops the entry, so no null
    // statement is left behind.
    if (q == nullptr && sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &q,
                                           nullptr) != SQLITE_OK) {
        statements_.erase(sql);
        return false;
    }
    sqlite3_bind_int64(q, 1, rowid);
    // Parameter 1 is the rowid, so old value 0 goes to parameter 2, value 1 to parameter 3,
    // matching the plain ? marks that follow ?1 in deleteSql.
    if (v != nullptr)
        for (size_t i = 0; i < v->size(); ++i)
            sqlite3_bind_value(q, static_cast<int>(i + 2), (*v)[i]);
    const int rc = sqlite3_step(q);
    // The reset has to come first: SQLite refuses new bindings on a statement that is still
    // running.
    sqlite3_reset(q);
    sqlite3_clear_bindings(q);
    return rc == SQLITE_DONE;
}

void FullTextSync::finalizeAll() {
    for (auto& [sql, q] : statements_) sqlite3_finalize(q);
    statements_.clear();
}

FullTextSync::~FullTextSync() {
    discard();
    finalizeAll();
}

void FullTextSync::attach(sqlite3* db) {
    db_ = db;
    sqlite3_preupdate_hook(db, &FullTextSync::onChange, this);
}

bool FullTextSync::load() {
    // Noted changes point into indexes_, so they must go before it is cleared.
    discard();
    finalizeAll();
    indexes_.clear();
    std::vector<std::string> tables;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE "
                           "'CREATE VIRTUAL TABLE%' AND name LIKE '%$fts'",
                           -1, &q, nullptr) != SQLITE_OK)
        return false;
    while (sqlite3_step(q) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    for (const std::string& fts : tables) {
        // Cuts the four characters of the suffix: notes$fts gives notes.
        const std::string table = fts.substr(0, fts.size() - 4);
        const std::vector<std::string> all = columnsOf(db_, table);
        const std::vector<std::string> indexed = columnsOf(db_, fts);
        Index ix;
        ix.fts = fts;
        std::string cols, marks;
        for (const std::string& c : indexed) {
            for (size_t i = 0; i < all.size(); ++i)
                if (lowerAscii(all[i]) == lowerAscii(c)) ix.columns.push_back(static_cast<int>(i));
            cols += ", " + quoteIdent(c);
            marks += ", ?";
        }
        // Old values are bound by position, so an index with a column the table lacks is left out
        // entirely.
        if (ix.columns.size() != indexed.size() || indexed.empty()) continue;
        const std::string f = quoteIdent(fts);
        ix.insertSql = "INSERT INTO ";
        ix.insertSql += f;
        ix.insertSql += "(rowid";
        ix.insertSql += cols;
        ix.insertSql += ") SELECT rowid";
        ix.insertSql += cols;
        ix.insertSql += " FROM ";
        ix.insertSql += quoteIdent(table);
        ix.insertSql += " WHERE rowid = ?1";
        // For columns a and b this is the FTS5 delete command: INSERT INTO t$fts(t$fts, rowid, a,
        // b) VALUES('delete', ?1, ?, ?). It must be given the very values that were indexed, or
        // stale terms remain.
        ix.deleteSql = "INSERT INTO ";
        ix.deleteSql += f;
        ix.deleteSql += "(";
        ix.deleteSql += f;
        ix.deleteSql += ", rowid";
        ix.deleteSql += cols;
        ix.deleteSql += ") VALUES('delete', ?1";
        ix.deleteSql += marks;
        ix.deleteSql += ")";
        indexes_.emplace(lowerAscii(table), std::move(ix));
    }
    return true;
}

void FullTextSync::onChange(void* self, sqlite3* db, int op, const char* dbName, const char* table,
                            sqlite3_int64 oldKey, sqlite3_int64 newKey) {
    auto* s = static_cast<FullTextSync*>(self);
    if (s->flushing_ || dbName == nullptr || std::string_view(dbName) != "main") return;
    const auto it = s->indexes_.find(lowerAscii(table));
    if (it == s->indexes_.end()) return;
    (void)db;
    if (op == SQLITE_DELETE || op == SQLITE_UPDATE) s->note(it->second, oldKey, true);
    // An update that moves row 5 to 9 notes both: 5 with its old values, 9 as new.
    if (op == SQLITE_INSERT || (op == SQLITE_UPDATE && newKey != oldKey))
        s->note(it->second, newKey, false);
}

void FullTextSync::note(const Index& index, int64_t rowid, bool fromOld) {
    // If row 7 goes from x to y to z in one transaction, the entry keeps x for the delete, and the
    // insert reads z from the table.
    auto [it, added] = changes_.try_emplace({&index, rowid});
    if (!added) return;  // the values the index holds were taken at the first change
    Change& c = it->second;
    c.index = &index;
    if (!fromOld) return;  // a new row: the index has nothing of it yet
    c.indexed = true;
    for (int col : index.columns) {
        sqlite3_value* v = nullptr;
        sqlite3_preupdate_old(db_, col, &v);
        // SQLite's value is valid only during the hook, so a copy is kept until discard() frees
        // it.
        c.old.push_back(v != nullptr ? sqlite3_value_dup(v) : nullptr);
    }
}

namespace {

// Rows changed in each index since its last merge, over all connections.
struct Churn {
    std::mutex mu;
    std::unordered_map<std::string, uint64_t> rows;
};
Churn& churn() {
    static Churn c;
    return c;
}

}  // namespace

std::vector<std::string> FullTextSync::takeChurned(uint64_t atLeast) {
    Churn& c = churn();
    std::vector<std::string> out;
    std::lock_guard g(c.mu);
    for (auto it = c.rows.begin(); it != c.rows.end();) {
        if (it->second >= atLeast) {
            out.push_back(it->first);
            // erase() returns the next entry, so only the other branch advances.
            it = c.rows.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

bool FullTextSync::flush() {
    flushing_ = true;
    bool ok = true;
    const Index* counting = nullptr;
    uint64_t rows = 0;
    auto count = [&] {
        if (counting == nullptr || rows == 0) return;
        Churn& c = churn();
        std::lock_guard g(c.mu);
        c.rows[counting->fts] += rows;
    };
    for (auto& [key, c] : changes_) {
        if (!ok) break;
        if (c.indexed) ok = run(c.index->deleteSql, key.second, &c.old);
        // For a row deleted since, the SELECT finds nothing and the statement still succeeds.
        if (ok) ok = run(c.index->insertSql, key.second, nullptr);
        // The changes are in index order: each index's count is added once.
        if (c.index != counting) {
            // On the first change counting is null, so this adds nothing; later it adds the
            // finished index's total under one lock.
            count();
            counting = c.index;
            rows = 0;
        }
        ++rows;
    }
    if (ok) count();
    flushing_ = false;
    discard();
    return ok;
}

void FullTextSync::discard() {
    for (auto& [key, c] : changes_)
        for (sqlite3_value* v : c.old) sqlite3_value_free(v);
    changes_.clear();
}

}  // namespace quirnd
