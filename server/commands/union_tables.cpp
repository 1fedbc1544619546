// Union tables: one read-only table over tables of the same structure. It is a view that
// reads its members one after the other (UNION ALL), and "<union>$fts", the search over each
// member's full-text index (sql/union_search.cpp). Its definition (the members' own,
// under its name) is in quirn_tables like a table's, so it is described, listed and opened as
// one; quirn_unions names its members.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "commands/handlers.h"
#include "core/service.h"
#include "proto/codepage.h"
#include "proto/results.h"
#include "sql/rights.h"
#include "sql/union_search.h"
#include "wire/table_record.h"

namespace quirnd {

using namespace quirn;

namespace {

// As many members as a compound SELECT may have (SQLite's limit, which the server keeps).
constexpr size_t kMaxMembers = 50;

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
    return q.row() ? memberNames(q.text(0)) : std::vector<std::string>{};
}

std::string Service::unionHolding(const std::string& table) {
    Stmt q = db().prepare("SELECT name, members FROM quirn_unions ORDER BY name");
    while (q.row())
        for (const std::string& m : memberNames(q.text(1)))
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

namespace tables {
Reply createUnion(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    std::string name, database, list;
    if (!unionTexts(Reader(req.body), name, database, list)) return result(kBadArgument);
    if (!database.empty() && strcasecmp(database.c_str(), "main") != 0) {
        s.lastError = "no database " + database + ": the server keeps one database, main";
        return result(kBadArgument);
    }
    if (!isValidName(name, 255) || isSystemTable(name)) return result(kBadTableName);
    {
        Stmt e = service.db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE");
        e.bind(1, name);
        if (e.row()) return result(kTableExists);
    }
    const std::vector<std::string> names = memberNames(list);
    if (list.empty() || names.size() > kMaxMembers) {
        s.lastError = "a union table has 1 to " + std::to_string(kMaxMembers) + " members";
        return result(kBadArgument);
    }
    std::vector<TableDef> members;
    for (const std::string& m : names) {
        TableDef def;
        if (!service.loadTable(m, def)) {
            s.lastError = "no table " + m;
            return result(kNoTable);
        }
        for (const TableDef& other : members)
            if (other.id == def.id) {
                s.lastError = "table " + def.name + " is named twice";
                return result(kBadArgument);
            }
        if (!service.unionMembers(def.name).empty() || service.isRemoteTable(def.name.c_str())) {
            s.lastError = def.name + (service.isRemoteTable(def.name.c_str())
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
        Stmt ix =
            service.db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? AND type = 'table'");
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
                      kUnionSearchModule + "(" + quoteText(memberList);
        for (const auto& f : first.fields) searchTable += ", " + quoteText(f.name);
        searchTable += ")";
    }

    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kCreateFailed));
    Service::SchemaTouch touched{&service};
    const std::string view = "CREATE VIEW " + quoteIdent(name) + " AS " + plain;
    if (!service.db().exec(view.c_str())) {
        s.lastError = "the union table cannot be made: " + service.db().lastError();
        return result(kCreateFailed);
    }
    // SQLite asks the authorizer about an update or delete of a view only when a trigger could
    // take it, so the view has triggers that would refuse it; the authorizer refuses it first
    // (as a write the account has no right to), and the triggers stop the server's own writes.
    for (const char* action : {"INSERT", "UPDATE", "DELETE"}) {
        const std::string trigger = "CREATE TRIGGER " + quoteIdent(name + "$" + action) +
                                    " INSTEAD OF " + action + " ON " + quoteIdent(name) +
                                    " BEGIN SELECT RAISE(ABORT, 'a union table is read-only'); END";
        if (!service.db().exec(trigger.c_str())) {
            s.lastError = "the union table cannot be made: " + service.db().lastError();
            return result(kCreateFailed);
        }
    }
    std::vector<uint8_t> structure = first.structure;
    table_record::setName(structure, name);
    Stmt ins = service.db().prepare("INSERT INTO quirn_tables(name, structure) VALUES(?, ?)");
    ins.bind(1, name).bindBlob(2, structure.data(), structure.size());
    Stmt un =
        service.db().prepare("INSERT INTO quirn_unions(name, members, search) VALUES(?, ?, ?)");
    un.bind(1, name).bind(2, memberList).bind(3, searchTable);
    if (!ins.run() || !un.run()) return result(kCreateFailed);
    ins = Stmt();
    un = Stmt();
    if (!tx.commit()) return result(service.stopped(s, kCreateFailed));
    return result(kOk);
}
}  // namespace tables

namespace tables {
Reply unionInfo(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    const std::string name = ansiToUtf8(Reader(req.body).textFrom(0));
    Stmt q = service.db().prepare("SELECT members FROM quirn_unions WHERE name = ?");
    q.bind(1, name);
    if (!q.row()) return result(kNoTable);
    return textReply(q.text(0));
}
}  // namespace tables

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
