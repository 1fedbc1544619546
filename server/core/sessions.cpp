// The table of sessions: which connections carried each session, when its client has gone,
// and the room a login finds.
//
// The client library keeps a pool of sockets per server and sends a session's requests on
// whichever is free (and on a new one after a failed try), so one connection carries the
// requests of several sessions of a process and one session travels on several connections.
// The sessions and connections that ever shared one make one client: while any of its
// connections is open, each of its sessions may see its next request on it. When the last
// one closes, the client has gone (a process that exits closes all of them at once), and its
// sessions are orphaned: ended at once when a slot is needed, else after the grace.
#include <algorithm>

#include "base/server_log.h"
#include "core/service.h"

namespace quirnd {

struct SessionClient {
    std::vector<int> connections;  // the open ones
    std::vector<std::weak_ptr<Session>> sessions;
};

namespace {

// Sessions whose objects are gone leave the list.
void prune(SessionClient& c) {
    std::erase_if(c.sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
}

// The client has an open connection again: its sessions are no longer orphaned.
void comeBack(SessionClient& c) {
    for (const auto& w : c.sessions)
        if (auto s = w.lock()) s->orphanedAt = 0;
}

}  // namespace

void Service::carries(const std::shared_ptr<Session>& s, int clientFd) {
    // Sessions of scheduled events, and requests that came on no socket, have no client.
    if (config_.limits.keepSessions || clientFd < 0 || s->number == 0) return;
    std::shared_ptr<SessionClient>& conn = clients_[clientFd];
    std::shared_ptr<SessionClient>& mine = s->client;
    if (conn && conn == mine) return;  // the usual case: nothing new
    if (!conn && !mine) {
        conn = mine = std::make_shared<SessionClient>();
        mine->connections.push_back(clientFd);
        mine->sessions.push_back(s);
        return;
    }
    if (!conn) {
        // A connection new to the session joins its client.
        conn = mine;
        const bool wasGone = mine->connections.empty();
        mine->connections.push_back(clientFd);
        if (wasGone) comeBack(*mine);
        return;
    }
    if (!mine) {
        mine = conn;
        conn->sessions.push_back(s);
        return;
    }
    // Two clients met on one connection: they are one. The smaller joins the larger.
    std::shared_ptr<SessionClient> into = conn, from = mine;
    prune(*into);
    prune(*from);
    if (into->sessions.size() + into->connections.size() <
        from->sessions.size() + from->connections.size())
        std::swap(into, from);
    for (const int fd : from->connections) {
        into->connections.push_back(fd);
        clients_[fd] = into;
    }
    for (const auto& w : from->sessions) {
        if (auto other = w.lock()) {
            other->client = into;
            into->sessions.push_back(w);
        }
    }
    comeBack(*into);
}

void Service::connectionClosed(int clientFd, bool idle) {
    std::lock_guard g(sessionsMu_);
    const auto it = clients_.find(clientFd);
    if (it == clients_.end()) return;
    const std::shared_ptr<SessionClient> c = it->second;
    clients_.erase(it);
    std::erase(c->connections, clientFd);
    prune(*c);
    if (!c->connections.empty()) return;
    const int64_t now = steadyNowMs();
    for (const auto& w : c->sessions) {
        if (auto s = w.lock()) {
            s->orphanedAt = now;
            s->orphanedIdle = idle;
        }
    }
}

void Service::endLocked(std::map<uint64_t, std::shared_ptr<Session>>::iterator it) {
    // Its running statement stops, and its next request gets -3208.
    it->second->ended = true;
    sessions_.erase(it);
}

int Service::endOrphans(int64_t now) {
    if (config_.limits.keepSessions || now < nextOrphanSweep_) return 0;
    nextOrphanSweep_ = now + 250;
    const int64_t grace = int64_t{config_.limits.sessionGraceSeconds} * 1000;
    int ended = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Session& s = *it->second;
        if (s.orphanedAt != 0 && !s.orphanedIdle && now - s.orphanedAt >= grace) {
            endLocked(it++);
            ++ended;
        } else {
            ++it;
        }
    }
    return ended;
}

bool Service::makeRoom(const std::string& user, bool admin, int64_t now, bool& accountFull) {
    const ServiceLimits& l = config_.limits;
    // Of the sessions of the account (all: mine), the one gone longest, else those idle past
    // the session timeout; false when none could go.
    auto free = [&](bool mine) {
        auto gone = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            const Session& s = *it->second;
            if (s.number == 0 || s.orphanedAt == 0 || (mine && s.user != user)) continue;
            if (gone == sessions_.end() || s.orphanedAt < gone->second->orphanedAt) gone = it;
        }
        if (gone != sessions_.end()) {
            endLocked(gone);
            return true;
        }
        // Clients that went away without logging out, before their connections were followed
        // (or with --keep-sessions), leave sessions behind; the ones idle for long make room.
        const int64_t cut = now - int64_t{l.sessionIdleSeconds} * 1000;
        bool any = false;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const Session& s = *it->second;
            if (s.number != 0 && s.lastUsed < cut && (!mine || s.user == user)) {
                endLocked(it++);
                any = true;
            } else {
                ++it;
            }
        }
        return any;
    };
    // Sessions of scheduled events are the server's own and take no slot.
    auto count = [&](bool mine) {
        return std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& e) {
            return e.second->number != 0 && (!mine || e.second->user == user);
        });
    };
    accountFull = false;
    if (!admin) {
        while (count(true) >= l.maxSessionsPerAccount) {
            if (!free(true)) {
                accountFull = true;
                return false;
            }
        }
    }
    // The last slots are the administrators' (one slot stays open to anyone).
    const int reserved = admin ? 0 : std::clamp(l.adminSessions, 0, l.maxSessions - 1);
    while (count(false) >= l.maxSessions - reserved)
        if (!free(false)) return false;
    return true;
}

void Service::accountChanged(const std::string& user, int role, bool disabled) {
    std::lock_guard g(sessionsMu_);
    ++accountChanges_;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second->user != user) {
            ++it;
        } else if (disabled) {
            endLocked(it++);
        } else {
            it->second->role = role;
            ++it;
        }
    }
}

}  // namespace quirnd
