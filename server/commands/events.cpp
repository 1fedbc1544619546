// Scheduled events: requests the server keeps in quirn_events and runs at the times of their
// plan, on a thread of its own, as a session of the account that made them. An event's request
// takes the road of a client's request of the same account (its role read anew for every run,
// the authorizer, the statement time limit), so it can do nothing that account could not.
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/server_log.h"
#include "commands/cluster.h"
#include "commands/handlers.h"
#include "proto/commands.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "proto/wire.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

namespace {

namespace cmd = quirn::proto::cmd;

// The server's tables of this family: the events, and the cluster's white list and log, which
// the events' thread writes too.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS quirn_events(
  id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT NOT NULL, command INTEGER NOT NULL,
  body BLOB NOT NULL, start INTEGER NOT NULL, every INTEGER NOT NULL, next_run INTEGER,
  runs INTEGER NOT NULL DEFAULT 0, last_result INTEGER, last_run INTEGER,
  created TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX IF NOT EXISTS quirn_events_next ON quirn_events(next_run);
CREATE TABLE IF NOT EXISTS quirn_cluster_tables(
  grp TEXT NOT NULL, tbl TEXT NOT NULL UNIQUE COLLATE NOCASE,
  added TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY(grp, tbl));
CREATE TABLE IF NOT EXISTS quirn_cluster_log(
  id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, kind INTEGER NOT NULL,
  account TEXT NOT NULL, subject TEXT NOT NULL);
)";

using Head = proto::EventHeadWire;  // the block in front of the event's own data
constexpr size_t kEventHeadBytes = Head::layout.size;
using Entry = proto::EventEntryWire;
using Plan = proto::EventPlanWire;
constexpr int64_t kMaxEventsPerAccount = 256;
// What 18:1 answers for an event that has not run yet, and for one that does not exist.
constexpr int32_t kNotFinished = -9000;
constexpr int32_t kNoSuchEvent = -9003;

int64_t unixNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How an event's data becomes the request of its command. Texts travel with their terminator in
// an event, without it in the command itself; records are the same block either way.
enum class EventData { kSql, kText, kRecord, kNone };

EventData eventData(uint16_t main, uint16_t sub) {
    if (main == cmd::kExecSql.main) return EventData::kSql;
    struct Row {
        const quirn::proto::CommandInfo& row;
        EventData data;
    };
    static const Row kRows[] = {
        {cmd::kOptimizeTable, EventData::kText},
        {cmd::kBackupTable, EventData::kRecord},
        {cmd::kRestoreTable, EventData::kRecord},
        {cmd::kFileTransfer, EventData::kRecord},
    };
    for (const Row& r : kRows)
        if (r.row.main == main && r.row.sub == sub) return r.data;
    return EventData::kNone;
}

std::string commandName(uint32_t word) {
    return std::to_string(word & 0xFFFF) + ":" + std::to_string(word >> 16);
}

// The text of a listed event: its account, its command and what it runs.
std::string entryText(const std::string& owner, uint32_t word, const std::vector<uint8_t>& body) {
    const EventData kind =
        eventData(static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>(word >> 16));
    const std::string what = kind == EventData::kSql || kind == EventData::kText
                                 ? std::string(body.begin(), body.end())
                                 : "(" + std::to_string(body.size()) + " bytes)";
    return owner + " " + commandName(word) + " " + what;
}

uint64_t sessionKey(const uint32_t id[2]) {
    return id[0] | (static_cast<uint64_t>(id[1]) << 32);
}

}  // namespace

// Events of different accounts run side by side, each on a worker of its own, so that one
// account's long events never hold up another's; the events of one account run one after
// another, so that no account takes more than one worker.
class Service::EventWorkers {
  public:
    static constexpr size_t kWorkers = 4;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Database>> dbs;  // one per worker, for noting the runs
    std::vector<RunControl> runs;                // the bounds of each worker's own statements
    // Guarded by mu:
    std::mutex mu;
    std::condition_variable work;
    std::deque<DueEvent> queue;        // handed out, not yet taken by a worker
    std::set<int64_t> running;         // events handed out and not yet noted
    std::set<std::string> busyOwners;  // their accounts
    size_t idle = 0;                   // workers without an event
    bool stop = false;
};

bool Service::openEvents(std::string& error) {
    if (!accounts_.exec(kSchema)) {
        error = "cannot create the tables of the events and the cluster: " + accounts_.lastError();
        return false;
    }
    if (!eventsDb_.open(path_, config_.fullSync, config_.limits.sql, nullptr, false, error))
        return false;
    eventsDb_.shareWriteLock(&writeLock_);
    sqlite3_wal_autocheckpoint(eventsDb_.handle(), 0);
    auto workers = std::make_shared<EventWorkers>();
    workers->runs.resize(EventWorkers::kWorkers);
    for (size_t i = 0; i < EventWorkers::kWorkers; ++i) {
        auto d = std::make_unique<Database>();
        if (!d->open(path_, config_.fullSync, config_.limits.sql, nullptr, false, error))
            return false;
        d->shareWriteLock(&writeLock_);
        sqlite3_wal_autocheckpoint(d->handle(), 0);
        workers->runs[i].stopping = &schedulerStop_;
        d->setRun(&workers->runs[i]);
        workers->dbs.push_back(std::move(d));
    }
    eventWorkers_ = workers;
    startedAt_ = unixNow();
    schedulerStop_ = false;
    clusterEvent(ClusterEvent::kStart, "", "");
    workers->idle = EventWorkers::kWorkers;
    for (size_t i = 0; i < EventWorkers::kWorkers; ++i)
        workers->threads.emplace_back([this, i] { runEventWorker(i); });
    scheduler_ = std::thread([this] { runScheduler(); });
    return true;
}

void Service::closeEvents() {
    if (!scheduler_.joinable()) return;
    {
        std::lock_guard g(schedulerMu_);
        schedulerStop_ = true;
    }
    schedulerWake_.notify_all();
    scheduler_.join();
    // The running events stop with the server (their requests' bounds say so).
    EventWorkers& w = *eventWorkers_;
    {
        std::lock_guard g(w.mu);
        w.stop = true;
    }
    w.work.notify_all();
    for (auto& t : w.threads) t.join();
    w.threads.clear();
    // What the log was told last is written with no bounds: nothing else runs now.
    eventsDb_.setRun(nullptr);
    flushClusterLog(eventsDb_);
    eventsDb_.close();
    for (auto& d : w.dbs) d->setRun(nullptr);
    w.dbs.clear();
}

void Service::wakeScheduler() {
    {
        std::lock_guard g(schedulerMu_);
        schedulerWoken_ = true;
    }
    schedulerWake_.notify_one();
}

void Service::runScheduler() {
    RunControl run;
    run.stopping = &schedulerStop_;
    eventsDb_.setRun(&run);
    while (!schedulerStop_) {
        flushClusterLog(eventsDb_);
        handOutDueEvents();
        // Sleeps until the next event is due, a change or a finished event wakes it, or a
        // second passed (the clock may be set while it sleeps). Events due now are running or
        // wait for their account's other event or a free worker: the end of a run wakes it.
        int64_t waitMs = 1000;
        {
            Stmt q = eventsDb_.cached("SELECT min(next_run) FROM quirn_events");
            if (q && q.row() && sqlite3_column_type(q.get(), 0) != SQLITE_NULL) {
                const int64_t left = q.i64(0) * 1000 - unixNowMs();
                if (left > 0) waitMs = std::clamp<int64_t>(left, 5, 1000);
            }
        }
        std::unique_lock g(schedulerMu_);
        if (!schedulerWoken_ && !schedulerStop_)
            schedulerWake_.wait_for(g, std::chrono::milliseconds(waitMs));
        schedulerWoken_ = false;
    }
}

void Service::handOutDueEvents() {
    EventWorkers& w = *eventWorkers_;
    std::set<int64_t> running;
    std::set<std::string> busy;
    size_t free = 0;
    {
        std::lock_guard g(w.mu);
        free = w.idle > w.queue.size() ? w.idle - w.queue.size() : 0;
        running = w.running;
        busy = w.busyOwners;
    }
    if (free == 0) return;
    std::vector<DueEvent> due;
    {
        Stmt q = eventsDb_.cached(
            "SELECT id, owner, command, body, every, next_run FROM quirn_events WHERE next_run "
            "<= ? ORDER BY next_run, id");
        if (!q) return;
        q.bind(1, unixNow());
        while (due.size() < free && q.row()) {
            const int64_t id = q.i64(0);
            std::string owner = q.text(1);
            if (running.count(id) != 0 || busy.count(owner) != 0) continue;
            busy.insert(owner);
            DueEvent e;
            e.id = id;
            e.owner = std::move(owner);
            e.word = static_cast<uint32_t>(q.i64(2));
            e.body = q.blob(3);
            e.every = q.i64(4);
            e.due = q.i64(5);
            due.push_back(std::move(e));
        }
    }
    if (due.empty()) return;
    {
        std::lock_guard g(w.mu);
        for (auto& e : due) {
            w.running.insert(e.id);
            w.busyOwners.insert(e.owner);
            w.queue.push_back(std::move(e));
        }
    }
    w.work.notify_all();
}

void Service::runEventWorker(size_t i) {
    EventWorkers& w = *eventWorkers_;
    Database& d = *w.dbs[i];
    std::unique_lock g(w.mu);
    for (;;) {
        w.work.wait(g, [&] { return w.stop || !w.queue.empty(); });
        if (w.stop) return;
        const DueEvent e = std::move(w.queue.front());
        w.queue.pop_front();
        --w.idle;
        g.unlock();
        const bool noted = runDueEvent(e, d);
        g.lock();
        // A run that could not be noted (the server is paused, say) leaves the event due: it is
        // tried again after a pause, not at once.
        if (!noted) w.work.wait_for(g, std::chrono::seconds(1), [&] { return w.stop; });
        ++w.idle;
        w.running.erase(e.id);
        w.busyOwners.erase(e.owner);
        g.unlock();
        wakeScheduler();  // the account's next event, or another, may run now
        g.lock();
    }
}

int32_t Service::runEventAs(const std::string& owner, int role, uint32_t word,
                            const std::vector<uint8_t>& body, std::string& lastError) {
    // A session of the account that only the server knows: the request is checked and bounded
    // as the account's own would be, and deleting the account ends it.
    auto s = std::make_shared<Session>();
    s->user = owner;
    s->role = role;
    s->lastUsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    {
        std::lock_guard g(sessionsMu_);
        do {
            if (getrandom(s->id, sizeof s->id, 0) != static_cast<ssize_t>(sizeof s->id))
                return kNoMemory;
        } while ((s->id[0] == 0 && s->id[1] == 0) || sessions_.count(sessionKey(s->id)) != 0);
        sessions_[sessionKey(s->id)] = s;
    }
    RequestMessage req;
    req.header.commandWord = word;
    req.header.session[0] = s->id[0];
    req.header.session[1] = s->id[1];
    req.body = body;
    const Reply r = handle(req, &schedulerStop_, -1);
    {
        std::lock_guard g(sessionsMu_);
        const auto it = sessions_.find(sessionKey(s->id));
        if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    std::lock_guard g(s->mu);
    lastError = s->lastError;
    return r.result;
}

bool Service::runDueEvent(const DueEvent& e, Database& d) {
    const int64_t now = unixNow();
    // The account's rights as they are now, not as they were when it made the event.
    int role = -1;
    int32_t code = kOk;
    {
        Stmt a = d.cached("SELECT role, value2 FROM quirn_users WHERE name = ?");
        if (!a) return false;
        a.bind(1, e.owner);
        if (!a.row())
            code = kNoSuchUser;
        else if (a.i64(1) & 1)
            code = kDisabled;
        else
            role = static_cast<int>(a.i64(0));
    }
    std::string why;
    if (role >= 0) {
        code = runEventAs(e.owner, role, e.word, e.body, why);
    } else {
        why = code == kNoSuchUser ? "the account no longer exists; the event stops"
                                  : "the account is disabled";
    }
    std::string line = "event " + std::to_string(e.id) + " of " + e.owner + ", command " +
                       commandName(e.word) + ": result " + std::to_string(code);
    if (code < 0 && !why.empty()) line += ": " + why;
    logLine(line);

    // The next run: the first time of the plan after now (runs missed while the server was
    // down are not made up one by one). An event changed while it ran keeps its new plan.
    const bool again = e.every > 0 && code != kNoSuchUser;
    const int64_t next =
        again ? e.due + ((std::max(now, e.due) - e.due) / e.every + 1) * e.every : 0;
    Database::Transaction tx(d);
    Stmt up = d.cached(
        "UPDATE quirn_events SET runs = runs + 1, last_result = ?, last_run = ?, next_run = CASE "
        "WHEN next_run = ? THEN ? ELSE next_run END WHERE id = ?");
    if (!tx.ok() || !up) return false;
    up.bind(1, int64_t{code}).bind(2, now).bind(3, e.due).bind(5, e.id);
    if (again)
        up.bind(4, next);
    else
        up.bindNull(4);
    const bool ok = up.run();
    up = Stmt();
    if (ok && tx.commit()) return true;
    if (!schedulerStop_)
        logLine("event " + std::to_string(e.id) + ": its run could not be noted: " + d.lastError());
    return false;
}

namespace events {
Reply setEvent(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    // Events change or maintain data; an account that may only read has none to keep.
    const Reader b(req.body);
    uint32_t headLen = 0, start = 0, every = 0, target = 0, length = 0, version = 0, word = 0,
             total = 0;
    using Message = proto::MessageHeaderWire;
    constexpr size_t planAt = Head::plan.offset, messageAt = Head::message.offset;
    if (!proto::readU32(b, 0, Head::size, headLen) ||
        !proto::readU32(b, planAt, Plan::start, start) ||
        !proto::readU32(b, planAt, Plan::every, every) ||
        !proto::readU32(b, planAt, Plan::event, target) ||
        !proto::readU32(b, 0, Head::length, length) ||
        !proto::readU32(b, messageAt, Message::version, version) ||
        !proto::readU32(b, messageAt, Message::command, word) ||
        !proto::readU32(b, messageAt, Message::total, total))
        return result(kBadArgument);
    if (b.size() < kEventHeadBytes) return result(kBadArgument);
    // The head states the length of the event's message (its header, data and trailer) three
    // times; all must be that of the data that came.
    const uint64_t message = b.size() - kEventHeadBytes + wire::kEmptyMessageSize;
    if (length != message || total != message || headLen != message + 20 ||
        version != wire::kVersion)
        return result(kBadArgument);
    const auto main = static_cast<uint16_t>(word & 0xFFFF);
    const auto sub = static_cast<uint16_t>(word >> 16);
    const std::vector<uint8_t> data(req.body.begin() + kEventHeadBytes, req.body.end());
    if (data.size() > static_cast<size_t>(service.config_.limits.sql.maxSqlBytes))
        return result(kTooMuchData);

    std::vector<uint8_t> body;
    switch (eventData(main, sub)) {
        case EventData::kSql: {
            // Kept as UTF-8 (which the server takes as such) and run as TOV_ExecMgrSql runs it:
            // no record set is kept.
            const std::string sql = sqlText(data, sub);
            if (sql.empty()) return result(kBadArgument);
            // Checked now as the account's own statement would be: one it may not run is refused
            // here, and again at every run.
            Stmt st;
            if (const int32_t e = service.prepareAsAccount(s, sql, st); e != kOk) return result(e);
            word = wire::commandWord(cmd::kExecMgrSql.main, cmd::kExecMgrSql.sub);
            body.assign(sql.begin(), sql.end());
            break;
        }
        case EventData::kText: {
            const std::string text = b.textFrom(kEventHeadBytes);
            body.assign(text.begin(), text.end());
            break;
        }
        case EventData::kRecord:
            body = data;
            break;
        case EventData::kNone:
            return result(kUnsupportedCommand);
    }
    if (Service::handlerFor(static_cast<uint16_t>(word & 0xFFFF),
                            static_cast<uint16_t>(word >> 16)) == nullptr)
        return result(kUnsupportedCommand);

    const int64_t first = start == 0 ? unixNow() : int64_t{start};
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kServerBusy));
    // The columns an added and a changed event both set: the changed event runs as the
    // account that changed it, whose rights were checked.
    const auto bindEvent = [&](Stmt& st) -> Stmt& {
        return st.bind(1, s.user)
            .bind(2, int64_t{word})
            .bindBlob(3, body.data(), body.size())
            .bind(4, first)
            .bind(5, int64_t{every})
            .bind(6, first);
    };
    int64_t id = target;
    if (target == 0) {
        Stmt n = service.db().prepare("SELECT count(*) FROM quirn_events WHERE owner = ?");
        n.bind(1, s.user);
        if (!n.row()) return result(kNoMemory);
        if (n.i64(0) >= kMaxEventsPerAccount) {
            s.lastError =
                "an account keeps at most " + std::to_string(kMaxEventsPerAccount) + " events";
            return result(kNoMemory);
        }
        n = Stmt();
        Stmt ins = service.db().prepare(
            "INSERT INTO quirn_events(owner, command, body, start, every, next_run) "
            "VALUES(?, ?, ?, ?, ?, ?)");
        if (!bindEvent(ins).run()) return result(kNoMemory);
        id = sqlite3_last_insert_rowid(service.db().handle());
    } else {
        Stmt o = service.db().prepare("SELECT owner FROM quirn_events WHERE id = ?");
        o.bind(1, id);
        if (!o.row()) return result(kNoSuchEvent);
        if (o.text(0) != s.user && !isAdmin(s.role)) return result(kNoRight);
        o = Stmt();
        Stmt up = service.db().prepare(
            "UPDATE quirn_events SET owner = ?, command = ?, body = ?, start = ?, every = ?, "
            "next_run = ? WHERE id = ?");
        if (!bindEvent(up).bind(7, id).run()) return result(kNoMemory);
    }
    if (!tx.commit()) return result(service.stopped(s, kNoMemory));
    service.wakeScheduler();
    Reply r;
    Writer w;
    w.u32(static_cast<uint32_t>(id));
    r.data = std::move(w.bytes());
    r.result = static_cast<int32_t>(std::min<int64_t>(id, INT32_MAX));
    return r;
}

Reply queryEvent(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    uint32_t id = 0;
    if (!Reader(req.body).u32(0, id)) return result(kBadArgument);
    Stmt q = service.db().prepare("SELECT owner, runs, last_result FROM quirn_events WHERE id = ?");
    q.bind(1, int64_t{id});
    if (!q.row() || (q.text(0) != s.user && !isAdmin(s.role))) return result(kNoSuchEvent);
    if (q.i64(1) == 0) return result(kNotFinished);
    return result(static_cast<int32_t>(q.i64(2)));
}

Reply deleteEvents(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const Reader b(req.body);
    uint32_t from = 0, to = 0;
    if (!b.u32(0, from) || !b.u32(4, to)) return result(kBadArgument);
    to = std::max(from, to);
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kServerBusy));
    Stmt n = service.db().prepare("SELECT count(*) FROM quirn_events WHERE id BETWEEN ? AND ?");
    n.bind(1, int64_t{from}).bind(2, int64_t{to});
    const int64_t existing = n.row() ? n.i64(0) : 0;
    n = Stmt();
    Stmt del = service.db().prepare(
        "DELETE FROM quirn_events WHERE id BETWEEN ? AND ? AND (owner = ? OR ?)");
    del.bind(1, int64_t{from})
        .bind(2, int64_t{to})
        .bind(3, s.user)
        .bind(4, int64_t{isAdmin(s.role)});
    if (!del.run()) return result(kNoMemory);
    const int64_t gone = sqlite3_changes64(service.db().handle());
    del = Stmt();
    if (gone == 0) return result(existing > 0 ? kNoRight : kNoSuchEvent);
    if (!tx.commit()) return result(service.stopped(s, kNoMemory));
    service.wakeScheduler();
    return result(static_cast<int32_t>(std::min<int64_t>(gone, INT32_MAX)));
}

Reply listEvents(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const Reader b(req.body);
    uint32_t room = 0, only = 0;
    if (!b.u32(0, room) || !b.u32(4, only)) return result(kBadArgument);
    const bool queue = req.sub() == cmd::kGetEventQueue.sub;
    Stmt q = service.db().prepare(
        std::string("SELECT id, owner, command, body, start, every, next_run, runs, last_result "
                    "FROM quirn_events WHERE (?1 = 0 OR id = ?1) AND (?2 OR owner = ?3)") +
        (queue ? " AND next_run IS NOT NULL ORDER BY next_run, id" : " ORDER BY id") + " LIMIT ?4");
    q.bind(1, int64_t{only})
        .bind(2, int64_t{isAdmin(s.role)})
        .bind(3, s.user)
        .bind(4, int64_t{room});
    Writer w;
    w.u32(0);  // the reply's length, set below
    w.u32(0);  // the count, set below
    uint32_t count = 0;
    while (q.row()) {
        const auto id = static_cast<uint32_t>(q.i64(0));
        const auto word = static_cast<uint32_t>(q.i64(2));
        const int64_t when = queue ? q.i64(6) : q.i64(4);
        // The plan as SetEvent takes it, naming this event: sent back, it changes the event.
        Writer plan;
        proto::RecordWriter(plan, Plan::layout)
            .u32(Plan::start, static_cast<uint32_t>(std::clamp<int64_t>(when, 0, UINT32_MAX)))
            .u32(Plan::every, static_cast<uint32_t>(q.i64(5)))
            .u32(Plan::event, id);
        proto::RecordWriter(w, Entry::layout)
            .u32(Entry::id, id)
            .bytes(Entry::plan, plan.bytes().data(), plan.size())
            .u32(Entry::lastResult,
                 queue ? static_cast<uint32_t>(q.i64(7) == 0 ? kNotFinished
                                                             : static_cast<int32_t>(q.i64(8)))
                       : word)
            .text(Entry::text,
                  ansiFit(entryText(q.text(1), word, q.blob(3)), Entry::text.width - 1));
        ++count;
    }
    return listReply(std::move(w), count);
}
}  // namespace events

}  // namespace quirnd
