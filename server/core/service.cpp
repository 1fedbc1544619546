#include "core/service.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>
#include <unordered_map>

#include "base/passwords.h"
#include "base/peer.h"
#include "base/server_log.h"
#include "core/observe.h"
#include "core/routes.h"
#include "proto/commands.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "quirn/version.h"
#include "sql/fts_tokenizer.h"

namespace quirnd {

using namespace quirn;

namespace {
bool isCommand(const RequestMessage& req, const quirn::proto::CommandInfo& row) {
    return req.main() == row.main && req.sub() == row.sub;
}

uint64_t key(const uint32_t id[2]) {
    return id[0] | (static_cast<uint64_t>(id[1]) << 32);
}

}  // namespace

// The connection of the request running on a thread; taken from the pool on first use. No
// account holds more than its share of the pool, and the last free connection waits for an
// administrator, so that one account's long statements never keep the others (or the
// administrator who would stop them) waiting for a connection.
class Lease {
  public:
    Lease(Service& service, RunControl& run, std::string account, bool admin)
        : service_(service), run_(run), account_(std::move(account)), admin_(admin) {}
    ~Lease() {
        if (db_ == nullptr) return;
        db_->setRun(nullptr);
        db_->setPrincipal(nullptr);
        // A statement the request left in a transaction ends here.
        if (!sqlite3_get_autocommit(db_->handle())) db_->exec("ROLLBACK");
        std::lock_guard g(service_.poolMu_);
        service_.idle_.push_back(db_);
        const auto it = service_.leased_.find(account_);
        if (it != service_.leased_.end() && --it->second <= 0) service_.leased_.erase(it);
        // The waiters wait for different things (a connection of their share, the one kept for
        // administrators): each looks again.
        service_.poolFree_.notify_all();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    RunControl& run() { return run_; }

    // Waits for a free connection until the request's bounds end; null when they did, with
    // overShare telling whether the account's own share was what stayed full.
    Database* get() {
        if (db_ != nullptr) return db_;
        const int pool = static_cast<int>(service_.pool_.size());
        const int kept = pool >= 2 ? 1 : 0;  // for administrators
        const int share = service_.accountShare();
        std::unique_lock g(service_.poolMu_);
        for (;;) {
            const auto it = service_.leased_.find(account_);
            const int mine = it == service_.leased_.end() ? 0 : it->second;
            const int free = static_cast<int>(service_.idle_.size());
            overShare_ = mine >= share;
            if (!overShare_ && free > (admin_ ? 0 : kept)) break;
            if (run_.expired()) return nullptr;
            service_.poolFree_.wait_for(g, std::chrono::milliseconds(50));
        }
        db_ = service_.idle_.back();
        service_.idle_.pop_back();
        ++service_.leased_[account_];
        g.unlock();
        db_->setRun(&run_);
        return db_;
    }
    bool overShare() const { return overShare_; }

  private:
    Service& service_;
    RunControl& run_;
    std::string account_;
    bool admin_;
    Database* db_ = nullptr;
    bool overShare_ = false;
};

int Service::accountShare() const {
    const int pool = static_cast<int>(pool_.size());
    const int share =
        config_.limits.connectionsPerAccount > 0 ? config_.limits.connectionsPerAccount : pool / 2;
    return std::clamp(share, 1, std::max(1, pool));
}

namespace {
thread_local Lease* tlsLease = nullptr;

// Thrown when no connection came free within the request's bounds.
struct NoConnection {};
}  // namespace

RunControl* Service::runControl() {
    return tlsLease != nullptr ? &tlsLease->run() : nullptr;
}

Database& Service::db() {
    Database* d = tlsLease != nullptr ? tlsLease->get() : nullptr;
    if (d == nullptr) throw NoConnection{};
    return *d;
}

int32_t Session::keep(std::unique_ptr<RecordSet> set) {
    int32_t setId = set->id;
    if (setId == 0) {
        do {
            nextSetId = nextSetId == INT32_MAX ? 1 : nextSetId + 1;
        } while (sets.count(nextSetId) != 0);
        setId = set->id = nextSetId;
    } else {
        drop(setId);
    }
    heldBytes += set->bytes;
    sets[setId] = std::move(set);
    return setId;
}

void Session::drop(int32_t setId) {
    auto it = sets.find(setId);
    if (it == sets.end()) return;
    heldBytes -= it->second->bytes;
    sets.erase(it);
}

bool Service::open(const ServiceConfig& config, std::string& error,
                   std::string* generatedPassword) {
    config_ = config;
    budget_.setLimit(config.maxMemory);
    std::error_code ec;
    std::filesystem::create_directories(config.dataDir, ec);
    if (ec) {
        error = "cannot create the data directory " + config.dataDir + ": " + ec.message();
        return false;
    }
    if (sqlite3_compileoption_used("ENABLE_PREUPDATE_HOOK") == 0) {
        error =
            "the SQLite library was built without its pre-update hook, which the "
            "full-text indexes need";
        return false;
    }
    path_ = (std::filesystem::path(config.dataDir) / "quirn.db").string();
    if (!accounts_.open(path_, config.fullSync, config.limits.sql, nullptr, true, error))
        return false;
    // Indexes were once kept by triggers, which need a trusted schema; the server keeps them
    // itself now.
    {
        std::vector<std::string> old;
        Stmt q = accounts_.prepare(
            "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND (name LIKE '%$ai' OR "
            "name LIKE '%$ad' OR name LIKE '%$au')");
        while (q && q.row()) old.push_back(q.text(0));
        q = Stmt();
        for (const auto& t : old) {
            const std::string drop = "DROP TRIGGER " + quoteIdent(t);
            if (!accounts_.exec(drop.c_str())) {
                error = "cannot take the old index triggers out: " + accounts_.lastError();
                return false;
            }
        }
    }
    // Pages the connections keep for reads: together at most half of SQLite's share of the
    // memory (a quarter of --max-memory), at most 16 MiB each.
    SqlLimits pooled = config.limits.sql;
    const int connections = std::max(1, config.limits.connections);
    pooled.cacheKiB = static_cast<int>(std::clamp<uint64_t>(
        config.maxMemory / 4 / 2 / static_cast<uint64_t>(connections) / 1024, 1024, 16384));
    // With full syncs, the requests' writers share them: each waits for a sync of the log
    // after its commit, and one sync serves every commit written before it began.
    if (config.fullSync) groupSync_ = std::make_unique<GroupSync>(path_ + "-wal");
    for (int i = 0; i < connections; ++i) {
        auto d = std::make_unique<Database>();
        if (!d->open(path_, config.fullSync, pooled, &ftsGeneration_, false, error)) return false;
        d->shareWriteLock(&writeLock_);
        d->shareGroupSync(groupSync_.get());
        // Checkpoints run on a thread of their own (below), not in a writer's commit.
        sqlite3_wal_autocheckpoint(d->handle(), 0);
        idle_.push_back(d.get());
        pool_.push_back(std::move(d));
    }
    if (!checkpoints_.open(path_, config.fullSync, config.limits.sql, nullptr, false, error))
        return false;
    sqlite3_wal_autocheckpoint(accounts_.handle(), 0);
    checkpointer_ = std::thread([this] {
        // Copies what the log holds into the database while writers go on; a passive
        // checkpoint never waits for them or for readers. About once a second it also merges
        // the full-text indexes that changed much, and gives memory back once requests stop.
        std::unique_lock g(checkpointMu_);
        for (unsigned round = 1; !checkpointStop_; ++round) {
            checkpointWake_.wait_for(g, std::chrono::milliseconds(100));
            if (checkpointStop_) break;
            g.unlock();
            sqlite3_wal_checkpoint_v2(checkpoints_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                      nullptr, nullptr);
            if (round % 10 == 0) {
                mergeChurnedIndexes();
                releaseIdleMemory();
            }
            g.lock();
        }
    });
    Stmt count = accounts_.prepare("SELECT count(*) FROM quirn_users");
    if (!count || !count.row()) {
        error = accounts_.lastError();
        return false;
    }
    const bool firstStart = count.i64(0) == 0;
    // The statement's read must end here: the families below write with this connection while
    // other threads (the scheduler) write with theirs, and a stale read would fail those writes.
    count = Stmt();
    if (firstStart) {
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
    // An unknown account's password is checked against a hash of none, made as an account's
    // is, so that the check takes as long.
    dummyHash_ = hashPassword(randomPassword());
    if (dummyHash_.empty()) {
        error = "cannot make a password hash";
        return false;
    }
    for (auto& d : pool_) d->sharePause(&paused_);
    upSinceMs_ = steadyNowMs();
    setLogFolder(config.dataDir + "/logs");
    // Each family opens what it keeps, in the order of the table of families.
    for (const FamilyRow& f : Service::families())
        if (f.open != nullptr && !(this->*f.open)(error)) return false;
    return true;
}

void Service::close() {
    for (const FamilyRow& f : Service::families())
        if (f.close != nullptr) (this->*f.close)();

    {
        std::lock_guard g(sessionsMu_);
        sessions_.clear();
        clients_.clear();
    }
    if (checkpointer_.joinable()) {
        {
            std::lock_guard g(checkpointMu_);
            checkpointStop_ = true;
        }
        checkpointWake_.notify_all();
        checkpointer_.join();
        sqlite3_wal_checkpoint_v2(checkpoints_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                  nullptr, nullptr);
    }
    checkpoints_.close();
    std::lock_guard g(poolMu_);
    idle_.clear();
    pool_.clear();
    std::lock_guard a(accountsMu_);
    accounts_.close();
}

std::shared_ptr<Session> Service::findSession(const uint32_t id[2], int clientFd) {
    std::shared_ptr<Session> found;
    int orphans = 0;
    {
        std::lock_guard g(sessionsMu_);
        const int64_t now = steadyNowMs();
        orphans = endOrphans(now);
        auto it = sessions_.find(key(id));
        if (it != sessions_.end()) {
            const Session& s = *it->second;
            // Its client came back too late: the session had ended by then.
            if (s.orphanedAt != 0 && !s.orphanedIdle && !config_.limits.keepSessions &&
                now - s.orphanedAt >= int64_t{config_.limits.sessionGraceSeconds} * 1000) {
                endLocked(it);
                ++orphans;
            } else {
                found = it->second;
                carries(found, clientFd);
            }
        }
    }
    if (orphans > 0)
        logLine("ended " + std::to_string(orphans) +
                " session(s) whose client had closed its connections");
    return found;
}

bool Service::knowsSession(const uint32_t id[2]) {
    const std::shared_ptr<Session> s = findSession(id, -1);
    return s != nullptr && !s->ended;
}

void Service::endSessionsOf(const std::string& user) {
    std::lock_guard g(sessionsMu_);
    ++accountChanges_;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second->user == user)
            endLocked(it++);
        else
            ++it;
    }
}

int32_t Service::stopped(Session& s, int32_t otherwise) {
    RunControl* run = runControl();
    if (run == nullptr || run->reason == RunControl::kNone) return otherwise;
    switch (run->reason) {
        case RunControl::kTimeLimit:
            s.lastError = "the statement ran past the server's time limit (--statement-timeout " +
                          std::to_string(config_.limits.statementTimeoutMs / 1000) +
                          " s) and was stopped; nothing it changed was kept";
            logLine("statement time-out: session " + std::to_string(s.number) + " of " + s.user +
                    " from " + s.peer + " stopped after " +
                    std::to_string(config_.limits.statementTimeoutMs / 1000) + " s");
            break;
        case RunControl::kStopping:
            s.lastError = "the server is stopping; the statement was stopped";
            break;
        case RunControl::kLoggedOut:
            s.lastError = "the session logged out; the statement was stopped";
            break;
        default:
            s.lastError = "the client went away; the statement was stopped";
            break;
    }
    return kSqlError;
}

void Service::mergeChurnedIndexes() {
    // A full-text index that many rows went in and out of holds many segments and the marks
    // of deleted rows, and searches slow down until its segments are merged. Merged a little
    // at a time, each step a short write of its own in the writers' turn, so that writers
    // never wait long; a step that finds nothing to merge ends it.
    for (const std::string& fts : FullTextSync::takeChurned(kChurnBeforeMerge)) {
        const std::string merge = "INSERT INTO " + quoteIdent(fts) + "(" + quoteIdent(fts) +
                                  ", rank) VALUES('merge', 64)";
        int steps = 0;
        bool ok = true;
        for (; steps < 64; ++steps) {
            if (!writeLock_.take(nullptr)) break;
            const int64_t before = sqlite3_total_changes64(checkpoints_.handle());
            ok = checkpoints_.exec(merge.c_str());
            const int64_t work = sqlite3_total_changes64(checkpoints_.handle()) - before;
            writeLock_.give();
            if (!ok || work < 2) break;
        }
        // A table dropped since its rows changed has nothing left to merge.
        if (ok && steps > 0)
            logLine("merged the full-text index " + fts + " (" + std::to_string(steps) + " steps)");
    }
}

void Service::releaseIdleMemory() {
    // Once requests have stopped for a while, the connections' page caches and the heap's free
    // pages go back to the system; a busy server keeps them.
    const int64_t last = lastRequestMs_.load(std::memory_order_relaxed);
    if (last == releasedAfter_ || steadyNowMs() - last < kIdleBeforeRelease) return;
    releasedAfter_ = last;
    {
        std::lock_guard g(poolMu_);
        for (Database* d : idle_) sqlite3_db_release_memory(d->handle());
    }
    sqlite3_db_release_memory(checkpoints_.handle());
    malloc_trim(0);
}

Reply Service::handle(const RequestMessage& req, const std::atomic<bool>* stopping, int clientFd) {
    lastRequestMs_.store(steadyNowMs(), std::memory_order_relaxed);
    Reply r;
    r.session[0] = req.header.session[0];
    r.session[1] = req.header.session[1];
    if (req.header.version != quirn::wire::kVersion) {
        r.result = kBadVersion;
        return r;
    }
    if (isCommand(req, quirn::proto::cmd::kOpenConn)) return login(req, clientFd, stopping);
    if (isCommand(req, quirn::proto::cmd::kCheckServer)) return r;  // is the server there
    std::shared_ptr<Session> s = findSession(req.header.session, clientFd);
    if (s == nullptr) {
        r.result = kBadSession;
        return r;
    }
    // A logout does not wait behind its session's running statement: the session ends at
    // once, which stops that statement (nobody is left to take its answer), and the logout
    // then takes the session's turn.
    if (isCommand(req, quirn::proto::cmd::kCloseConn)) s->ended = true;
    std::lock_guard sessionLock(s->mu);
    if (s->ended && !isCommand(req, quirn::proto::cmd::kCloseConn)) {
        r.result = kBadSession;
        return r;
    }
    s->lastUsed = steadyNowMs();
    RunControl run;
    run.stopping = stopping;
    run.clientFd = clientFd;
    run.sessionEnded = &s->ended;
    if (config_.limits.statementTimeoutMs > 0)
        run.deadline = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(config_.limits.statementTimeoutMs);
    Lease lease(*this, run, s->user, isAdmin(s->role));
    tlsLease = &lease;
    struct Clear {
        ~Clear() { tlsLease = nullptr; }
    } clear;
    try {
        refreshRights(*s);
        Reply out = dispatch(*s, req);
        if (run.refusedPaused) {
            // Whatever the handler made of its refused commit, the client is told why.
            out = result(kServerPaused);
            s->lastError = "the server is paused: nothing is written until it continues";
        }
        out.session[0] = r.session[0];
        out.session[1] = r.session[1];
        if (out.data.size() > config_.limits.maxReplyBytes) {
            out.data.clear();
            out.result = kTooMuchData;
        }
        return out;
    } catch (const NoConnection&) {
        s->lastError =
            lease.overShare()
                ? "the account's share of the database connections (--db-connections-per-account " +
                      std::to_string(accountShare()) + ") stayed busy for the request's time limit"
                : "every database connection stayed busy for the request's time limit";
        r.result = kServerBusy;
    } catch (const std::bad_alloc&) {
        r.result = kNoMemory;
    } catch (const std::exception& e) {
        logLine(std::string("request failed: ") + e.what());
        r.result = kBadMessage;
    }
    return r;
}

Reply Service::login(const RequestMessage& req, int clientFd, const std::atomic<bool>* stopping) {
    Reply r;
    using Login = proto::LoginBlockWire;
    Reader body(req.body);
    std::string name, password, address;
    if (!proto::readText(body, 0, Login::name, name) ||
        !proto::readText(body, 0, Login::password, password)) {
        r.result = kBadArgument;
        return r;
    }
    proto::readText(body, 0, Login::address, address);  // the client's own, when it sent one
    name = ansiToUtf8(name);
    password = ansiToUtf8(password);
    const std::string peer = peerText(clientFd);
    const std::string host = peer.substr(0, peer.rfind(':'));  // the address without its port
    const std::string who = name + " from " + (peer.empty() ? "no address" : peer);
    auto refused = [&](int32_t code, const std::string& why) {
        logLine("login refused for " + who + ": " + why);
        r.result = code;
        return r;
    };

    // After repeated failures of the name or from the address a try waits before its password
    // is looked at (holding nothing that others wait for), or is refused at once.
    const LoginGuard::Turn turn = loginGuard_.admit(name, host, steadyNowMs());
    if (turn.refused) return refused(kWrongPassword, "too many failed logins, not tried");
    for (int64_t left = turn.waitMs; left > 0; left -= 50) {
        if (stopping != nullptr && stopping->load()) return refused(kServerBusy, "stopping");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }

    struct Account {
        bool found = false;
        std::string hash;
        int role = 0;
        bool disabled = false;
    };
    auto readAccount = [&] {
        Account a;
        std::lock_guard g(accountsMu_);
        Stmt q = accounts_.cached("SELECT hash, role, value2 FROM quirn_users WHERE name = ?");
        q.bind(1, name);
        if (q.row()) {
            a.found = true;
            a.hash = q.text(0);
            a.role = static_cast<int>(q.i64(1));
            a.disabled = (q.i64(2) & 1) != 0;
        }
        return a;
    };
    uint64_t seen = accountChanges_.load();
    Account account = readAccount();
    // The hash is slow on purpose; it runs without holding up other requests. An unknown
    // account is checked against a hash of no account, so that its answer takes as long as a
    // wrong password's and says the same: names of accounts cannot be told from the answers.
    const bool right = verifyPassword(password, account.found ? account.hash : dummyHash_);
    if (!right || !account.found) {
        loginGuard_.failed(name, host, steadyNowMs());
        return refused(kWrongPassword, account.found ? "wrong password" : "no such account");
    }
    loginGuard_.succeeded(name);
    // What the account may not do is told only to whoever knows its password.
    if (account.disabled) return refused(kDisabled, "the account is disabled");
    {
        std::lock_guard g(accountsMu_);
        if (const int32_t no = checkAddress(accounts_, name, clientFd); no != kOk)
            return refused(no, "client address not allowed");
    }
    auto s = std::make_shared<Session>();
    s->user = name;
    s->lastUsed = steadyNowMs();
    s->peer = peer;
    s->clientAddress = ansiToUtf8(address);
    s->loginTime = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    std::unique_lock g(sessionsMu_);
    while (accountChanges_.load() != seen) {
        // The account changed since it was read (disabled, deleted, another role): the
        // session enters with what it is now, or not at all.
        seen = accountChanges_.load();
        g.unlock();
        account = readAccount();
        if (!account.found) return refused(kWrongPassword, "no such account");
        if (account.disabled) return refused(kDisabled, "the account is disabled");
        g.lock();
    }
    s->role = account.role;
    bool accountFull = false;
    if (!makeRoom(name, isAdmin(account.role), steadyNowMs(), accountFull)) {
        g.unlock();
        return refused(kTooManyLogins, accountFull ? "the account has its most sessions"
                                                   : "every session slot it may take is in use");
    }
    do {
        if (getrandom(s->id, sizeof s->id, 0) != static_cast<ssize_t>(sizeof s->id)) {
            r.result = kNoMemory;
            return r;
        }
    } while ((s->id[0] == 0 && s->id[1] == 0) || sessions_.count(key(s->id)) != 0);
    s->number = ++sessionNumbers_;
    using Answer = proto::LoginReplyWire;
    Writer w;
    proto::RecordWriter(w, Answer::layout)
        .u32(Answer::one, 1)
        .u32(Answer::session0, s->id[0])
        .u32(Answer::session1, s->id[1])
        .i32(Answer::role, account.role)
        .text(Answer::name, ansiFit(name, Answer::name.width - 1))
        .text(Answer::server, "quirnd " QUIRN_VERSION_TEXT);
    r.data = std::move(w.bytes());
    r.session[0] = s->id[0];
    r.session[1] = s->id[1];
    carries(s, clientFd);
    sessions_[key(s->id)] = std::move(s);
    g.unlock();
    clusterEvent(ClusterEvent::kLogin, name, "");
    return r;
}

// A logout ends the session at once; the record sets it names belong to the session and end
// with it.
void Service::endSession(Session& s) {
    s.ended = true;
    std::lock_guard g(sessionsMu_);
    sessions_.erase(key(s.id));
}

std::vector<std::shared_ptr<Session>> Service::sessionList() {
    std::lock_guard g(sessionsMu_);
    std::vector<std::shared_ptr<Session>> list;
    list.reserve(sessions_.size());
    for (const auto& e : sessions_) list.push_back(e.second);
    return list;
}

int Service::sessionCount() {
    std::lock_guard g(sessionsMu_);
    return static_cast<int>(sessions_.size());
}

bool Service::endSessionNumbered(uint32_t number, std::string& user) {
    std::lock_guard g(sessionsMu_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const auto& e) { return e.second->number == number; });
    if (it == sessions_.end()) return false;
    it->second->ended = true;
    user = it->second->user;
    sessions_.erase(it);
    return true;
}

Service::Handler Service::handlerFor(uint16_t main, uint16_t sub) {
    const Route* r = findRoute(main, sub);
    return r == nullptr ? nullptr : r->handler;
}

Reply Service::dispatch(Session& s, const RequestMessage& req) {
    const Route* r = findRoute(req.main(), req.sub());
    if (r == nullptr) return result(kUnsupportedCommand);
    // The role a command needs is its row's, checked here for every command alike; a rule that
    // depends on what the request names (a grant on one table, one's own account) stays with
    // its family.
    if (!meets(s.role, r->need)) {
        if (r->why != nullptr) s.lastError = r->why;
        return result(r->refused);
    }
    Request request{*this, s, req};
    return r->handler(request);
}

ServiceFacts Service::facts() {
    ServiceFacts f;
    {
        // Each session's sets are its own request's to touch; the counts kept beside them
        // are read without waiting for a running statement.
        std::lock_guard g(sessionsMu_);
        f.sessions = static_cast<int>(sessions_.size());
    }
    if (groupSync_ != nullptr) {
        f.commits = groupSync_->commits();
        f.syncs = groupSync_->syncs();
    }
    f.recordSets = RecordSet::live.load();
    f.recordSetBytes = RecordSet::liveBytes.load();
    std::error_code ec;
    const std::filesystem::path db = std::filesystem::path(config_.dataDir) / "quirn.db";
    for (const char* suffix : {"", "-wal"}) {
        const uintmax_t n = std::filesystem::file_size(db.string() + suffix, ec);
        if (!ec) f.databaseBytes += n;
    }
    return f;
}

}  // namespace quirnd
