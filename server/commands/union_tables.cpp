// Union tables: one read-only table over tables of the same structure. It is a view that
// reads its members one after the other (UNION ALL), and "<union>$fts", a table of each
// connection's own that searches each member's full-text index with the query given to MATCH
// and gives the member records that match, with their rank. Its definition (the members' own,
// under its name) is in quirn_tables like a table's, so it is described, listed and opened as
// one; quirn_unions names its members.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "core/service.h"
#include "proto/codepage.h"
#include "proto/results.h"
#include "sql/rights.h"
#include "wire/table_record.h"

namespace quirnd {

using namespace quirn;

namespace {

// As many members as a compound SELECT may have (SQLite's limit, which the server keeps).
constexpr size_t kMaxMembers = 50;

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::vector<std::string> splitNames(const std::string& list) {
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

std::string utf8Of(const std::u16string& wide, size_t from, size_t units) {
    if (units == 0) return {};
    const int len = static_cast<int>(units);
    const char16_t* p = wide.data() + from;
    const int n = quirn::codepage::wideToNarrow(quirn::codepage::kCodePageUtf8, p, len, nullptr, 0);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    const int w =
        quirn::codepage::wideToNarrow(quirn::codepage::kCodePageUtf8, p, len, out.data(), n);
    out.resize(w > 0 ? static_cast<size_t>(w) : 0);
    return out;
}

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
    t->members = splitNames(unquoted(argv[3]));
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

// The texts of a union block: three counts (of UTF-16 units, not bytes) for the first, fourth
// and second texts, the texts in ANSI in that order, then the third text with its zero. The
// ANSI bytes are read back as UTF-16 and cut where the counts say.
bool unionTexts(Reader b, std::string& name, std::string& database, std::string& members) {
    uint32_t a, d, n;
    if (!b.u32(0, a) || !b.u32(4, d) || !b.u32(8, n)) return false;
    const size_t bytes = b.size() - 12;
    const uint64_t units = uint64_t{a} + d + n;
    // Each unit takes at least one byte in any code page the server speaks.
    if (units > bytes || bytes > INT32_MAX) return false;
    std::u16string wide;
    if (bytes > 0) {
        const auto* p = reinterpret_cast<const char*>(b.data() + 12);
        const int len = static_cast<int>(bytes);
        const int w =
            quirn::codepage::narrowToWide(quirn::codepage::kCodePageAnsi, p, len, nullptr, 0);
        if (w <= 0) return false;
        wide.resize(static_cast<size_t>(w));
        if (quirn::codepage::narrowToWide(quirn::codepage::kCodePageAnsi, p, len, wide.data(), w) !=
            w)
            return false;
    }
    if (units > wide.size()) return false;
    name = utf8Of(wide, 0, a);
    database = utf8Of(wide, a, d);
    members = utf8Of(wide, a + size_t{d}, n);
    // What follows is the third text, which the server does not use, with its zero.
    const std::u16string rest = wide.substr(static_cast<size_t>(units));
    return rest.empty() || rest.back() == u'\0';
}

}  // namespace

std::vector<std::string> Service::unionMembers(const std::string& name) {
    Stmt q = db().prepare("SELECT members FROM quirn_unions WHERE name = ?");
    q.bind(1, name);
    return q.row() ? splitNames(q.text(0)) : std::vector<std::string>{};
}

std::string Service::unionHolding(const std::string& table) {
    Stmt q = db().prepare("SELECT name, members FROM quirn_unions ORDER BY name");
    while (q.row())
        for (const std::string& m : splitNames(q.text(1)))
            if (strcasecmp(m.c_str(), table.c_str()) == 0) return q.text(0);
    return {};
}

int32_t Service::unionGuard(Session& s, const TableDef& def, bool drop) {
    if (!unionMembers(def.name).empty()) {
        if (!drop) {
            s.lastError = def.name + " is a union table: its structure and name are made with it";
            return kAlterFailed;
        }
        Database::Transaction tx(db());
        SchemaTouch touched{this};
        const std::string dropView = "DROP VIEW " + quoteIdent(def.name);
        Stmt del = db().prepare("DELETE FROM quirn_unions WHERE name = ?");
        del.bind(1, def.name);
        Stmt delTable = db().prepare("DELETE FROM quirn_tables WHERE id = ?");
        delTable.bind(1, def.id);
        if (!tx.ok() || !db().exec(dropView.c_str()) || !del.run() || !delTable.run())
            return kDropFailed;
        del = Stmt();
        delTable = Stmt();
        if (!tx.commit()) return kDropFailed;
        return kOk;
    }
    const std::string holder = unionHolding(def.name);
    if (holder.empty()) return kNotUnion;
    s.lastError = "table " + def.name + " is a member of the union table " + holder +
                  "; drop the union table first";
    return drop ? kDropFailed : kAlterFailed;
}

Reply Service::createUnion(Session& s, const RequestMessage& req) {
    std::string name, database, list;
    if (!unionTexts(Reader(req.body), name, database, list)) return result(kBadArgument);
    if (!database.empty() && strcasecmp(database.c_str(), "main") != 0) {
        s.lastError = "no database " + database + ": the server keeps one database, main";
        return result(kBadArgument);
    }
    if (!isValidName(name, 255) || isSystemTable(name)) return result(kBadTableName);
    {
        Stmt e = db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE");
        e.bind(1, name);
        if (e.row()) return result(kTableExists);
    }
    const std::vector<std::string> names = splitNames(list);
    if (list.empty() || names.size() > kMaxMembers) {
        s.lastError = "a union table has 1 to " + std::to_string(kMaxMembers) + " members";
        return result(kBadArgument);
    }
    std::vector<TableDef> members;
    for (const std::string& m : names) {
        TableDef def;
        if (!loadTable(m, def)) {
            s.lastError = "no table " + m;
            return result(kNoTable);
        }
        for (const TableDef& other : members)
            if (other.id == def.id) {
                s.lastError = "table " + def.name + " is named twice";
                return result(kBadArgument);
            }
        if (!unionMembers(def.name).empty() || isRemoteTable(def.name.c_str())) {
            s.lastError = def.name + (isRemoteTable(def.name.c_str())
                                          ? " is a remote table, whose records are the far side's"
                                          : " is a union table itself");
            return result(kCreateFailed);
        }
        members.push_back(std::move(def));
    }
    // The members must agree field by field: name, type and declared length.
    const TableDef& first = members.front();
    for (const TableDef& m : members) {
        bool same = m.fields.size() == first.fields.size();
        for (size_t i = 0; same && i < m.fields.size(); ++i)
            same = strcasecmp(m.fields[i].name.c_str(), first.fields[i].name.c_str()) == 0 &&
                   m.fields[i].type == first.fields[i].type &&
                   m.fields[i].length == first.fields[i].length;
        if (!same) {
            s.lastError = "tables " + first.name + " and " + m.name +
                          " differ in structure; the members of a union table have the same "
                          "fields";
            return result(kCreateFailed);
        }
    }

    // The view of the records, and the one that searches the members' indexes.
    std::string columns, plain;
    bool indexed = false;
    for (const auto& f : first.fields)
        columns += (columns.empty() ? "" : ", ") + quoteIdent(f.name);
    {
        Stmt ix = db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? AND type = 'table'");
        ix.bind(1, ftsName(first.name));
        indexed = ix.row();
    }
    std::string memberList;
    for (const TableDef& m : members) {
        if (!plain.empty()) plain += " UNION ALL ";
        plain += "SELECT " + columns + " FROM " + quoteIdent(m.name);
        memberList += (memberList.empty() ? "" : ";") + m.name;
    }
    // The search is a virtual table of each connection's own (Database::refreshUnions makes it
    // with this statement): a view may not read a full-text table while the schema is
    // untrusted, and MATCH would not reach the members through one in every query.
    std::string searchTable;
    if (indexed) {
        searchTable = "CREATE VIRTUAL TABLE temp." + quoteIdent(ftsName(name)) + " USING " +
                      kUnionSearch + "(" + quoteText(memberList);
        for (const auto& f : first.fields) searchTable += ", " + quoteText(f.name);
        searchTable += ")";
    }

    Database::Transaction tx(db());
    if (!tx.ok()) return result(stopped(s, kCreateFailed));
    SchemaTouch touched{this};
    const std::string view = "CREATE VIEW " + quoteIdent(name) + " AS " + plain;
    if (!db().exec(view.c_str())) {
        s.lastError = "the union table cannot be made: " + db().lastError();
        return result(kCreateFailed);
    }
    // SQLite asks the authorizer about an update or delete of a view only when a trigger could
    // take it, so the view has triggers that would refuse it; the authorizer refuses it first
    // (as a write the account has no right to), and the triggers stop the server's own writes.
    for (const char* action : {"INSERT", "UPDATE", "DELETE"}) {
        const std::string trigger = "CREATE TRIGGER " + quoteIdent(name + "$" + action) +
                                    " INSTEAD OF " + action + " ON " + quoteIdent(name) +
                                    " BEGIN SELECT RAISE(ABORT, 'a union table is read-only'); END";
        if (!db().exec(trigger.c_str())) {
            s.lastError = "the union table cannot be made: " + db().lastError();
            return result(kCreateFailed);
        }
    }
    std::vector<uint8_t> structure = first.structure;
    table_record::setName(structure, name);
    Stmt ins = db().prepare("INSERT INTO quirn_tables(name, structure) VALUES(?, ?)");
    ins.bind(1, name).bindBlob(2, structure.data(), structure.size());
    Stmt un = db().prepare("INSERT INTO quirn_unions(name, members, search) VALUES(?, ?, ?)");
    un.bind(1, name).bind(2, memberList).bind(3, searchTable);
    if (!ins.run() || !un.run()) return result(kCreateFailed);
    ins = Stmt();
    un = Stmt();
    if (!tx.commit()) return result(stopped(s, kCreateFailed));
    return result(kOk);
}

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
        unions_[lowerAscii(name)] = splitNames(members);
        if (!sql.empty() && exec(sql.c_str())) searchTables_.push_back(ftsName(name));
    }
    unionsConnected_ = generation;
    principal_ = saved;
}

Reply Service::unionInfo(Session&, const RequestMessage& req) {
    const std::string name = ansiToUtf8(Reader(req.body).textFrom(0));
    Stmt q = db().prepare("SELECT members FROM quirn_unions WHERE name = ?");
    q.bind(1, name);
    if (!q.row()) return result(kNoTable);
    return textReply(q.text(0));
}

bool Service::openTables(std::string& error) {
    // Union tables: their members (names joined by ';') and the statement that makes their
    // search table.
    if (!accounts_.exec("CREATE TABLE IF NOT EXISTS quirn_unions(name TEXT PRIMARY KEY COLLATE "
                        "NOCASE, members TEXT NOT NULL, search TEXT NOT NULL DEFAULT '')")) {
        error = "cannot make the table of union tables: " + accounts_.lastError();
        return false;
    }
    return true;
}

}  // namespace quirnd
