#include "service.h"

#include <sys/random.h>

#include <cstring>
#include <filesystem>
#include <new>

#include "codes.h"
#include "fts_tokenizer.h"
#include "log.h"
#include "observe.h"
#include "passwords.h"

namespace quirnd {

namespace {
uint64_t key(const uint32_t id[2]) {
    return id[0] | (static_cast<uint64_t>(id[1]) << 32);
}
}  // namespace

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
        if (req.main() == 19 && req.sub() == 0) return login(req);
        std::lock_guard g(mu_);
        if (req.main() == 21 && req.sub() == 0) return r;  // is the server there
        Session* s = findSession(req.header.session);
        if (s == nullptr) {
            r.result = kBadSession;
            return r;
        }
        s->lastUsed = std::chrono::steady_clock::now();
        Reply out = req.main() == 20 ? logout(*s, req) : dispatch(*s, req);
        out.session[0] = r.session[0];
        out.session[1] = r.session[1];
        if (out.data.size() > config_.limits.maxReplyBytes) {
            out.data.clear();
            out.result = kTooMuchData;
        }
        return out;
    } catch (const std::bad_alloc&) {
        r.result = kNoMemory;
    } catch (const std::exception& e) {
        logLine(std::string("request failed: ") + e.what());
        r.result = kBadMessage;
    }
    db_.setPrincipal(nullptr);
    return r;
}

Reply Service::login(const RequestMessage& req) {
    Reply r;
    Reader body(req.body);
    std::string name, password;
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
            r.result = kUnknownUser;
            return r;
        }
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
        for (auto it = sessions_.begin(); it != sessions_.end();)
            it = it->second->lastUsed < cut ? sessions_.erase(it) : std::next(it);
    }
    if (static_cast<int>(sessions_.size()) >= config_.limits.maxSessions) {
        r.result = kTooManyLogins;
        return r;
    }
    auto s = std::make_unique<Session>();
    do {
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
    w.bytes().resize(132, 0);
    r.data = std::move(w.bytes());
    r.session[0] = s->id[0];
    r.session[1] = s->id[1];
    sessions_[key(s->id)] = std::move(s);
    return r;
}

Reply Service::logout(Session& s, const RequestMessage& req) {
    (void)req;  // the record sets it names belong to the session and end with it
    sessions_.erase(key(s.id));
    return Reply{};
}

Reply Service::dispatch(Session& s, const RequestMessage& req) {
    const uint16_t m = req.main(), sub = req.sub();
    switch (m) {
        case 17:
            switch (sub) {
                case 1:
                case 2:
                    return addGroup(s, req);
                case 3:
                    return deleteGroup(s, req);
                case 4:
                case 5:
                    return addUser(s, req);
                case 6:
                    return deleteUser(s, req);
                case 7:
                case 8:
                    return membership(s, req);
                case 15:
                    return getUsers(s, req);
                case 16:
                    return getGroups(s, req);
                case 17:
                case 18:
                    return nameList(s, req);
            }
            break;
        case 21:
            if (sub == 1 || sub == 2) return Reply{};  // the session is valid
            break;
        case 32:
            return execSql(s, req);
        case 90:
            return execSqlText(s, req);
        case 34957:
            if (sub == 0) return checkSql(s, req);
            break;
        case 33:
        case 97:
            if (sub == 0) return closeSets(s, req);
            break;
        case 36:
            if (sub <= 1) return lockSet(s, req);
            break;
        case 73:
            if (sub == 0) return validateSet(s, req);
            break;
        case 41:
            if (sub == 0) return fieldLength(s, req);
            break;
        case 40:
            if (sub == 0) return fieldData(s, req);
            break;
        case 42:
        case 16398:
        case 16399:
        case 16400:
        case 16401:
            if (sub == 0) return bulkRead(s, req);
            break;
        case 74:
            if (sub <= 1) return blobRead(s, req);
            break;
        case 75:
            if (sub == 0) return blobWrite(s, req);
            break;
        case 37:
            if (sub == 0) return addRecords(s, req);
            break;
        case 38:
            if (sub <= 2) return appendRecords(s, req);
            break;
        case 43:
            if (sub == 0) return setFields(s, req);
            break;
        case 34:
            if (sub == 0) return deleteRecords(s, req);
            break;
        case 82:
        case 83:
        case 84:
            if (sub == 0) return paging(s, req);
            break;
        case 44:
            if (sub == 137 || sub == 138) return createTable(s, req);
            break;
        case 55:
            if (sub == 0) return describeTable(s, req);
            break;
        case 51:
            if (sub == 0) return dropTable(s, req);
            break;
        case 52:
            if (sub == 0) return clearTable(s, req);
            break;
        case 53:
            if (sub == 0) return renameTable(s, req);
            break;
        case 48:
        case 49:
        case 50:
        case 70:
            if (sub == 0) return tableHandle(s, req);
            break;
        case 54:
            if (sub <= 1) return listings(s, req);
            break;
        case 16388:
        case 16389:
        case 16390:
        case 16397:
        case 81:
        case 80:
            if (sub == 0) return listings(s, req);
            break;
        case 16391:
            if (sub >= 10 && sub <= 12) return listings(s, req);
            if (sub == 9) return catalogQuery(s, req);
            break;
        case 79:
            if (sub == 0) return catalogQuery(s, req);
            break;
        case 34959:
            if (sub == 0) return command(s, req);
            break;
    }
    Reply r;
    r.result = kUnsupported;
    return r;
}

ServiceFacts Service::facts() {
    ServiceFacts f;
    f.sessions = static_cast<int>(sessions_.size());
    for (const auto& [id, session] : sessions_) {
        for (const auto& [n, set] : session->sets) {
            ++f.recordSets;
            f.recordSetBytes += set->rowids.size() * sizeof(int64_t) + set->sql.size();
            for (const Value& v : set->values) f.recordSetBytes += sizeof(Value) + v.s.size();
        }
    }
    std::error_code ec;
    const std::filesystem::path db = std::filesystem::path(config_.dataDir) / "quirn.db";
    for (const char* suffix : {"", "-wal"}) {
        const uintmax_t n = std::filesystem::file_size(db.string() + suffix, ec);
        if (!ec) f.databaseBytes += n;
    }
    return f;
}

Reply Service::command(Session& s, const RequestMessage& req) {
    Reply r;
    const std::string word(req.body.begin(), req.body.end());
    std::string text;
    if (word == "lasterror") {
        text = s.lastError;
    } else if (word == "version") {
        text = "quirnd 1.0";
    } else if (word == "stats") {
        if (!isAdmin(s.role)) return result(kNoRight);
        text = observer().statsText(facts());
    } else {
        r.result = kUnsupported;
        return r;
    }
    text = utf8ToAnsi(text);
    r.data.assign(text.begin(), text.end());
    return r;
}

}  // namespace quirnd
