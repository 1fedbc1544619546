/*
 * Turns a request message into a reply. After the protocol version is checked, a login goes its
 * own way, while other requests run under the one mutex from session lookup to the end of their
 * handler. The handler comes from a table searched by main and sub command, and gets the session
 * that was found. Sessions live in a map keyed by their 64-bit id, which login fills and logout
 * empties. The service has to be opened before requests arrive: that opens the database and, when
 * there are no accounts, creates the administrator who can log in first.
 */
#include "service.h"

#include <sys/random.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <unordered_map>

#include "fts_tokenizer.h"
#include "passwords.h"
#include "proto/commands.h"
#include "proto/results.h"
#include "server_log.h"

namespace quirnd {

using namespace quirn;

namespace {
// Both numbers must match exactly; option bits in the sub-command are not masked off here, unlike
// in handlerFor.
bool isCommand(const RequestMessage& req, const quirn::proto::CommandInfo& row) {
    return req.main() == row.main && req.sub() == row.sub;
}

// The first half of the id becomes the low 32 bits: {1, 2} gives 1 + 2 * 2^32 = 8589934593. The
// cast has to come before the shift, as shifting a 32-bit value by 32 is undefined.
uint64_t key(const uint32_t id[2]) {
    return id[0] | (static_cast<uint64_t>(id[1]) << 32);
}
}  // namespace

// Each step needs the one before it, and the first failure ends the start with its reason in
// error. The account step runs only while quirn_users is empty, so a later start ignores the
// configured administrator name and password.
bool Service::open(const ServiceConfig& config, std::string& error,
                   std::string* generatedPassword) {
    std::lock_guard g(mu_);
    config_ = config;
    std::error_code ec;
    std::filesystem::create_directories(config.dataDir, ec);
    if (ec) {
        error = "cannot create the data directory " + config.dataDir + ": " + ec.message();
        return false;
    }
    const std::string path = (std::filesystem::path(config.dataDir) / "quirn.db").string();
    if (!db_.open(path, config.fullSync, error)) return false;
    if (!registerTokenizer(db_.handle())) {
        error = "the SQLite library has no full-text module (FTS5)";
        return false;
    }
    Stmt count = db_.prepare("SELECT count(*) FROM quirn_users");
    if (!count || !count.row()) {
        error = db_.lastError();
        return false;
    }
    if (count.i64(0) == 0) {
        std::string password = config.adminPassword;
        if (password.empty()) {
            password = randomPassword();
            // Filled in before the account exists, so the caller should show this password only
            // when open returns true.
            if (generatedPassword != nullptr) *generatedPassword = password;
        }
        if (!isValidName(config.adminUser, 63)) {
            error = "the administrator's name is not a valid account name";
            return false;
        }
        if (!createAccount(config.adminUser, password, kRoleAdmin, error)) return false;
        logLine("created the administrator account " + config.adminUser);
    }
    return true;
}

void Service::close() {
    std::lock_guard g(mu_);
    sessions_.clear();
    db_.close();
}

// Takes no lock: the caller holds mu_. The pointer is good until the session is erased from the
// map, by logout, close or the clearing of idle sessions in login.
Session* Service::findSession(const uint32_t id[2]) {
    auto it = sessions_.find(key(id));
    return it == sessions_.end() ? nullptr : it->second.get();
}

Reply Service::handle(const RequestMessage& req) {
    Reply r;
    r.session[0] = req.header.session[0];
    r.session[1] = req.header.session[1];
    if (req.header.version != quirn::wire::kVersion) {
        r.result = kBadVersion;
        return r;
    }
    try {
        // Login is called before the lock is taken because it locks mu_ itself, in two stretches
        // with the password check between them.
        if (isCommand(req, quirn::proto::cmd::kOpenConn)) return login(req);
        std::lock_guard g(mu_);
        if (isCommand(req, quirn::proto::cmd::kCheckServer)) return r;  // is the server there
        Session* s = findSession(req.header.session);
        if (s == nullptr) {
            r.result = kBadSession;
            return r;
        }
        // Any request that names a live session counts as use, which keeps that session from being
        // cleared as idle.
        s->lastUsed = std::chrono::steady_clock::now();
        Reply out = dispatch(*s, req);
        // Handlers build a fresh Reply, so the ids are put in here. They come from the copy in r
        // and not from *s, because logout has destroyed the session by now.
        out.session[0] = r.session[0];
        out.session[1] = r.session[1];
        // A reply of exactly maxReplyBytes still goes out; a larger one is replaced by an error
        // without data and not cut short.
        if (out.data.size() > config_.limits.maxReplyBytes) {
            out.data.clear();
            out.result = kTooMuchData;
        }
        return out;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so its handler has to stand before the
        // general one to be reached.
        r.result = kNoMemory;
    } catch (const std::exception& e) {
        logLine(std::string("request failed: ") + e.what());
        r.result = kBadMessage;
    }
    db_.setPrincipal(nullptr);
    return r;
}

// Reads the account under the lock, checks the password without it, then locks again to make the
// session. Only copies of the hash and role cross the gap, and the session count is looked at
// after the second lock, when it can no longer change under this code.
Reply Service::login(const RequestMessage& req) {
    Reply r;
    Reader body(req.body);
    std::string name, password;
    // The name fills bytes 0 to 63 of the body and the password bytes 64 to 95.
    if (!body.fixedText(0, 64, name) || !body.fixedText(64, 32, password)) {
        r.result = kBadArgument;
        return r;
    }
    name = ansiToUtf8(name);
    password = ansiToUtf8(password);
    std::string hash;
    int role = 0;
    {
        std::lock_guard g(mu_);
        Stmt q = db_.prepare("SELECT hash, role, value2 FROM quirn_users WHERE name = ?");
        q.bind(1, name);
        if (!q.row()) {
            r.result = kNoSuchUser;
            return r;
        }
        // Only the lowest bit of value2 disables an account: 1 and 3 do, 2 does not.
        if (q.i64(2) & 1) {
            r.result = kDisabled;
            return r;
        }
        hash = q.text(0);
        role = static_cast<int>(q.i64(1));
    }
    // The hash is slow on purpose; it runs without holding up other requests.
    if (!verifyPassword(password, hash)) {
        logLine("login refused for " + name + ": wrong password");
        r.result = kWrongPassword;
        return r;
    }
    std::lock_guard g(mu_);
    if (static_cast<int>(sessions_.size()) >= config_.limits.maxSessions) {
        // Clients that went away without logging out leave sessions behind; the ones idle
        // for long make room.
        const auto cut = std::chrono::steady_clock::now() -
                         std::chrono::seconds(config_.limits.sessionIdleSeconds);
        // erase returns the next iterator, so the loop must not advance again after it. With
        // sessionIdleSeconds at 600, a session last used 601 seconds ago goes and one used 599
        // seconds ago stays.
        for (auto it = sessions_.begin(); it != sessions_.end();)
            it = it->second->lastUsed < cut ? sessions_.erase(it) : std::next(it);
    }
    if (static_cast<int>(sessions_.size()) >= config_.limits.maxSessions) {
        r.result = kTooManyLogins;
        return r;
    }
    auto s = std::make_unique<Session>();
    do {
        // Drawn again while the id is zero in both halves or already taken; a repeated key would
        // replace another client's session in the map. A short or failed read ends the login.
        if (getrandom(s->id, sizeof s->id, 0) != static_cast<ssize_t>(sizeof s->id)) {
            r.result = kNoMemory;
            return r;
        }
    } while ((s->id[0] == 0 && s->id[1] == 0) || sessions_.count(key(s->id)) != 0);
    s->user = name;
    s->role = role;
    Writer w;
    w.u32(1);
    w.u32(s->id[0]);
    w.u32(s->id[1]);
    w.i32(role);
    w.fixedText(ansiFit(name, 63), 64);
    w.fixedText("quirnd 1.0", 32);
    // The four 32-bit values and the two text fields make 16 + 64 + 32 = 112 bytes; the last 20 of
    // the 132 are zeros.
    w.bytes().resize(132, 0);
    r.data = std::move(w.bytes());
    r.session[0] = s->id[0];
    r.session[1] = s->id[1];
    // Comes last because s is empty after the move, and the reply needed its id.
    sessions_[key(s->id)] = std::move(s);
    return r;
}

Reply Service::logout(Session& s, const RequestMessage& req) {
    (void)req;  // the record sets it names belong to the session and end with it
    // Destroys the object s refers to, so nothing may touch s after this line.
    sessions_.erase(key(s.id));
    return Reply{};
}

namespace {

namespace cmd = quirn::proto::cmd;
using quirn::proto::CommandInfo;

// A handler for the requests of one row of the command table. subFlags are bits of the
// sub-command that carry options of the request (the code page of the SQL text, the form of a
// reply) rather than choose another command.
struct Route {
    const CommandInfo& row;
    // These bits are masked off the request before the comparison, so row.sub must have them clear
    // or the route can't match.
    uint16_t subFlags;
    Service::Handler handler;
};

const Route kRoutes[] = {
    {cmd::kAddGroupFlagSet, 0, &Service::addGroup},
    {cmd::kAddGroupFlagClear, 0, &Service::addGroup},
    {cmd::kDeleteGroup, 0, &Service::deleteGroup},
    {cmd::kAddUserFlagSet, 0, &Service::addUser},
    {cmd::kAddUserFlagClear, 0, &Service::addUser},
    {cmd::kDeleteUser, 0, &Service::deleteUser},
    {cmd::kAddUserToGroup, 0, &Service::membership},
    {cmd::kDeleteUserFromGroup, 0, &Service::membership},
    {cmd::kGetUser, 0, &Service::getUsers},
    {cmd::kGetGroup, 0, &Service::getGroups},
    {cmd::kGetGroupOfUser, 0, &Service::nameList},
    {cmd::kGetUserOfGroup, 0, &Service::nameList},
    {cmd::kIsValidCon, 0, &Service::sessionCheck},
    {cmd::kRefreshCon, 0, &Service::sessionCheck},
    {cmd::kCloseConn, 0, &Service::logout},
    {cmd::kExecSql, 0xFFFF, &Service::execSql},  // 32:5 (TOV_ExecMgrSql) included
    {cmd::kExecSql2, 0xFFFF, &Service::execSqlText},
    {cmd::kCheckSql, 0, &Service::checkSql},
    {cmd::kCloseSql, 0, &Service::closeSets},
    {cmd::kCloseSql2, 0, &Service::closeSets},
    {cmd::kLockQuery, 1, &Service::lockSet},
    {cmd::kValidateQuery, 0, &Service::validateSet},
    {cmd::kGetColDataLen, 0, &Service::fieldLength},
    {cmd::kGetColDataEx, 0, &Service::fieldData},
    {cmd::kBulkGetRecord, 0, &Service::bulkRead},
    {cmd::kBulkGetColData, 0, &Service::bulkRead},
    {cmd::kBulkGetColData2, 0, &Service::bulkRead},
    {cmd::kBulkGetColDataEx, 0, &Service::bulkRead},
    {cmd::kBulkGetColDataEx2, 0, &Service::bulkRead},
    {cmd::kGetBLob, 1, &Service::blobRead},
    {cmd::kSetBLob, 0, &Service::blobWrite},
    {cmd::kAddRecord, 0, &Service::addRecords},
    {cmd::kAppentStart, 0, &Service::appendRecords},
    {cmd::kAppentTable, 0, &Service::appendRecords},
    {cmd::kAppentEnd, 0, &Service::appendRecords},
    {cmd::kSetFields, 0, &Service::setFields},
    {cmd::kDeleteRows, 0, &Service::deleteRecords},
    {cmd::kRefreshVQDataSet, 0, &Service::paging},
    {cmd::kGetVQRecordCount, 0, &Service::paging},
    {cmd::kIsEndPage, 0, &Service::paging},
    {cmd::kCreateTable, 0, &Service::createTable},
    {cmd::kCreateTable2, 0, &Service::createTable},
    {cmd::kGetTableInfoByName, 0, &Service::describeTable},
    {cmd::kDropTableByName, 0, &Service::dropTable},
    {cmd::kClearTableByName, 0, &Service::clearTable},
    {cmd::kTableRename, 0, &Service::renameTable},
    {cmd::kOpenTable, 0, &Service::tableHandle},
    {cmd::kCloseTable, 0, &Service::tableHandle},
    {cmd::kGetTableHandle, 0, &Service::tableHandle},
    {cmd::kGetTableType, 0, &Service::tableHandle},
    {cmd::kGetAllTableName, 0, &Service::listings},
    {cmd::kGetCanBakTableName, 0, &Service::listings},
    {cmd::kGetAllTableType, 0, &Service::listings},
    {cmd::kGetDatabaseCount, 0, &Service::listings},
    {cmd::kGetDatabaseName, 0, &Service::listings},
    {cmd::kGetAllDatabaseName, 0, &Service::listings},
    {cmd::kGetSysDbList, 0, &Service::listings},
    {cmd::kGetDBNameofTable, 0, &Service::listings},
    {cmd::kGetTablesListInDB, 0, &Service::listings},
    {cmd::kGetTablesListInDBEx, 0, &Service::listings},
    {cmd::kTablesListInDBHeaders, 0, &Service::listings},
    {cmd::kGetTablesQueryInDB, 0, &Service::catalogQuery},
    {cmd::kGetTablesFieldsList, 0, &Service::catalogQuery},
    {cmd::kCommand, 0, &Service::command},
};

// The routes by main command, built once.
const std::unordered_map<uint16_t, std::vector<const Route*>>& routesByMain() {
    // The map is allocated once and kept until the process ends, so no destructor takes it away
    // from a request still running at exit. Its pointers stay good because kRoutes is a constant
    // array.
    static const auto* map = [] {
        auto* m = new std::unordered_map<uint16_t, std::vector<const Route*>>;
        for (const Route& r : kRoutes) (*m)[r.row.main].push_back(&r);
        return m;
    }();
    return *map;
}

}  // namespace

// Compares the sub-command without the route's flag bits; the first match in table order wins.
// With subFlags 1 and a row.sub of 4, both 4 and 5 match. With 0xFFFF nothing is left to compare,
// so a row whose sub is 0 takes every sub-command of its main command.
Service::Handler Service::handlerFor(uint16_t main, uint16_t sub) {
    const auto& map = routesByMain();
    const auto it = map.find(main);
    if (it == map.end()) return nullptr;
    for (const Route* r : it->second)
        if ((sub & ~r->subFlags) == r->row.sub) return r->handler;
    return nullptr;
}

Reply Service::dispatch(Session& s, const RequestMessage& req) {
    const Handler h = handlerFor(req.main(), req.sub());
    if (h == nullptr) return result(kUnsupportedCommand);
    return (this->*h)(s, req);
}

// Checking and refreshing need no work here: handle has already found the session and renewed its
// lastUsed, or answered kBadSession.
Reply Service::sessionCheck(Session&, const RequestMessage&) {
    return Reply{};  // the session is valid
}

Reply Service::command(Session& s, const RequestMessage& req) {
    Reply r;
    // The whole body is the word, compared byte for byte: a different case or a trailing zero byte
    // makes it an unsupported command.
    const std::string word(req.body.begin(), req.body.end());
    std::string text;
    if (word == "lasterror") {
        text = s.lastError;
    } else if (word == "version") {
        text = "quirnd 1.0";
    } else {
        r.result = kUnsupportedCommand;
        return r;
    }
    text = utf8ToAnsi(text);
    r.data.assign(text.begin(), text.end());
    return r;
}

}  // namespace quirnd
