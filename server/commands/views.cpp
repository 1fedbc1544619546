// Views: named SELECT statements, made from a client's SQL text under its own rights and read
// under the rights of whoever reads them (SQLite hands a view's table columns to the
// authorizer as reads of those tables).
#include <algorithm>
#include <cstring>

#include "commands/handlers.h"
#include "core/service.h"
#include "proto/results.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

namespace {

// The sub-command of 63 that replaces a view of the same name.
constexpr uint16_t kReplaceView = 1;

// A view's name as the request has it: the whole block up to its first zero.
std::string nameOf(const RequestMessage& req) {
    return ansiToUtf8(Reader(req.body).textFrom(0));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The view's id, or 0 when there is none of that name.
int64_t viewId(Database& d, const std::string& name, std::string* canonical = nullptr) {
    Stmt q = d.prepare("SELECT id, name FROM quirn_views WHERE name = ?");
    q.bind(1, name);
    if (!q.row()) return 0;
    if (canonical != nullptr) *canonical = q.text(1);
    return q.i64(0);
}

// One entry of a view description: the length of the entry, the room of the first text, then
// both texts in the ANSI code page with their zeros.
void putEntry(Writer& w, const std::string& first, const std::string& second) {
    const std::string a = utf8ToAnsi(first);
    const std::string b = utf8ToAnsi(second);
    w.u32(static_cast<uint32_t>(8 + a.size() + 1 + b.size() + 1));
    w.u32(static_cast<uint32_t>(a.size() + 1));
    w.raw(a);
    w.zeros(1);
    w.raw(b);
    w.zeros(1);
}

}  // namespace

namespace views {
Reply listViews(Request& rq) {
    Service& service = rq.service;
    Stmt q = service.db().prepare("SELECT name FROM quirn_views ORDER BY name");
    std::string list;
    while (q.row()) list += (list.empty() ? "" : ";") + q.text(0);
    return textReply(list);
}

Reply createView(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const uint16_t sub = req.sub();
    if (sub != 0 && sub != kReplaceView) return result(kBadArgument);
    // The name without its zero, two zero bytes, then the SQL text with its zero.
    const auto& body = req.body;
    const auto* z = body.empty()
                        ? nullptr
                        : static_cast<const uint8_t*>(std::memchr(body.data(), 0, body.size()));
    if (z == nullptr) return result(kBadArgument);
    const size_t at = static_cast<size_t>(z - body.data());
    if (at + 2 > body.size() || body[at + 1] != 0) return result(kBadArgument);
    const std::string name =
        ansiToUtf8(std::string(body.begin(), body.begin() + static_cast<ptrdiff_t>(at)));
    if (!isValidName(name, 255) || isSystemTable(name)) return result(kBadViewName);
    const std::vector<uint8_t> sqlBytes(body.begin() + static_cast<ptrdiff_t>(at + 2), body.end());
    const std::string raw = Reader(sqlBytes).textFrom(0);
    const std::string sql = sqlText(sqlBytes, 0);
    if (sql.empty()) return result(kBadArgument);

    // The text must be one query the creator may run: SQLite prepares it under the creator's
    // rights, and the view is made of exactly the statement it found.
    std::string select;
    {
        PrincipalScope guard(service.db(), s.role, s.rights);
        Stmt st;
        if (const int32_t refused = service.prepareClient(s, sql, guard.p, st); refused != kOk)
            return result(refused);
        if (!sqlite3_stmt_readonly(st.get()) || sqlite3_column_count(st.get()) == 0 ||
            sqlite3_stmt_isexplain(st.get()) != 0) {
            s.lastError = "not allowed: a view is made of one query (SELECT)";
            return result(kSqlUnsupported);
        }
        select = sqlite3_sql(st.get());
    }
    while (!select.empty() && (isBlank(select.back()) || select.back() == ';')) select.pop_back();

    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kCreateFailed));
    std::string old;
    const int64_t existing = viewId(service.db(), name, &old);
    if (existing != 0) {
        if (sub != kReplaceView) return result(kViewExists);
        const std::string drop = "DROP VIEW " + quoteIdent(old);
        Stmt del = service.db().prepare("DELETE FROM quirn_views WHERE id = ?");
        del.bind(1, existing);
        if (!service.db().exec(drop.c_str()) || !del.run()) return result(kCreateFailed);
    } else {
        Stmt e = service.db().prepare("SELECT 1 FROM sqlite_schema WHERE name = ? COLLATE NOCASE");
        e.bind(1, name);
        if (e.row()) return result(kTableExists);
    }
    {
        const std::string create = "CREATE VIEW " + quoteIdent(name) + " AS " + select;
        const char* tail = nullptr;
        int rc = SQLITE_OK;
        Stmt c = service.db().prepare(create, &tail, &rc);
        // Nothing may follow the query: the text prepared above was one statement.
        const char* end = create.c_str() + create.size();
        while (tail != nullptr && tail < end && isBlank(*tail)) ++tail;
        if (!c || (tail != nullptr && tail != end)) {
            s.lastError = "the view could not be made: " + service.db().lastError();
            return result(kCreateFailed);
        }
        if (!c.run()) {
            s.lastError = "the view could not be made: " + service.db().lastError();
            return result(kCreateFailed);
        }
    }
    {
        // The creator reads the new view under its rights, as anyone else will.
        PrincipalScope guard(service.db(), s.role, s.rights);
        Stmt check = service.db().prepare("SELECT * FROM " + quoteIdent(name));
        if (!check) {
            s.lastError = "not allowed: " + service.db().lastError();
            return result(guard.p.denied != 0 ? guard.p.denied : kCreateFailed);
        }
    }
    Stmt ins = service.db().prepare("INSERT INTO quirn_views(name, sql, creator) VALUES(?, ?, ?)");
    ins.bind(1, name).bindBlob(2, raw.data(), raw.size()).bind(3, s.user);
    if (!ins.run()) return result(kCreateFailed);
    ins = Stmt();
    if (!tx.commit()) return result(service.stopped(s, kCreateFailed));
    return result(kOk);
}
}  // namespace views

std::vector<std::pair<std::string, std::string>> Service::danglingViews(Database& d) {
    std::vector<std::pair<std::string, std::string>> views;
    {
        Stmt q = d.prepare("SELECT name, sql FROM sqlite_schema WHERE type = 'view'");
        while (q.row()) views.emplace_back(q.text(0), q.text(1));
    }
    std::erase_if(views, [&](const auto& v) {
        return static_cast<bool>(d.prepare("SELECT * FROM " + quoteIdent(v.first) + " LIMIT 0"));
    });
    return views;
}

namespace views {
Reply dropView(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string name = nameOf(req);
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kDropFailed));
    std::string canonical;
    const int64_t id = viewId(service.db(), name, &canonical);
    if (id == 0) return result(kNoView);
    // A view that another reads stays: the other would be left reading nothing, and every
    // later rename of a table would stumble on it. Views that could not be read before do not
    // count.
    const auto before = service.danglingViews(service.db());
    const std::string drop = "DROP VIEW " + quoteIdent(canonical);
    Stmt del = service.db().prepare("DELETE FROM quirn_views WHERE id = ?");
    del.bind(1, id);
    if (!service.db().exec(drop.c_str()) || !del.run()) return result(kDropFailed);
    del = Stmt();
    for (const auto& after : service.danglingViews(service.db())) {
        if (std::any_of(before.begin(), before.end(),
                        [&](const auto& b) { return b.first == after.first; }))
            continue;
        s.lastError = "view " + after.first;
        s.lastError += " reads view " + canonical + ": drop it first";
        return result(kDropFailed);
    }
    if (!tx.commit()) return result(service.stopped(s, kDropFailed));
    return result(kOk);
}

Reply viewIndex(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    const int64_t id = viewId(service.db(), nameOf(req));
    if (id == 0) return result(kNoView);
    return result(static_cast<int32_t>(std::min<int64_t>(id, INT32_MAX)));
}

Reply viewSql(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Stmt q = service.db().prepare("SELECT sql FROM quirn_views WHERE name = ?");
    q.bind(1, nameOf(req));
    if (!q.row()) return result(kNoView);
    // The text as it came: in the code page its creator sent it in.
    Reply r;
    r.data = q.blob(0);
    return r;
}

Reply describeViews(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t which;
    if (!b.i32(0, which) || which < 0) return result(kBadArgument);
    Writer w;
    w.u32(0);  // the length of the description, set below
    w.u32(0);  // the number of entries, set below
    uint32_t count = 0;
    if (which == 0) {
        // Every view: its name and its SQL text.
        Stmt q = service.db().prepare("SELECT name, sql FROM quirn_views ORDER BY name");
        while (q.row()) {
            const std::vector<uint8_t> text = q.blob(1);
            const std::string sql(text.begin(), text.end());
            putEntry(w, q.text(0), isValidUtf8(sql) ? sql : ansiToUtf8(sql));
            ++count;
        }
    } else {
        // The view of that index: each field's name and the table column it shows
        // ("table.field"; empty for a computed one).
        Stmt q = service.db().prepare("SELECT name FROM quirn_views WHERE id = ?");
        q.bind(1, which);
        if (!q.row()) return result(kNoView);
        const std::string name = q.text(0);
        q = Stmt();
        Stmt v = service.db().prepare("SELECT * FROM " + quoteIdent(name));
        if (!v) {
            s.lastError = "the view cannot be read: " + service.db().lastError();
            return result(kSqlError);
        }
        const int n = sqlite3_column_count(v.get());
        for (int c = 0; c < n; ++c) {
            const char* t = sqlite3_column_table_name(v.get(), c);
            const char* o = sqlite3_column_origin_name(v.get(), c);
            putEntry(w, sqlite3_column_name(v.get(), c),
                     t != nullptr && o != nullptr ? std::string(t) + "." + o : std::string());
            ++count;
        }
    }
    return listReply(std::move(w), count);
}
}  // namespace views

}  // namespace quirnd
