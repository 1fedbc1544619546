// Accounts and groups: the administration commands of main command 17.
#include <cstring>

#include "base/passwords.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"

namespace quirnd {

using namespace quirn;

namespace {

// The account record of the wire (400 bytes); the password travels in text1 and is never
// sent back.
struct UserRecord {
    std::string name, password, text2, text3, text4, text5;
    // Wide enough for both signed and unsigned 32-bit members of the wire; encodeUser casts them
    // back to the same 32 bits.
    int64_t role = 0, value2 = 0, value3 = 0, value4 = 0;
};

using User = proto::UserInfoWire;
using Group = proto::GroupInfoWire;

// A text member of a record the server writes, fitted to the member's room in the ANSI code page.
std::string fitted(const std::string& utf8, const proto::WireMember& m) {
    // The width less one leaves a byte for the terminating zero.
    return ansiFit(utf8, m.width - 1);
}

// On false the record may be partly filled, so the caller must drop it.
bool decodeUser(Reader b, UserRecord& u) {
    uint32_t v1, v2, v3, v4;
    if (!proto::readText(b, 0, User::name, u.name) ||
        !proto::readText(b, 0, User::password, u.password) ||
        !proto::readU32(b, 0, User::role, v1) || !proto::readU32(b, 0, User::value2, v2) ||
        !proto::readText(b, 0, User::text2, u.text2) ||
        !proto::readText(b, 0, User::text3, u.text3) ||
        !proto::readText(b, 0, User::text4, u.text4) ||
        !proto::readText(b, 0, User::text5, u.text5) || !proto::readU32(b, 0, User::value3, v3) ||
        !proto::readU32(b, 0, User::value4, v4))
        return false;
    // From here on the texts are UTF-8, as the database and the session's user name hold them;
    // limits that count ANSI bytes have to convert back.
    for (std::string* t : {&u.name, &u.password, &u.text2, &u.text3, &u.text4, &u.text5})
        *t = ansiToUtf8(*t);
    // The role alone is read as signed: 0xFFFFFFFF becomes -1, not 4294967295, before addUser
    // checks its range.
    u.role = static_cast<int32_t>(v1);
    u.value2 = v2;
    u.value3 = v3;
    u.value4 = v4;
    return true;
}

void encodeUser(Writer& w, const Stmt& q) {
    // Columns: name, role, value2, text2, text3, text4, text5, value3, value4.
    // The password member stays empty.
    proto::RecordWriter(w, User::layout)
        .text(User::name, fitted(q.text(0), User::name))
        .u32(User::role, static_cast<uint32_t>(q.i64(1)))
        .u32(User::value2, static_cast<uint32_t>(q.i64(2)))
        .text(User::text2, fitted(q.text(3), User::text2))
        .text(User::text3, fitted(q.text(4), User::text3))
        .text(User::text4, fitted(q.text(5), User::text4))
        .text(User::text5, fitted(q.text(6), User::text5))
        .u32(User::value3, static_cast<uint32_t>(q.i64(7)))
        .u32(User::value4, static_cast<uint32_t>(q.i64(8)));
}

// encodeUser reads these columns by position, so their order has to change in both places
// together. getUsers appends its WHERE or ORDER BY.
constexpr const char* kUserColumns =
    "SELECT name, role, value2, text2, text3, text4, text5, value3, value4 FROM quirn_users";

// A name sent with its terminator as the whole block.
std::string nameBlock(const RequestMessage& req) {
    // The name is not checked against the rules for names. An empty one has a meaning of its own
    // in the reading commands: all entries, or the caller's own account.
    return ansiToUtf8(Reader(req.body).textFrom(0));
}

// The two names of a membership request: the first without terminator and two zero bytes,
// the second with its terminator. Narrow texts hold no zero bytes, so the first zero ends
// the first name.
bool twoNames(const RequestMessage& req, std::string& a, std::string& b) {
    const auto& v = req.body;
    if (v.empty()) return false;  // no names (and no buffer for memchr to look at)
    const auto* z = static_cast<const uint8_t*>(std::memchr(v.data(), 0, v.size()));
    if (z == nullptr) return false;
    const size_t at = static_cast<size_t>(z - v.data());
    // For "ann", two zeros and "staff", at is 3, v[4] is the second zero and the group starts at
    // 5. The size test comes first because v[at + 1] may lie past the end: "ann" with a single
    // zero has size 4, and 5 > 4 refuses it.
    if (at + 2 > v.size() || v[at + 1] != 0) return false;
    a = ansiToUtf8(std::string(v.begin(), v.begin() + static_cast<ptrdiff_t>(at)));
    b = ansiToUtf8(Reader(v).textFrom(at + 2));
    return true;
}

bool passwordFits(const std::string& utf8) {
    // The limit counts bytes in the ANSI code page, the form the password travels in, so a text
    // whose UTF-8 is longer than 31 bytes can still fit.
    return utf8ToAnsi(utf8).size() <= 31;
}

}  // namespace

// Stores the hash, never the password. The name and role are taken as given, so the caller answers
// for both; columns not named in the INSERT get the table's defaults.
bool Service::createAccount(const std::string& name, const std::string& password, int role,
                            std::string& error) {
    const std::string hash = hashPassword(password);
    if (hash.empty()) {
        error = "cannot hash the password";
        return false;
    }
    Stmt q = accounts_.prepare("INSERT INTO quirn_users(name, hash, role) VALUES(?, ?, ?)");
    q.bind(1, name).bind(2, hash).bind(3, role);
    if (!q.run()) {
        error = accounts_.lastError();
        return false;
    }
    return true;
}

namespace accounts {

// Creates an account (sub 4) or changes an existing one. The record and the caller's rights are
// checked before the table is read, so a caller without the right gets kNoRight whether or not the
// account exists.
Reply addUser(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    UserRecord u;
    if (!decodeUser(Reader(req.body), u)) return result(kBadArgument);
    if (!isValidName(u.name, 63)) return result(kBadName);
    if (u.role < kRoleUser || u.role > kRoleAdmin) return result(kBadArgument);
    if (!passwordFits(u.password)) return result(kBadArgument);
    const bool create = req.sub() == 4;
    const bool self = u.name == s.user;
    // An account that is no administrator gets past this only to change itself; creating is
    // refused even under its own name.
    if (!isAdmin(s.role) && (create || !self)) return result(kNoRight);

    // The row does double duty: it tells whether the account exists, and its role and value2 are
    // what a caller without administrator rights keeps.
    Stmt old = service.db().prepare("SELECT role, value2 FROM quirn_users WHERE name = ?");
    old.bind(1, u.name);
    const bool exists = old.row();
    if (create) {
        if (exists) return result(kExists);
        // A new account must have a password, while in a change an empty one means that the old
        // password stays.
        if (u.password.empty()) return result(kBadArgument);
        const std::string hash = hashPassword(u.password);
        if (hash.empty()) return result(kNoMemory);
        Stmt q = service.db().prepare(
            "INSERT INTO quirn_users(name, hash, role, value2, value3, value4, text2, text3, "
            "text4, text5) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, u.name).bind(2, hash).bind(3, u.role).bind(4, u.value2).bind(5, u.value3);
        q.bind(6, u.value4).bind(7, u.text2).bind(8, u.text3).bind(9, u.text4).bind(10, u.text5);
        return result(q.run() ? kOk : kCreateFailed);
    }
    // A change never creates the account: an unknown name ends here.
    if (!exists) return result(kNotFound);
    // Accounts change their own texts and password, but not their role or state.
    if (!isAdmin(s.role)) {
        // What the request carries for these two is overwritten, not refused, so the UPDATE and
        // accountChanged below both work with the stored values.
        u.role = old.i64(0);
        u.value2 = old.i64(1);
    }
    // Ends the read before the table is written. The stored role and value2 must have been taken
    // by now, as old has no row after this.
    old = Stmt();
    std::string hash;
    if (!u.password.empty()) {
        hash = hashPassword(u.password);
        if (hash.empty()) return result(kNoMemory);
    }
    Stmt q = service.db().prepare(
        "UPDATE quirn_users SET role = ?, value2 = ?, value3 = ?, value4 = ?, text2 = ?, "
        "text3 = ?, text4 = ?, text5 = ?, hash = coalesce(?, hash) WHERE name = ?");
    q.bind(1, u.role).bind(2, u.value2).bind(3, u.value3).bind(4, u.value4).bind(5, u.text2);
    q.bind(6, u.text3).bind(7, u.text4).bind(8, u.text5);
    // NULL makes coalesce(?, hash) keep the stored hash. An empty string is not NULL to SQLite and
    // would replace it.
    if (hash.empty())
        q.bindNull(9);
    else
        q.bind(9, hash);
    q.bind(10, u.name);
    // Sessions are told only once the UPDATE has succeeded, so a failed change leaves them as they
    // were.
    if (!q.run()) return result(kCreateFailed);
    // A disabled account's sessions end now; a changed role applies to the next request of
    // each session already open (its rights are taken anew for the role).
    service.accountChanged(u.name, static_cast<int>(u.role), (u.value2 & 1) != 0);
    return result(kOk);
}

Reply deleteUser(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string name = nameBlock(req);
    // An account cannot delete itself, so the session that asks outlives the command.
    if (name == s.user) return result(kRemoveSelf);
    Stmt q = service.db().prepare("DELETE FROM quirn_users WHERE name = ?");
    q.bind(1, name);
    if (!q.run()) return result(kDropFailed);
    // A DELETE that matches no row still succeeds; the change count tells an unknown name apart.
    // Returning here leaves rights and sessions alone when nothing was deleted.
    if (sqlite3_changes(service.db().handle()) == 0) return result(kNotFound);
    service.rightsChanged();
    // The account's sessions end with it.
    service.endSessionsOf(name);
    return result(kOk);
}

// Sub 1 adds a group, otherwise an existing one is changed. Both use the same record, and the name
// is its key, so a change cannot rename a group.
Reply addGroup(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    uint32_t value1;
    std::string name, text1;
    if (!proto::readU32(b, 0, Group::value1, value1) || !proto::readText(b, 0, Group::name, name) ||
        !proto::readText(b, 0, Group::text1, text1))
        return result(kBadArgument);
    name = ansiToUtf8(name);
    text1 = ansiToUtf8(text1);
    if (!isValidName(name, 63)) return result(kBadName);
    if (req.sub() == 1) {
        Stmt q = service.db().prepare(
            "INSERT OR IGNORE INTO quirn_groups(name, value1, text1) VALUES(?,?,?)");
        q.bind(1, name).bind(2, value1).bind(3, text1);
        if (!q.run()) return result(kCreateFailed);
        // With OR IGNORE a name already taken is no error but zero changed rows, which becomes
        // kExists; kCreateFailed is left for statements that really fail.
        return result(sqlite3_changes(service.db().handle()) == 1 ? kOk : kExists);
    }
    Stmt q = service.db().prepare("UPDATE quirn_groups SET value1 = ?, text1 = ? WHERE name = ?");
    q.bind(1, value1).bind(2, text1).bind(3, name);
    if (!q.run()) return result(kCreateFailed);
    // SQLite counts the rows an UPDATE matches, even if their values stay the same, so sending
    // identical values again gives kOk, not kNotFound.
    return result(sqlite3_changes(service.db().handle()) == 1 ? kOk : kNotFound);
}

Reply deleteGroup(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Stmt q = service.db().prepare("DELETE FROM quirn_groups WHERE name = ?");
    q.bind(1, nameBlock(req));
    if (!q.run()) return result(kDropFailed);
    service.rightsChanged();  // its members lose its grants
    return result(sqlite3_changes(service.db().handle()) == 1 ? kOk : kNotFound);
}

// Puts an account into a group (sub 7) or takes it out. Either way rightsChanged follows the
// write, since the account's grants depend on its groups.
Reply membership(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    std::string user, group;
    if (!twoNames(req, user, group)) return result(kBadArgument);
    if (req.sub() == 7) {
        Stmt u = service.db().prepare(
            "SELECT (SELECT count(*) FROM quirn_users WHERE name = ?1) + "
            "(SELECT count(*) FROM quirn_groups WHERE name = ?2)");
        u.bind(1, user).bind(2, group);
        // Each count is 1 when its name exists, so the sum is 2 only if both do: a known account
        // with an unknown group gives 1 and kNotFound.
        if (!u.row() || u.i64(0) != 2) return result(kNotFound);
        Stmt q =
            service.db().prepare("INSERT OR IGNORE INTO quirn_members(user, grp) VALUES(?, ?)");
        q.bind(1, user).bind(2, group);
        if (!q.run()) return result(kCreateFailed);
        service.rightsChanged();  // the account takes the group's grants
        return result(sqlite3_changes(service.db().handle()) == 1 ? kOk : kExists);
    }
    // Taking out needs no check of the two names: an unknown account, an unknown group and a pair
    // that was never joined all delete no row and give kNotFound.
    Stmt q = service.db().prepare("DELETE FROM quirn_members WHERE user = ? AND grp = ?");
    q.bind(1, user).bind(2, group);
    if (!q.run()) return result(kDropFailed);
    service.rightsChanged();
    return result(sqlite3_changes(service.db().handle()) == 1 ? kOk : kNotFound);
}

// Answers with account records laid end to end. An administrator gets all accounts for an empty
// name or else the one named; others get their own record, whether they send their name or
// nothing.
Reply getUsers(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string name = nameBlock(req);
    // Accounts other than administrators see only themselves.
    if (!isAdmin(s.role) && !name.empty() && name != s.user) return result(kNoRight);
    std::string sql = kUserColumns;
    sql += name.empty() && isAdmin(s.role) ? " ORDER BY name" : " WHERE name = ?";
    Stmt q = service.db().prepare(sql);
    // The condition must stay the same as the one that chose the SQL: the ORDER BY form has no
    // parameter to bind, the WHERE form needs one.
    if (!(name.empty() && isAdmin(s.role))) q.bind(1, name.empty() ? s.user : name);
    Writer w;
    int n = 0;
    while (q.row()) {
        encodeUser(w, q);
        ++n;
    }
    if (n == 0) return result(kNotFound);
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}

Reply getGroups(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    const std::string name = nameBlock(req);
    Stmt q = service.db().prepare(
        name.empty() ? "SELECT value1, name, text1 FROM quirn_groups ORDER BY name"
                     : "SELECT value1, name, text1 FROM quirn_groups WHERE name = ?");
    if (!name.empty()) q.bind(1, name);
    Writer w;
    int n = 0;
    while (q.row()) {
        proto::RecordWriter(w, Group::layout)
            .u32(Group::value1, static_cast<uint32_t>(q.i64(0)))
            .text(Group::name, fitted(q.text(1), Group::name))
            .text(Group::text1, fitted(q.text(2), Group::text1));
        ++n;
    }
    // Having no groups at all is a valid, empty answer; only a name that was asked for can be
    // missing. getUsers differs, as it gives kNotFound whenever no row comes.
    if (n == 0 && !name.empty()) return result(kNotFound);
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}

// One of three lists: the groups of an account (sub 17), all accounts (no name), or the members of
// the named group.
Reply nameList(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    std::string name = nameBlock(req);
    const bool groupsOfUser = req.sub() == 17;
    const char* sql;
    if (groupsOfUser) {
        if (name.empty()) name = s.user;
        // Checked after the empty name has become the caller's own, so that asking without a name
        // works for any account.
        if (!isAdmin(s.role) && name != s.user) return result(kNoRight);
        Stmt e = service.db().prepare("SELECT 1 FROM quirn_users WHERE name = ?");
        e.bind(1, name);
        // Tells an unknown account from one that is in no group: the first is kNotFound, the
        // second an empty list.
        if (!e.row()) return result(kNotFound);
        sql = "SELECT grp FROM quirn_members WHERE user = ? ORDER BY grp";
    } else if (name.empty()) {
        sql = "SELECT name FROM quirn_users ORDER BY name";
    } else {
        Stmt e = service.db().prepare("SELECT 1 FROM quirn_groups WHERE name = ?");
        e.bind(1, name);
        if (!e.row()) return result(kNotFound);
        sql = "SELECT user FROM quirn_members WHERE grp = ? ORDER BY user";
    }
    Stmt q = service.db().prepare(sql);
    // An empty name here means the list of all accounts, the one statement without a parameter;
    // for sub 17 the name was filled in above.
    if (!name.empty()) q.bind(1, name);
    std::string list;
    while (q.row()) {
        // The separator cannot be mistaken for part of a name, as isValidName admits no ';': two
        // entries read "ann;bob".
        if (!list.empty()) list += ';';
        list += q.text(0);
    }
    return textReply(list);
}

}  // namespace accounts

}  // namespace quirnd
