// The cluster: quirnd is a cluster of one node, itself. Its white list names the groups of the
// cluster and the tables that belong to them (a table in one group at most); only tables on the
// list have nodes that hold them. The cluster log keeps what happened on the node: its starts,
// logins, tables made and dropped, backups and changes of the white list.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "commands/cluster.h"
#include "commands/handlers.h"
#include "proto/commands.h"
#include "proto/layouts.h"
#include "proto/results.h"

namespace quirnd {

using namespace quirn;

namespace {

namespace cmd = quirn::proto::cmd;

constexpr size_t kMaxNotes = 100000;            // waiting to be written; more are dropped
using LogQuery = proto::ClusterLogQueryWire;    // the query of 102:10
using LogRecord = proto::ClusterLogRecordWire;  // one record of its reply
constexpr uint32_t kMaxLogRecords = 8095;       // one reply of 102:10

struct KindName {
    Service::ClusterEvent kind;
    const char* name;
};
constexpr KindName kKinds[] = {
    {Service::ClusterEvent::kStart, "start"},
    {Service::ClusterEvent::kLogin, "login"},
    {Service::ClusterEvent::kTableCreated, "create"},
    {Service::ClusterEvent::kTableDropped, "drop"},
    {Service::ClusterEvent::kBackup, "backup"},
    {Service::ClusterEvent::kWhiteList, "whitelist"},
};

// The kind a filter names: 0 for an empty one (any kind), -1 for an unknown one.
int kindOf(const std::string& name) {
    if (name.empty()) return 0;
    for (const KindName& k : kKinds)
        if (name == k.name) return static_cast<int>(k.kind);
    return -1;
}

std::string utcTime(int64_t at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The node's name: the name of the machine it runs on.
const std::string& nodeName() {
    static const std::string name = [] {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0)
            return std::string("localhost");
        return std::string(host);
    }();
    return name;
}

// What a log record says.
std::string noteText(int kind, const std::string& account, const std::string& subject) {
    switch (static_cast<Service::ClusterEvent>(kind)) {
        case Service::ClusterEvent::kStart:
            return "node " + nodeName() + " started";
        case Service::ClusterEvent::kLogin:
            return "login " + account;
        case Service::ClusterEvent::kTableCreated:
            return "table " + subject + " created";
        case Service::ClusterEvent::kTableDropped:
            return "table " + subject + " dropped by " + account;
        case Service::ClusterEvent::kBackup:
            return "backup " + subject + " by " + account;
        case Service::ClusterEvent::kWhiteList:
            return subject + " by " + account;
    }
    return subject;
}

}  // namespace

int64_t unixNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

bool flaggedText(const Reader& b, size_t& at, std::string& utf8) {
    const std::string text = b.textFrom(at);
    const size_t end = at + text.size();
    if (!b.has(end, 2) || b.data()[end] != 0 || b.data()[end + 1] != 0) return false;
    at = end + 2;
    utf8 = ansiToUtf8(text);
    return true;
}

bool lastText(const Reader& b, size_t at, std::string& utf8) {
    if (at > b.size()) return false;
    const std::string text(reinterpret_cast<const char*>(b.data()) + at, b.size() - at);
    if (text.find('\0') != std::string::npos) return false;
    utf8 = ansiToUtf8(text);
    return true;
}

Reply joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ";") + n;
    return textReply(text);
}

void Service::clusterEvent(ClusterEvent kind, const std::string& account,
                           const std::string& subject) {
    bool first = false;
    {
        std::lock_guard g(clusterMu_);
        if (clusterNotes_.size() >= kMaxNotes) return;
        first = clusterNotes_.empty();
        clusterNotes_.push_back(ClusterNote{unixNow(), kind, account, subject});
    }
    if (first) wakeScheduler();
}

void Service::flushClusterLog(Database& d) {
    // A reader of the log waits for notes another thread is writing now.
    std::lock_guard writing(clusterFlushMu_);
    std::vector<ClusterNote> notes;
    {
        std::lock_guard g(clusterMu_);
        notes.swap(clusterNotes_);
    }
    if (notes.empty()) return;
    bool ok = false;
    {
        Database::Transaction tx(d);
        ok = tx.ok();
        for (const ClusterNote& n : notes) {
            if (!ok) break;
            Stmt ins = d.cached(
                "INSERT INTO quirn_cluster_log(at, kind, account, subject) VALUES(?, ?, ?, ?)");
            ok = ins && ins.bind(1, n.at)
                            .bind(2, int64_t{static_cast<int>(n.kind)})
                            .bind(3, n.account)
                            .bind(4, n.subject)
                            .run();
            if (ok && n.kind == ClusterEvent::kTableDropped) {
                // A table that is gone has no place on the white list (nor has a new table of
                // its name).
                Stmt del = d.cached("DELETE FROM quirn_cluster_tables WHERE tbl = ?");
                ok = del && del.bind(1, n.subject).run();
            }
        }
        ok = ok && tx.commit();
    }
    if (ok) return;
    // Kept for the next try, before those noted since.
    std::lock_guard g(clusterMu_);
    notes.insert(notes.end(), std::make_move_iterator(clusterNotes_.begin()),
                 std::make_move_iterator(clusterNotes_.end()));
    clusterNotes_.swap(notes);
}

namespace cluster {
Reply clusterWhiteList(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    service.flushClusterLog(service.db());  // tables dropped before this leave the list first
    const Reader b(req.body);
    const uint16_t sub = req.sub();
    if (sub == cmd::kClusterGetGroups.sub) {
        std::vector<std::string> groups;
        Stmt q = service.db().prepare("SELECT DISTINCT grp FROM quirn_cluster_tables ORDER BY grp");
        while (q.row()) groups.push_back(q.text(0));
        return joinedNames(groups);
    }
    if (sub == cmd::kClusterGetGroupTables.sub) {
        std::string group;
        if (!lastText(b, 0, group)) return result(kBadArgument);
        std::vector<std::string> tables;
        Stmt q =
            service.db().prepare("SELECT tbl FROM quirn_cluster_tables WHERE grp = ? ORDER BY tbl");
        q.bind(1, group);
        while (q.row()) tables.push_back(q.text(0));
        if (tables.empty()) return result(kNoSuchServerGroup);
        return joinedNames(tables);
    }
    // The white list decides which tables the cluster holds: those who manage tables edit it
    // (the route table holds the others to that).
    std::string group, table;
    if (sub == cmd::kClusterDeleteGroup.sub) {
        if (!lastText(b, 0, group)) return result(kBadArgument);
        Stmt del = service.db().prepare("DELETE FROM quirn_cluster_tables WHERE grp = ?");
        del.bind(1, group);
        if (!del.run()) return result(kWhiteListGroupRemoveFailed);
        if (sqlite3_changes64(service.db().handle()) == 0) return result(kNoSuchServerGroup);
        service.clusterEvent(Service::ClusterEvent::kWhiteList, s.user,
                             "group " + group + " deleted");
        return result(kOk);
    }
    size_t at = 0;
    if (!flaggedText(b, at, group) || !lastText(b, at, table)) return result(kBadArgument);
    if (sub == cmd::kClusterAddTable.sub) {
        if (!isValidName(group, 63)) {
            s.lastError = "a group name is 1 to 63 letters, digits and _";
            return result(kWhiteListAddFailed);
        }
        TableDef def;
        if (!service.loadTable(table, def)) {
            s.lastError = "no table " + table;
            return result(kWhiteListAddFailed);
        }
        Database::Transaction tx(service.db());
        if (!tx.ok()) return result(service.stopped(s, kWhiteListAddFailed));
        Stmt e = service.db().prepare("SELECT grp FROM quirn_cluster_tables WHERE tbl = ?");
        e.bind(1, def.name);
        if (e.row()) {
            s.lastError = "the table " + def.name + " is in the group " + e.text(0);
            return result(kWhiteListTableExists);
        }
        e = Stmt();
        Stmt ins = service.db().prepare("INSERT INTO quirn_cluster_tables(grp, tbl) VALUES(?, ?)");
        ins.bind(1, group).bind(2, def.name);
        if (!ins.run()) return result(kWhiteListAddFailed);
        ins = Stmt();
        if (!tx.commit()) return result(service.stopped(s, kWhiteListAddFailed));
        service.clusterEvent(Service::ClusterEvent::kWhiteList, s.user,
                             "table " + def.name + " added to group " + group);
        return result(kOk);
    }
    Stmt del = service.db().prepare("DELETE FROM quirn_cluster_tables WHERE grp = ? AND tbl = ?");
    del.bind(1, group).bind(2, table);
    if (!del.run() || sqlite3_changes64(service.db().handle()) == 0)
        return result(kWhiteListRemoveFailed);
    service.clusterEvent(Service::ClusterEvent::kWhiteList, s.user,
                         "table " + table + " deleted from group " + group);
    return result(kOk);
}

Reply clusterNodes(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const Reader b(req.body);
    const uint16_t sub = req.sub();
    if (sub == cmd::kClusterGetTableNodes.sub) {
        std::string table;
        if (!lastText(b, 0, table)) return result(kBadArgument);
        // Only the tables of the white list are held by nodes of the cluster.
        Stmt q = service.db().prepare(
            "SELECT 1 FROM quirn_cluster_tables c JOIN quirn_tables t ON t.name = c.tbl "
            "WHERE c.tbl = ?");
        q.bind(1, table);
        if (!q.row()) {
            s.lastError = "the table " + table + " is not on the cluster's white list";
            return result(kClusterNodesFailed);
        }
        return textReply(nodeName());
    }
    if (sub == cmd::kClusterRemoveNode.sub) {
        std::string node;
        if (!lastText(b, 0, node)) return result(kBadArgument);
        // The one node is the server answering: it cannot take itself out.
        return result(node == nodeName() ? kRemoveSelf : kNoSuchServerGroup);
    }
    // Every node with its state: this one, online since it started.
    const int sessions = service.sessionCount();
    Stmt t = service.db().prepare("SELECT count(*) FROM quirn_tables");
    const int64_t tables = t.row() ? t.i64(0) : 0;
    std::string text = "node\tstate\tstarted\tsessions\ttables\n";
    text += nodeName() + "\tonline\t" + utcTime(service.startedAt_) + "\t" +
            std::to_string(sessions) + "\t" + std::to_string(tables) + "\n";
    return textReply(text);
}

Reply clusterLog(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    // The log tells who logged in when: it is the administrators'.
    service.flushClusterLog(service.db());
    const Reader b(req.body);
    const uint16_t sub = req.sub();
    if (sub == cmd::kClusterLogGetRemoteNodes.sub) {
        std::string node;
        if (!lastText(b, 0, node)) return result(kBadArgument);
        // The nodes of the log other than the one named (empty: other than this one).
        const bool self = node.empty() || node == nodeName();
        return textReply(self ? std::string() : nodeName());
    }
    if (sub == cmd::kClusterLogGetLocalNodes.sub) {
        std::string account, kindName;
        size_t at = 0;
        uint32_t after = 0;
        if (!flaggedText(b, at, account) || !flaggedText(b, at, kindName) || !b.u32(at, after) ||
            b.size() != at + 4)
            return result(kBadArgument);
        const int kind = kindOf(kindName);
        if (kind < 0) return result(kBadArgument);
        Stmt q = service.db().prepare(
            "SELECT 1 FROM quirn_cluster_log WHERE (?1 = '' OR account = ?1) AND (?2 = 0 OR "
            "kind = ?2) AND id > ?3 LIMIT 1");
        q.bind(1, account).bind(2, int64_t{kind}).bind(3, int64_t{after});
        return textReply(q.row() ? nodeName() : std::string());
    }
    // 102:10: the query, two zero bytes, then the room.
    std::string account, day, kindName;
    uint32_t after = 0, room = 0;
    constexpr size_t kRoomAt = LogQuery::layout.size + 2;
    if (b.size() != kRoomAt + 4 || !proto::readText(b, 0, LogQuery::account, account) ||
        !proto::readText(b, 0, LogQuery::day, day) ||
        !proto::readText(b, 0, LogQuery::kind, kindName) ||
        !proto::readU32(b, 0, LogQuery::after, after) || !b.u32(kRoomAt, room))
        return result(kBadArgument);
    account = ansiToUtf8(account);
    const int kind = kindOf(kindName);
    if (kind < 0) return result(kBadArgument);
    int64_t since = 0;
    if (!day.empty()) {
        Stmt d = service.db().prepare("SELECT unixepoch(?)");
        d.bind(1, day);
        if (!d.row() || sqlite3_column_type(d.get(), 0) == SQLITE_NULL) return result(kBadArgument);
        since = d.i64(0);
    }
    Stmt q = service.db().prepare(
        "SELECT id, at, kind, account, subject FROM quirn_cluster_log WHERE (?1 = '' OR account "
        "= ?1) AND (?2 = 0 OR kind = ?2) AND id > ?3 AND at >= ?4 ORDER BY id LIMIT ?5");
    q.bind(1, account)
        .bind(2, int64_t{kind})
        .bind(3, int64_t{after})
        .bind(4, since)
        .bind(5, int64_t{std::min(room, kMaxLogRecords)});
    Writer w;
    w.u32(0);  // the reply's length, set below
    w.u32(0);  // the count, set below
    uint32_t count = 0;
    while (q.row()) {
        proto::RecordWriter(w, LogRecord::layout)
            .u32(LogRecord::id, static_cast<uint32_t>(q.i64(0)))
            .u32(LogRecord::at, static_cast<uint32_t>(std::clamp<int64_t>(q.i64(1), 0, UINT32_MAX)))
            .u32(LogRecord::kind, static_cast<uint32_t>(q.i64(2)))
            .text(LogRecord::text,
                  ansiFit(noteText(static_cast<int>(q.i64(2)), q.text(3), q.text(4)),
                          LogRecord::text.width - 1));
        ++count;
    }
    return listReply(std::move(w), count);
}
}  // namespace cluster

}  // namespace quirnd
