// The search of a union table: "<union>$fts", a virtual table of each connection's own that
// searches each member's full-text index with the query given to MATCH and gives the member
// records that match, with their rank. The connection keeps the union tables it knows, and
// makes their searches again whenever the server's schema changed.
#include "sql/union_search.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "sql/db.h"
#include "sql/rights.h"

namespace quirnd {

namespace {}  // namespace

std::vector<std::string> memberNames(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= list.size()) {
        size_t to = list.find(';', from);
        if (to == std::string::npos) to = list.size();
        out.push_back(list.substr(from, to - from));
        from = to + 1;
    }
    return out;
}

namespace {

// The module of the union searches.
constexpr const char* kUnionSearch = kUnionSearchModule;

// A module argument as it was written: a text literal, without its quotes.
std::string unquoted(const char* arg) {
    std::string a(arg);
    if (a.size() < 2 || a.front() != '\'' || a.back() != '\'') return a;
    std::string out;
    for (size_t i = 1; i + 1 < a.size(); ++i) {
        out += a[i];
        if (a[i] == '\'' && a[i + 1] == '\'') ++i;
    }
    return out;
}

// The search table of a union: arguments the members (joined by ';') and the fields. Its
// columns: a hidden one of the table's own name that MATCH takes the query with, the fields,
// and the hidden rank. With a query it runs the query on each member's index in turn; without
// one it reads the members' records (rank null).
struct UnionSearch {
    sqlite3_vtab base{};
    sqlite3* db = nullptr;
    std::vector<std::string> members;
    size_t fields = 0;
    std::vector<std::string> matchSql, allSql;  // per member
};

struct UnionCursor {
    sqlite3_vtab_cursor base{};
    sqlite3_stmt* st = nullptr;
    size_t member = 0;
    bool match = false, eof = true;
    std::string query;
    sqlite3_int64 row = 0;
};

int searchMake(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out,
               char** err) {
    if (argc < 5) {
        *err = sqlite3_mprintf("a union search names its members and fields");
        return SQLITE_ERROR;
    }
    auto t = std::make_unique<UnionSearch>();
    t->db = db;
    t->members = memberNames(unquoted(argv[3]));
    std::string declare = "CREATE TABLE x(" + quoteIdent(argv[2]) + " HIDDEN", fields;
    for (int i = 4; i < argc; ++i) {
        const std::string f = quoteIdent(unquoted(argv[i]));
        declare += ", " + f;
        fields += (fields.empty() ? "r." : ", r.") + f;
    }
    declare += ", rank HIDDEN)";
    t->fields = static_cast<size_t>(argc - 4);
    for (const std::string& m : t->members) {
        const std::string table = "main." + quoteIdent(m), fts = quoteIdent(ftsName(m));
        std::string match = "SELECT ";
        match += fields;
        match += ", i.rank FROM main.";
        match += fts;
        match += " i JOIN ";
        match += table;
        match += " r ON r.rowid = i.rowid WHERE i.";
        match += fts;
        match += " MATCH ?1";
        t->matchSql.push_back(std::move(match));
        std::string all = "SELECT ";
        all += fields;
        all += ", NULL FROM ";
        all += table;
        all += " r";
        t->allSql.push_back(std::move(all));
    }
    if (sqlite3_declare_vtab(db, declare.c_str()) != SQLITE_OK) {
        *err = sqlite3_mprintf("%s", sqlite3_errmsg(db));
        return SQLITE_ERROR;
    }
    *out = &t.release()->base;
    return SQLITE_OK;
}

int searchCreate(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
                 char** err) {
    return searchMake(db, aux, argc, argv, out, err);
}

int searchConnect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
                  char** err) {
    return searchMake(db, aux, argc, argv, out, err);
}

int searchBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
    info->idxNum = 0;
    info->estimatedCost = 1e9;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        if (c.usable && c.iColumn == 0 && c.op == SQLITE_INDEX_CONSTRAINT_MATCH) {
            info->aConstraintUsage[i].argvIndex = 1;
            info->aConstraintUsage[i].omit = 1;
            info->idxNum = 1;
            info->estimatedCost = 100;
            break;
        }
    }
    return SQLITE_OK;
}

int searchDisconnect(sqlite3_vtab* v) {
    delete reinterpret_cast<UnionSearch*>(v);
    return SQLITE_OK;
}

int searchOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    *out = &(new UnionCursor)->base;
    return SQLITE_OK;
}

int searchClose(sqlite3_vtab_cursor* c) {
    auto* u = reinterpret_cast<UnionCursor*>(c);
    sqlite3_finalize(u->st);
    delete u;
    return SQLITE_OK;
}

// Steps to the next record, going on to the next member at the end of one.
int searchStep(UnionCursor* u) {
    auto* t = reinterpret_cast<UnionSearch*>(u->base.pVtab);
    for (;;) {
        if (u->st == nullptr) {
            if (u->member >= t->members.size()) {
                u->eof = true;
                return SQLITE_OK;
            }
            const std::string& sql = u->match ? t->matchSql[u->member] : t->allSql[u->member];
            if (sqlite3_prepare_v2(t->db, sql.c_str(), -1, &u->st, nullptr) != SQLITE_OK) {
                sqlite3_free(t->base.zErrMsg);
                t->base.zErrMsg = sqlite3_mprintf("%s", sqlite3_errmsg(t->db));
                return SQLITE_ERROR;
            }
            if (u->match)
                sqlite3_bind_text(u->st, 1, u->query.data(), static_cast<int>(u->query.size()),
                                  SQLITE_TRANSIENT);
        }
        const int rc = sqlite3_step(u->st);
        if (rc == SQLITE_ROW) {
            ++u->row;
            u->eof = false;
            return SQLITE_OK;
        }
        if (rc != SQLITE_DONE) {
            sqlite3_free(t->base.zErrMsg);
            t->base.zErrMsg = sqlite3_mprintf("%s", sqlite3_errmsg(t->db));
            return rc;
        }
        sqlite3_finalize(u->st);
        u->st = nullptr;
        ++u->member;
    }
}

int searchFilter(sqlite3_vtab_cursor* c, int idxNum, const char*, int argc, sqlite3_value** argv) {
    auto* u = reinterpret_cast<UnionCursor*>(c);
    sqlite3_finalize(u->st);
    u->st = nullptr;
    u->member = 0;
    u->row = 0;
    u->match = idxNum == 1 && argc == 1;
    if (u->match) {
        const auto* q = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        u->query.assign(q ? q : "", static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    }
    return searchStep(u);
}

int searchNext(sqlite3_vtab_cursor* c) {
    return searchStep(reinterpret_cast<UnionCursor*>(c));
}

int searchEof(sqlite3_vtab_cursor* c) {
    return reinterpret_cast<UnionCursor*>(c)->eof ? 1 : 0;
}

int searchColumn(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int column) {
    auto* u = reinterpret_cast<UnionCursor*>(c);
    // Column 0 only carries the query in; the fields and the rank follow.
    if (column > 0 && u->st != nullptr)
        sqlite3_result_value(ctx, sqlite3_column_value(u->st, column - 1));
    return SQLITE_OK;
}

int searchRowid(sqlite3_vtab_cursor* c, sqlite3_int64* rowid) {
    *rowid = reinterpret_cast<UnionCursor*>(c)->row;
    return SQLITE_OK;
}

sqlite3_module searchModule() {
    sqlite3_module m{};
    m.xCreate = searchCreate;  // not the same as xConnect: no table without arguments
    m.xConnect = searchConnect;
    m.xBestIndex = searchBestIndex;
    m.xDisconnect = searchDisconnect;
    m.xDestroy = searchDisconnect;
    m.xOpen = searchOpen;
    m.xClose = searchClose;
    m.xFilter = searchFilter;
    m.xNext = searchNext;
    m.xEof = searchEof;
    m.xColumn = searchColumn;
    m.xRowid = searchRowid;
    return m;
}
const sqlite3_module kSearchModule = searchModule();

}  // namespace

bool Database::isUnion(std::string_view table) const {
    if (unions_.empty()) return false;
    return unions_.count(lowerAscii(std::string(table))) != 0;
}

bool Database::unionSearchAllowed(const Principal& p, const char* table, const char* column) const {
    if (p.rights == nullptr || unions_.empty() || table == nullptr) return true;
    const std::string name = lowerAscii(table);
    if (name.size() <= kFullTextSuffix.size() || !name.ends_with(kFullTextSuffix)) return true;
    const auto it = unions_.find(name.substr(0, name.size() - kFullTextSuffix.size()));
    if (it == unions_.end()) return true;
    for (const std::string& m : it->second)
        if (!p.rights->mayRead(ftsName(m), column)) return false;
    return true;
}

void Database::refreshUnions() {
    // Views made inside a transaction would go with its rollback.
    if (ftsGeneration_ == nullptr || !sqlite3_get_autocommit(db_)) return;
    const uint64_t generation = ftsGeneration_->load();
    if (generation == unionsConnected_) return;
    Principal* saved = principal_;
    principal_ = nullptr;
    for (const std::string& v : searchTables_) {
        const std::string drop = "DROP TABLE IF EXISTS temp." + quoteIdent(v);
        exec(drop.c_str());
    }
    sqlite3_create_module_v2(db_, kUnionSearch, &kSearchModule, nullptr, nullptr);
    searchTables_.clear();
    unions_.clear();
    std::vector<std::tuple<std::string, std::string, std::string>> views;
    {
        Stmt q = prepare("SELECT name, members, search FROM quirn_unions");
        while (q && q.row()) views.emplace_back(q.text(0), q.text(1), q.text(2));
    }
    for (auto& [name, members, sql] : views) {
        unions_[lowerAscii(name)] = memberNames(members);
        if (!sql.empty() && exec(sql.c_str())) searchTables_.push_back(ftsName(name));
    }
    unionsConnected_ = generation;
    principal_ = saved;
}

}  // namespace quirnd
