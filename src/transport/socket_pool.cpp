#include "transport/socket_pool.h"

#include <cstdio>

#include "platform/clock.h"
#include "proto/results.h"
#include "support/log.h"

namespace quirn {

void formatIPv4(uint32_t a, char out[16]) {
    std::snprintf(out, 16, "%d.%d.%d.%d", static_cast<int>(a & 0xFF),
                  static_cast<int>((a >> 8) & 0xFF), static_cast<int>((a >> 16) & 0xFF),
                  static_cast<int>(a >> 24));
}

namespace {
// The pooled socket this thread released last (only compared, never followed: it may be gone).
thread_local const CHSocketClient* t_lastReleased = nullptr;
}  // namespace

CTovSockets& socketPool() {
    static CTovSockets pool;
    return pool;
}

CTovSockets::~CTovSockets() {
    std::lock_guard g(m_lock);
    for (auto& [k, server] : m_servers)
        for (PooledSocket& e : server.sockets) e.socket->Close();
    m_servers.clear();
    m_where.clear();
}

void CTovSockets::unidle(PooledSocket& e) {
    // The last idle entry takes its place: the order of the stack below the top matters only
    // for which idle socket is found first.
    std::vector<PooledSocket*>& idle = e.server->idle;
    PooledSocket* last = idle.back();
    idle[e.idleAt] = last;
    last->idleAt = e.idleAt;
    idle.pop_back();
}

std::unique_ptr<CHSocketClient> CTovSockets::forgetLocked(PooledSocket& e) {
    if (!e.inUse) unidle(e);
    std::unique_ptr<CHSocketClient> s = std::move(e.socket);
    const auto it = m_where.find(s.get());
    if (it != m_where.end()) {
        e.server->sockets.erase(it->second);
        m_where.erase(it);
    }
    return s;
}

std::unique_ptr<CHSocketClient> CTovSockets::connect(uint32_t address, uint32_t port, bool& threw) {
    threw = false;
    try {
        auto s = std::make_unique<CHSocketClient>();
        char text[16];
        formatIPv4(address, text);
        if (s->InitSocket(text, static_cast<uint16_t>(port)) != 0) return nullptr;
        return s;
    } catch (...) {
        threw = true;
        return nullptr;
    }
}

void CTovSockets::destroy(CHSocketClient* s) {
    if (s == nullptr) return;
    s->Close();
    delete s;
}

int CTovSockets::SelectSocket(CHSocketClient** socketOut, uint32_t address, uint32_t port,
                              uint32_t* serialOut) {
    *socketOut = nullptr;
    int count = 0;
    const int64_t now = platform::nowSeconds();
    std::unique_ptr<CHSocketClient> stale;
    {
        std::lock_guard g(m_lock);
        Server& server = m_servers[key(address, port)];
        count = static_cast<int>(server.sockets.size());
        // From the top of the idle stack, the socket released last. One idle socket older
        // than 300 seconds is retired per selection; further old ones are passed over and stay.
        std::vector<PooledSocket*>& idle = server.idle;
        // First the socket this thread gave back last, if it is idle: the server's side of
        // that connection is the one this thread worked with, which keeps both warm.
        const auto mine = m_where.find(t_lastReleased);
        if (mine != m_where.end()) {
            PooledSocket& e = *mine->second;
            if (e.server == &server && !e.inUse && now - e.openedAt <= kMaxAgeSeconds) {
                unidle(e);
                e.inUse = true;
                *socketOut = e.socket.get();
                *serialOut = nextSerial();
            }
        }
        for (size_t i = idle.size(); *socketOut == nullptr && i-- > 0;) {
            PooledSocket& e = *idle[i];
            if (now - e.openedAt <= kMaxAgeSeconds) {
                unidle(e);
                e.inUse = true;
                *socketOut = e.socket.get();
                *serialOut = nextSerial();
                break;
            }
            if (!stale) {
                stale = forgetLocked(e);
                i = std::min(i, idle.size());  // the stack changed below and at i
            }
        }
        // The idle socket at the bottom is the one the stack reaches last: age it out too, so
        // that a socket nobody takes does not stay open for ever.
        if (!stale && !idle.empty() && now - idle.front()->openedAt > kMaxAgeSeconds)
            stale = forgetLocked(*idle.front());
    }
    if (stale) destroy(stale.release());
    if (*socketOut != nullptr) return 0;

    int result;
    if (count >= kLimit) {
        result = kPoolExhausted;
    } else {
        bool threw = false;
        std::unique_ptr<CHSocketClient> s = connect(address, port, threw);
        if (s) {
            CHSocketClient* raw = s.get();
            {
                std::lock_guard g(m_lock);
                Server& server = m_servers[key(address, port)];
                server.sockets.push_back(
                    PooledSocket{std::move(s), &server, platform::nowSeconds(), true, 0});
                // An entry the index cannot find is never handed out nor freed, yet counts
                // towards the limit: when indexing it fails (no memory), it goes again.
                try {
                    m_where[raw] = std::prev(server.sockets.end());
                } catch (...) {
                    server.sockets.back().socket->Close();
                    server.sockets.pop_back();
                    throw;
                }
                *serialOut = nextSerial();
            }
            *socketOut = raw;
            return 0;
        }
        if (threw) log::writeLineUtf8("[Exception] CTovSockets::SelectSocket, new socket");
        result = kNoAnswer;
    }
    log::format("[Error] CTovSockets::SelectSocket(). ErrorCode:%d, Count:%d, IP:%d.%d.%d.%d",
                result, count, static_cast<int>(address & 0xFF),
                static_cast<int>((address >> 8) & 0xFF), static_cast<int>((address >> 16) & 0xFF),
                static_cast<int>(address >> 24));
    return result;
}

int CTovSockets::CreateSocket(CHSocketClient** socketOut, uint32_t address, uint32_t port,
                              uint32_t* serialOut) {
    *socketOut = nullptr;
    bool threw = false;
    std::unique_ptr<CHSocketClient> s = connect(address, port, threw);
    if (!s) {
        log::writeLineUtf8(
            threw ? "[Exception] CTovSockets::CreateSocket, new socket"
                  : "[Error] CTovSockets::CreateSocket, CHSocketClient::InitSocket() failed!");
        return kNoAnswer;
    }
    *serialOut = nextSerial();
    *socketOut = s.release();
    return 0;
}

int CTovSockets::ReleaseSocket(CHSocketClient* socket, bool dedicated) {
    try {
        if (dedicated && socket != nullptr) {
            destroy(socket);
            return 0;
        }
        std::lock_guard g(m_lock);
        const auto it = m_where.find(socket);
        if (it != m_where.end() && it->second->inUse) {
            PooledSocket& e = *it->second;
            e.inUse = false;  // its opened-at time stays
            e.idleAt = e.server->idle.size();
            e.server->idle.push_back(&e);
            t_lastReleased = socket;
        }
    } catch (...) {
        log::writeLineUtf8("[Exception] CTovSockets::ReleaseSocket()");
    }
    return 0;
}

int CTovSockets::RemoveSocket(CHSocketClient* socket, bool dedicated) {
    try {
        if (dedicated) {
            destroy(socket);
            return 0;
        }
        std::unique_ptr<CHSocketClient> found;
        {
            std::lock_guard g(m_lock);
            const auto it = m_where.find(socket);
            if (it != m_where.end()) found = forgetLocked(*it->second);
        }
        if (found) destroy(found.release());
    } catch (...) {
        log::writeLineUtf8("[Exception] CTovSockets::RemoveSocket()");
    }
    return 0;
}

int CTovSockets::countFor(uint32_t address, uint32_t port, int* idle) {
    std::lock_guard g(m_lock);
    const auto it = m_servers.find(key(address, port));
    const int n = it == m_servers.end() ? 0 : static_cast<int>(it->second.sockets.size());
    if (idle != nullptr)
        *idle = it == m_servers.end() ? 0 : static_cast<int>(it->second.idle.size());
    return n;
}

}  // namespace quirn
