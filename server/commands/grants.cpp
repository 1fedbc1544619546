// The sub-commands of 17 that set and read grants, address rules and the validation of rights.
#include "sql/rights.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/peer.h"
#include "base/server_log.h"
#include "commands/command_checks.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/commands.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;
namespace cmd = quirn::proto::cmd;

namespace {

// An account or group named by a request: value1 says which, then its name.
struct Grantee {
    int kind = kGranteeAccount;
    std::string name;
};

// The grantee of a record that starts at `at`: its kind and name members (an AccountRef's, or
// those of a record that carries one).
template <class Record = proto::AccountRefWire>
bool decodeGrantee(Reader b, size_t at, Grantee& g) {
    uint32_t kind;
    if (!proto::readU32(b, at, Record::kind, kind) || !proto::readText(b, at, Record::name, g.name))
        return false;
    g.kind = static_cast<int>(kind);
    g.name = ansiToUtf8(g.name);
    return true;
}

// A RightItem: the grantee, then what the grant is about.
struct Item {
    Grantee who;
    std::string object;
};
constexpr size_t kItemBytes = proto::RightItemWire::layout.size;

// The grantee and object of a right item, or of the fixed part of a bulk grant entry.
template <class Record = proto::RightItemWire>
bool decodeItem(Reader b, size_t at, Item& item) {
    if (!decodeGrantee<Record>(b, at, item.who) ||
        !proto::readText(b, at, Record::object, item.object))
        return false;
    item.object = ansiToUtf8(item.object);
    return true;
}

// Whether a text with its terminating zero starts at `at`. A grant whose text is missing is
// malformed, not an empty text (which takes the grant back): it fails before anything changes.
bool hasText(Reader b, size_t at) {
    return at < b.size() && std::memchr(b.data() + at, 0, b.size() - at) != nullptr;
}

// The database of a grant: its name, or an empty text.
bool isDatabase(const std::string& object) {
    return object.empty() || strcasecmp(object.c_str(), "main") == 0;
}

// Splits a list on ';', ',' and blanks.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A rights value: a decimal number of the four bits; an empty text takes the grant back (-1).
bool parseMask(const std::string& text, int& mask) {
    const std::vector<std::string> words = splitList(text);
    if (words.empty()) {
        mask = -1;
        return true;
    }
    if (words.size() != 1 || words[0].size() > 2) return false;
    int v = 0;
    for (char c : words[0]) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > kRightsAll) return false;
    mask = v;
    return true;
}

// One rule of client addresses: an IPv4 address with the number of leading bits that count.
struct AddressRule {
    uint32_t net = 0;
    int bits = 0;
};

// "*", "a.b.c.d" or "a.b.c.d/n".
bool parseAddress(const std::string& word, AddressRule& rule) {
    if (word == "*") {
        rule = AddressRule{};
        return true;
    }
    std::string addr = word;
    rule.bits = 32;
    if (const size_t slash = word.find('/'); slash != std::string::npos) {
        addr = word.substr(0, slash);
        const std::string n = word.substr(slash + 1);
        if (n.empty() || n.size() > 2) return false;
        int v = 0;
        for (char c : n) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > 32) return false;
        rule.bits = v;
    }
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
    rule.net = ntohl(a.s_addr);
    return true;
}

bool matches(const AddressRule& rule, uint32_t address) {
    if (rule.bits == 0) return true;
    const uint32_t mask = rule.bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> rule.bits);
    return (address & mask) == (rule.net & mask);
}

bool granteeExists(Database& d, const Grantee& g) {
    Stmt q = d.prepare(g.kind == kGranteeAccount ? "SELECT 1 FROM quirn_users WHERE name = ?"
                                                 : "SELECT 1 FROM quirn_groups WHERE name = ?");
    q.bind(1, g.name);
    return q.row();
}

// kOk when the grantee may be named: value1 is 0 (an account) or 1 (a group) that exists.
int32_t checkGrantee(Database& d, const Grantee& g) {
    if (g.kind != kGranteeAccount && g.kind != kGranteeGroup) return kBadArgument;
    if (!isValidName(g.name, 63)) return kBadName;
    return granteeExists(d, g) ? kOk : kNotFound;
}

// The fields of a table in order, and its name as the catalog has it; false when there is no
// such client table.
bool tableFields(Database& d, const std::string& table, std::string& canonical,
                 std::vector<std::string>& fields) {
    Stmt q = d.prepare("SELECT name FROM quirn_tables WHERE name = ?");
    q.bind(1, table);
    if (!q.row()) return false;
    canonical = q.text(0);
    q = Stmt();
    Stmt cols = d.prepare("SELECT name FROM pragma_table_info(?)");
    cols.bind(1, canonical);
    fields.clear();
    while (cols.row()) fields.push_back(cols.text(0));
    return true;
}

// What a grant is about, checked: the database (object empty) or a client table (its name as
// the catalog has it). The server's own tables take no grants.
int32_t checkObject(Database& d, const std::string& object, std::string& canonical,
                    std::vector<std::string>* fields = nullptr) {
    if (isDatabase(object)) {
        canonical.clear();
        return kOk;
    }
    if (isSystemTable(object) || object.find('$') != std::string::npos) return kGrantOnSystemTable;
    std::vector<std::string> f;
    if (!tableFields(d, object, canonical, f)) return kNoTable;
    if (fields != nullptr) *fields = std::move(f);
    return kOk;
}

// A field list checked against the table: the names as the table has them, joined by ';'; "*"
// for every field; empty to take the field grant back.
int32_t checkFields(const std::string& text, const std::vector<std::string>& fields,
                    std::string& stored) {
    stored.clear();
    const std::vector<std::string> words = splitList(text);
    if (words.size() == 1 && words[0] == "*") {
        stored = "*";
        return kOk;
    }
    std::set<std::string> seen;
    for (const auto& w : words) {
        const auto it = std::find_if(fields.begin(), fields.end(), [&](const std::string& f) {
            return strcasecmp(f.c_str(), w.c_str()) == 0;
        });
        if (it == fields.end()) return kBadFieldName;
        if (!seen.insert(lowerAscii(*it)).second) continue;
        stored += (stored.empty() ? "" : ";") + *it;
    }
    return kOk;
}

// Stores (or, for an empty value, deletes) one grant.
bool storeRight(Database& d, const Grantee& g, const std::string& object, int mask) {
    Stmt q = mask < 0 ? d.prepare(
                            "DELETE FROM quirn_rights WHERE kind = ? AND who = ? AND "
                            "object = ?")
                      : d.prepare(
                            "INSERT OR REPLACE INTO quirn_rights(kind, who, object, mask) "
                            "VALUES(?, ?, ?, ?)");
    q.bind(1, g.kind).bind(2, g.name).bind(3, object);
    if (mask >= 0) q.bind(4, mask);
    return q.run();
}

bool storeFields(Database& d, const Grantee& g, const std::string& table,
                 const std::string& fields) {
    Stmt q = fields.empty() ? d.prepare(
                                  "DELETE FROM quirn_field_rights WHERE kind = ? AND who = "
                                  "? AND tbl = ?")
                            : d.prepare(
                                  "INSERT OR REPLACE INTO quirn_field_rights(kind, who, "
                                  "tbl, fields) VALUES(?, ?, ?, ?)");
    q.bind(1, g.kind).bind(2, g.name).bind(3, table);
    if (!fields.empty()) q.bind(4, fields);
    return q.run();
}

// One grant of a request, decoded and not yet checked.
struct Grant {
    Item item;
    std::string value;  // the rights value or the field list, as text
};

}  // namespace

Rights Service::loadRights(Database& d, int kind, const std::string& name, int role) {
    Rights r;
    r.role = role;
    if (kind == kGranteeAccount && isAdmin(role)) {
        r.unbound = true;
        return r;
    }
    // The grantee's own grants decide; where it has none, those of its groups together.
    const char* who =
        kind == kGranteeAccount
            ? "(kind = 0 AND who = ?1) OR (kind = 1 AND who IN (SELECT grp FROM quirn_members "
              "WHERE user = ?1))"
            : "kind = 1 AND who = ?1";
    struct Acc {
        bool own = false, group = false;
        int ownMask = 0, groupMask = 0;
    };
    std::map<std::string, Acc> masks;  // "" is the database
    // A read that fails leaves the snapshot incomplete, which its users take as no right.
    auto done = [&](Stmt& q, int rc) {
        if (!q || rc != SQLITE_DONE) r.complete = false;
    };
    {
        Stmt q = d.prepare(std::string("SELECT kind, object, mask FROM quirn_rights WHERE ") + who);
        q.bind(1, name);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            Acc& a = masks[lowerAscii(q.text(1))];
            const int m = static_cast<int>(q.i64(2)) & kRightsAll;
            if (q.i64(0) == kind) {
                a.own = true;
                a.ownMask = m;
            } else {
                a.group = true;
                a.groupMask |= m;
            }
        }
        done(q, rc);
    }
    for (const auto& [object, a] : masks) {
        const int m = a.own ? a.ownMask : a.groupMask;
        if (object.empty())
            r.database = m;
        else
            r.tables[object] = m;
    }
    struct FieldAcc {
        bool own = false, group = false, groupAll = false;
        std::set<std::string> ownFields, groupFields;
        bool ownAll = false;
    };
    std::map<std::string, FieldAcc> fields;
    {
        Stmt q =
            d.prepare(std::string("SELECT kind, tbl, fields FROM quirn_field_rights WHERE ") + who);
        q.bind(1, name);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            FieldAcc& a = fields[lowerAscii(q.text(1))];
            const std::string list = q.text(2);
            const bool own = q.i64(0) == kind;
            (own ? a.own : a.group) = true;
            if (list == "*") {
                (own ? a.ownAll : a.groupAll) = true;
                continue;
            }
            for (const auto& f : splitList(list))
                (own ? a.ownFields : a.groupFields).insert(lowerAscii(f));
        }
        done(q, rc);
    }
    for (auto& [table, a] : fields) {
        if (a.own ? a.ownAll : a.groupAll) continue;
        r.fields[table] = a.own ? std::move(a.ownFields) : std::move(a.groupFields);
    }
    // A reader changes no records, whatever its grants say.
    if (kind == kGranteeAccount && !mayWrite(role)) {
        r.database &= kRightRead;
        for (auto& [t, m] : r.tables) m &= kRightRead;
    }
    return r;
}

void Service::refreshRights(Session& s) {
    const uint64_t generation = rightsGeneration_.load();
    const uint64_t schema = ftsGeneration_.load();
    const int role = s.role;
    if (s.ended) return;  // a logout runs no statement
    if (s.rights && s.rights->generation == generation && s.rights->schema == schema &&
        s.rights->role == role)
        return;
    auto fresh = std::make_shared<Rights>(loadRights(db(), kGranteeAccount, s.user, role));
    fresh->generation = generation;
    fresh->schema = schema;
    if (!fresh->complete) {
        // Grants that could not be read allow nothing, and are read again by the next request.
        *fresh = Rights{};
        fresh->database = 0;
        fresh->complete = false;
        fresh->role = role;
    }
    const bool first = s.rights == nullptr;
    s.rights = std::move(fresh);
    if (first) return;
    // A record set reads its records when asked, so one made under grants since taken back
    // could go on reading what they no longer allow: each set's statement is prepared anew
    // under the grants in force, and a set it is refused is closed.
    std::vector<int32_t> refused;
    for (const auto& [id, set] : s.sets) {
        if (set->sql.empty()) continue;
        PrincipalScope guard(db(), role, s.rights);
        Stmt st = db().prepare(set->sql);
        if (!st && guard.p.denied != 0) refused.push_back(id);
    }
    for (int32_t id : refused) s.drop(id);
    if (!refused.empty())
        s.lastError = std::to_string(refused.size()) +
                      " record set(s) closed: the account's rights no longer allow them";
}

int32_t Service::checkAddress(Database& d, const std::string& user, int clientFd) {
    // The account's own rule decides; without one, any rule of its groups lets it in.
    std::vector<std::string> rules;
    bool own = false;
    {
        Stmt q = d.prepare(
            "SELECT kind, rule FROM quirn_addresses WHERE (kind = 0 AND who = ?1) OR (kind = 1 "
            "AND who IN (SELECT grp FROM quirn_members WHERE user = ?1)) ORDER BY kind");
        q.bind(1, user);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            if (q.i64(0) == kGranteeAccount) {
                own = true;
                rules.assign(1, q.text(1));
            } else if (!own) {
                rules.push_back(q.text(1));
            }
        }
        if (!q || rc != SQLITE_DONE) return kServerBusy;  // the rules could not be read
    }
    if (rules.empty()) return kOk;
    uint32_t address = 0;
    if (!peerIPv4(clientFd, address)) return kAddressRefused;
    for (const auto& rule : rules)
        for (const auto& word : splitList(rule)) {
            AddressRule r;
            if (parseAddress(word, r) && matches(r, address)) return kOk;
        }
    return kAddressRefused;
}

namespace {
// Grants are read by administrators for anyone, by other accounts for themselves only.
bool mayAsk(const Session& s, const Grantee& g) {
    return isAdmin(s.role) || (g.kind == kGranteeAccount && g.name == s.user);
}

// The role of an account (for its effective rights); a group has none.
int roleOf(Database& d, const Grantee& g) {
    if (g.kind != kGranteeAccount) return kRoleUser;
    Stmt q = d.prepare("SELECT role FROM quirn_users WHERE name = ?");
    q.bind(1, g.name);
    return q.row() ? static_cast<int>(q.i64(0)) : kRoleUser;
}
}  // namespace

namespace grants {
Reply grantAddress(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    Grantee g;
    if (!decodeGrantee(b, 0, g) || !hasText(b, proto::AccountRefWire::layout.size)) {
        s.lastError = "the request is an AccountRef and the rule with its terminating zero";
        return result(kBadArgument);
    }
    const std::string text = ansiToUtf8(proto::textAfter(b, 0, proto::AccountRefWire::layout));
    std::string stored;
    for (const auto& word : splitList(text)) {
        AddressRule r;
        if (!parseAddress(word, r)) {
            s.lastError = "not a client address rule: " + word + " (a.b.c.d, a.b.c.d/n or *)";
            return result(kBadArgument);
        }
        stored += (stored.empty() ? "" : ";") + word;
    }
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kGrantFailed));
    if (const int32_t bad = checkGrantee(service.db(), g); bad != kOk) return result(bad);
    Stmt q = stored.empty()
                 ? service.db().prepare("DELETE FROM quirn_addresses WHERE kind = ? AND who = ?")
                 : service.db().prepare(
                       "INSERT OR REPLACE INTO quirn_addresses(kind, who, rule) VALUES(?, ?, ?)");
    q.bind(1, g.kind).bind(2, g.name);
    if (!stored.empty()) q.bind(3, stored);
    if (!q.run()) return result(kGrantFailed);
    q = Stmt();
    if (!tx.commit()) return result(service.stopped(s, kGrantFailed));
    return result(kOk);
}

Reply getAddress(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Grantee g;
    if (!decodeGrantee(Reader(req.body), 0, g)) return result(kBadArgument);
    if (!mayAsk(s, g)) return result(kNoRight);
    if (const int32_t bad = checkGrantee(service.db(), g); bad != kOk) return result(bad);
    Stmt q = service.db().prepare("SELECT rule FROM quirn_addresses WHERE kind = ? AND who = ?");
    q.bind(1, g.kind).bind(2, g.name);
    return textReply(q.row() ? q.text(0) : std::string());
}

Reply getDatabases(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Grantee g;
    if (!decodeGrantee(Reader(req.body), 0, g)) return result(kBadArgument);
    if (!mayAsk(s, g)) return result(kNoRight);
    if (const int32_t bad = checkGrantee(service.db(), g); bad != kOk) return result(bad);
    const Rights r = service.loadRights(service.db(), g.kind, g.name, roleOf(service.db(), g));
    bool any = r.unbound || r.database != 0;
    for (const auto& [t, m] : r.tables) any = any || m != 0;
    return textReply(any ? "main" : "");
}
}  // namespace grants

namespace {
// Checks one grant and stores it; kOk or the code that refuses it.
int32_t applyGrant(Database& d, const Grant& g, bool fieldGrant, std::string& why) {
    if (const int32_t bad = checkGrantee(d, g.item.who); bad != kOk) {
        why = "no such account or group: " + g.item.who.name;
        return bad;
    }
    std::string object;
    std::vector<std::string> fields;
    if (fieldGrant) {
        if (isDatabase(g.item.object)) {
            why = "a field grant names a table";
            return kNoTable;
        }
    }
    if (const int32_t bad = checkObject(d, g.item.object, object, &fields); bad != kOk) {
        why = "no table to grant on: " + g.item.object;
        return bad;
    }
    if (fieldGrant) {
        std::string stored;
        if (const int32_t bad = checkFields(g.value, fields, stored); bad != kOk) {
            why = "no such field in " + object + ": " + g.value;
            return bad;
        }
        return storeFields(d, g.item.who, object, stored) ? kOk : kGrantFailed;
    }
    int mask = 0;
    if (!parseMask(g.value, mask)) {
        why = "a rights value is a number from 0 to 15: " + g.value;
        return kBadArgument;
    }
    return storeRight(d, g.item.who, object, mask) ? kOk : kGrantFailed;
}
}  // namespace

// Whether the request ran past its bounds: a long list of short statements never reaches the
// progress handler that stops a long one.
static bool overdue(Database& d) {
    return d.run() != nullptr && d.run()->expired();
}

// Applies every grant of a request in one transaction: all of them, or none.
static int32_t applyAll(Service& service, Database& d, Session& s, const std::vector<Grant>& grants,
                        bool fieldGrant) {
    Database::Transaction tx(d);
    if (!tx.ok()) return kGrantFailed;
    for (size_t i = 0; i < grants.size(); ++i) {
        if (overdue(d)) return kSqlError;
        std::string why;
        const int32_t r = applyGrant(d, grants[i], fieldGrant, why);
        if (r != kOk) {
            s.lastError = "grant " + std::to_string(i + 1) + " refused, none applied: " + why;
            return r;
        }
    }
    if (!tx.commit()) return kGrantFailed;
    service.rightsChanged();
    return kOk;
}

namespace grants {
Reply grantItems(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t n;
    if (!b.i32(0, n) || n < 0 || static_cast<uint64_t>(n) > b.size() / kItemBytes ||
        !b.has(4, static_cast<size_t>(n) * kItemBytes))
        return result(kBadArgument);
    const size_t textAt = 4 + static_cast<size_t>(n) * kItemBytes;
    if (!hasText(b, textAt)) {
        s.lastError = "the items are followed by no value text with its terminating zero";
        return result(kBadArgument);
    }
    const std::string value = ansiToUtf8(b.textFrom(textAt));
    std::vector<Grant> grants(static_cast<size_t>(n));
    for (size_t i = 0; i < grants.size(); ++i) {
        if (!decodeItem(b, 4 + i * kItemBytes, grants[i].item)) return result(kBadArgument);
        grants[i].value = value;
    }
    const int32_t r =
        applyAll(service, service.db(), s, grants, req.sub() == cmd::kGrantDBField.sub);
    return result(r == kOk ? kOk : service.stopped(s, r));
}

Reply grantAll(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t n;
    if (!b.i32(0, n) || n < 0) return result(kBadArgument);
    // Each record: its length, a right item, text2 with its zero.
    using Entry = proto::RightGrantWire;
    constexpr size_t kFixed = Entry::layout.size;
    std::vector<Grant> grants;
    size_t at = 4;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t length;
        if (!proto::readU32(b, at, Entry::length, length) || length < kFixed + 1 ||
            !b.has(at, length))
            return result(kBadArgument);
        const Reader rec = b.sub(at, length);
        const std::string text2 = proto::textAfter(rec, 0, Entry::layout);
        if (text2.size() + 1 > length - kFixed) return result(kBadArgument);  // no zero
        Grant g;
        if (!decodeItem<Entry>(rec, 0, g.item)) return result(kBadArgument);
        g.value = ansiToUtf8(text2);
        grants.push_back(std::move(g));
        at += length;
    }
    const int32_t r =
        applyAll(service, service.db(), s, grants, req.sub() == cmd::kGrantAllDBField.sub);
    return result(r == kOk ? kOk : service.stopped(s, r));
}
}  // namespace grants

namespace {
// The fields an item may read of its table as text: "*" for every field, else the names in the
// table's order joined by ';'.
std::string fieldText(const Rights& r, const std::string& table,
                      const std::vector<std::string>& fields) {
    const std::set<std::string>* allowed = r.fieldsOf(table);
    if ((r.on(table) & kRightRead) == 0) return "";
    if (allowed == nullptr) return "*";
    std::string out;
    for (const auto& f : fields)
        if (allowed->count(lowerAscii(f)) != 0) out += (out.empty() ? "" : ";") + f;
    return out;
}
}  // namespace

// The rights value an item asks about: on its table, or on the database when it names none.
static int rightsValue(const Rights& r, const std::string& table) {
    return table.empty() ? (r.unbound ? kRightsAll : r.database) : r.on(table);
}

// The rights of an item: checks it and resolves its grantee's rights; kOk or the code. An item
// asked about its fields (fields given) names a table, not the database.
static int32_t resolveItem(Service& service, Database& d, const Session& s, const Item& item,
                           Rights& rights, std::string& table, std::vector<std::string>* fields) {
    if (fields != nullptr && isDatabase(item.object)) return kNoTable;
    if (!mayAsk(s, item.who)) return kNoRight;
    if (const int32_t bad = checkGrantee(d, item.who); bad != kOk) return bad;
    if (const int32_t bad = checkObject(d, item.object, table, fields); bad != kOk) return bad;
    rights = service.loadRights(d, item.who.kind, item.who.name, roleOf(d, item.who));
    return rights.complete ? kOk : kServerBusy;
}

namespace grants {
Reply getFieldGrant(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Item item;
    if (!decodeItem(Reader(req.body), 0, item)) return result(kBadArgument);
    Rights r;
    std::string table;
    std::vector<std::string> fields;
    if (const int32_t bad = resolveItem(service, service.db(), s, item, r, table, &fields);
        bad != kOk)
        return result(bad);
    return textReply(fieldText(r, table, fields));
}

Reply getRight(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Item item;
    if (!decodeItem(Reader(req.body), 0, item)) return result(kBadArgument);
    Rights r;
    std::string table;
    if (const int32_t bad = resolveItem(service, service.db(), s, item, r, table, nullptr);
        bad != kOk)
        return result(bad);
    Reply out;
    Writer w;
    w.i32(rightsValue(r, table));
    out.data = std::move(w.bytes());
    return out;
}
}  // namespace grants

namespace {
bool decodeItems(const RequestMessage& req, std::vector<Item>& items) {
    Reader b(req.body);
    int32_t n;
    if (!b.i32(0, n) || n < 0 || static_cast<uint64_t>(n) > b.size() / kItemBytes ||
        !b.has(4, static_cast<size_t>(n) * kItemBytes))
        return false;
    items.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < items.size(); ++i)
        if (!decodeItem(b, 4 + i * kItemBytes, items[i])) return false;
    return true;
}
}  // namespace

namespace grants {
Reply getAllRights(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    std::vector<Item> items;
    if (!decodeItems(req, items)) return result(kBadArgument);
    Writer w;
    for (const Item& item : items) {
        if (overdue(service.db())) return result(service.stopped(s, kSqlError));
        Rights r;
        std::string table;
        if (const int32_t bad = resolveItem(service, service.db(), s, item, r, table, nullptr);
            bad != kOk)
            return result(bad);
        w.i32(rightsValue(r, table));
    }
    Reply out;
    out.data = std::move(w.bytes());
    return out;
}

Reply getAllFieldGrants(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    std::vector<Item> items;
    if (!decodeItems(req, items)) return result(kBadArgument);
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (overdue(service.db())) return result(service.stopped(s, kSqlError));
        Rights r;
        std::string table;
        std::vector<std::string> fields;
        if (const int32_t bad = resolveItem(service, service.db(), s, items[i], r, table, &fields);
            bad != kOk)
            return result(bad);
        if (i) text += '\n';
        text += fieldText(r, table, fields);
    }
    return textReply(text);
}

Reply validateField(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    Item item;
    if (!decodeItem(b, 0, item) || !b.has(0, kItemBytes + 1)) return result(kBadArgument);
    const std::string field = ansiToUtf8(b.textFrom(kItemBytes));
    Rights r;
    std::string table;
    std::vector<std::string> fields;
    if (const int32_t bad = resolveItem(service, service.db(), s, item, r, table, &fields);
        bad != kOk)
        return result(bad);
    const bool known = std::any_of(fields.begin(), fields.end(), [&](const std::string& f) {
        return strcasecmp(f.c_str(), field.c_str()) == 0;
    });
    if (!known) return result(kBadFieldName);
    return result(r.mayRead(table, field.c_str()) ? kOk : kNoReadRight);
}

Reply validateRight(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    Item item;
    int32_t wanted;
    if (!decodeItem(b, 0, item) || !b.i32(kItemBytes, wanted)) return result(kBadArgument);
    if (wanted < 0 || wanted > kRightsAll) return result(kBadArgument);
    Rights r;
    std::string table;
    if (const int32_t bad = resolveItem(service, service.db(), s, item, r, table, nullptr);
        bad != kOk)
        return result(bad);
    // The first right missing answers, in the order read, add, update, delete.
    return result(firstMissingRight(rightsValue(r, table), wanted));
}
}  // namespace grants

bool Service::openRights(std::string& error) {
    if (!accounts_.exec(kRightsSchema)) {
        error = "cannot create the tables of rights and views: " + accounts_.lastError();
        return false;
    }
    return true;
}

}  // namespace quirnd
