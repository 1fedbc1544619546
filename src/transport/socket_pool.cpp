#include "transport/socket_pool.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/per_thread.h"
#include "proto/results.h"
#include "support/log.h"

namespace quirn {

void formatIPv4(uint32_t a, char out[16]) {
    std::snprintf(out, 16, "%d.%d.%d.%d", static_cast<int>(a & 0xFF),
                  static_cast<int>((a >> 8) & 0xFF), static_cast<int>((a >> 16) & 0xFF),
                  static_cast<int>(a >> 24));
}

// What a thread keeps of the pool it used last, all of it read and written by that thread
// alone. Nothing here is followed into memory the pool may have given back: entries live as
// long as their pool, and the pool's number tells a record of this pool from one of a pool
// that is gone.
struct CTovSockets::ThreadSlot {
    uint64_t pool = 0;
    // The socket this thread's last selection handed out, with its lease.
    PooledSocket* held = nullptr;
    CHSocketClient* heldSocket = nullptr;
    uint64_t heldWord = 0;
    uint64_t heldKey = 0;
    int64_t heldOpenedAt = 0;
    // The socket this thread gave back last, parked for it, with the word it left in the entry
    // and what it needs to know to take the socket again without reading the entry.
    PooledSocket* parked = nullptr;
    CHSocketClient* parkedSocket = nullptr;
    uint64_t parkedWord = 0;
    uint64_t parkedKey = 0;
    int64_t parkedOpenedAt = 0;
};

namespace {
std::atomic<uint64_t> g_pools{0};  // numbers the pools of the process, from 1
}  // namespace

CTovSockets& socketPool() {
    static CTovSockets pool;
    return pool;
}

CTovSockets::CTovSockets() : m_id(g_pools.fetch_add(1, std::memory_order_relaxed) + 1) {}

CTovSockets::~CTovSockets() {
    std::lock_guard g(m_lock);
    for (auto& [k, server] : m_servers)
        for (PooledSocket* e : server.sockets) e->socket->Close();
    m_servers.clear();
    m_where.clear();
    m_spare.clear();
    m_entries.clear();
}

CTovSockets::ThreadSlot& CTovSockets::mine() {
    ThreadSlot& t = platform::perThread<ThreadSlot>();
    if (t.pool != m_id) {
        t = ThreadSlot{};
        t.pool = m_id;
    }
    return t;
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

bool CTovSockets::claimParked(PooledSocket& e, uint64_t word, State to) {
    return state(word) == kParked &&
           e.word.compare_exchange_strong(word, nextLease(word, to), std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
}

std::unique_ptr<CHSocketClient> CTovSockets::forgetLocked(PooledSocket& e, uint64_t word) {
    const uint64_t was = word;
    if (state(was) == kFree ||
        !e.word.compare_exchange_strong(word, nextLease(was, kFree), std::memory_order_acq_rel,
                                        std::memory_order_relaxed))
        return nullptr;
    if (state(was) == kIdle) unidle(e);
    std::vector<PooledSocket*>& all = e.server->sockets;
    PooledSocket* last = all.back();
    all[e.at] = last;
    last->at = e.at;
    all.pop_back();
    m_where.erase(e.socket.get());
    std::unique_ptr<CHSocketClient> s = std::move(e.socket);
    e.server = nullptr;
    m_spare.push_back(&e);
    return s;
}

void CTovSockets::handOut(PooledSocket& e, uint64_t word, CHSocketClient** socketOut,
                          uint32_t* serialOut, ThreadSlot& t) {
    *socketOut = e.socket.get();
    *serialOut = nextSerial();
    t.held = &e;
    t.heldSocket = e.socket.get();
    t.heldWord = word;
    t.heldKey = e.key;
    t.heldOpenedAt = e.openedAt;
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

void CTovSockets::selectLocked(CHSocketClient** socketOut, uint64_t k, int64_t now,
                               uint32_t* serialOut, ThreadSlot& t, int& count,
                               std::unique_ptr<CHSocketClient>& stale) {
    Server& server = m_servers[k];
    count = static_cast<int>(server.sockets.size());
    // This thread's parked socket to the server, which it found too old to take: the stale
    // socket of this selection.
    if (t.parked != nullptr && t.parkedKey == k) {
        PooledSocket& e = *t.parked;
        t.parked = nullptr;
        if (now - t.parkedOpenedAt > kMaxAgeSeconds) stale = forgetLocked(e, t.parkedWord);
    }
    // From the top of the idle stack, the socket released last. One idle socket older than
    // 300 seconds is retired per selection; further old ones are passed over and stay.
    std::vector<PooledSocket*>& idle = server.idle;
    for (size_t i = idle.size(); i-- > 0;) {
        PooledSocket& e = *idle[i];
        const uint64_t word = e.word.load(std::memory_order_acquire);
        if (now - e.openedAt <= kMaxAgeSeconds) {
            unidle(e);
            const uint64_t taken = nextLease(word, kInUse);
            e.word.store(taken, std::memory_order_release);
            handOut(e, taken, socketOut, serialOut, t);
            break;
        }
        if (!stale) {
            stale = forgetLocked(e, word);
            i = std::min(i, idle.size());  // the stack changed below and at i
        }
    }
    // No idle socket in the stack: one another thread parked, and did not take back first.
    // Such a socket ages like any idle one, so that a thread that ended leaves none open for
    // ever.
    if (*socketOut == nullptr) {
        PooledSocket* old = nullptr;
        uint64_t oldWord = 0;
        for (PooledSocket* e : server.sockets) {
            const uint64_t word = e->word.load(std::memory_order_acquire);
            if (state(word) != kParked) continue;
            if (now - e->openedAt <= kMaxAgeSeconds) {
                if (claimParked(*e, word, kInUse)) {
                    handOut(*e, nextLease(word, kInUse), socketOut, serialOut, t);
                    break;
                }
            } else if (old == nullptr) {
                old = e;
                oldWord = word;
            }
        }
        if (!stale && old != nullptr) stale = forgetLocked(*old, oldWord);
    }
    // The idle socket at the bottom is the one the stack reaches last: age it out too, so
    // that a socket nobody takes does not stay open for ever.
    if (!stale && !idle.empty() && now - idle.front()->openedAt > kMaxAgeSeconds)
        stale = forgetLocked(*idle.front(), idle.front()->word.load(std::memory_order_acquire));
}

int CTovSockets::SelectSocket(CHSocketClient** socketOut, uint32_t address, uint32_t port,
                              uint32_t* serialOut) {
    *socketOut = nullptr;
    const int64_t now = platform::nowSeconds();
    const uint64_t k = key(address, port);
    ThreadSlot& t = mine();
    // First the socket this thread gave back last, if it is still parked and young enough:
    // the server's side of that connection is the one this thread worked with, which keeps
    // both warm, and taking it writes nothing another thread touches but the serial counter.
    if (t.parked != nullptr && t.parkedKey == k && now - t.parkedOpenedAt <= kMaxAgeSeconds) {
        PooledSocket* e = t.parked;
        t.parked = nullptr;
        uint64_t word = t.parkedWord;
        const uint64_t taken = nextLease(word, kInUse);
        if (e->word.compare_exchange_strong(word, taken, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            t.held = e;
            t.heldSocket = t.parkedSocket;
            t.heldWord = taken;
            t.heldKey = t.parkedKey;
            t.heldOpenedAt = t.parkedOpenedAt;
            *socketOut = t.parkedSocket;
            *serialOut = nextSerial();
            return 0;
        }
    }
    int count = 0;
    std::unique_ptr<CHSocketClient> stale;
    {
        std::lock_guard g(m_lock);
        selectLocked(socketOut, k, now, serialOut, t, count, stale);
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
            std::lock_guard g(m_lock);
            Server& server = m_servers[k];
            // Room for everything first: an entry linked halfway would count towards the limit
            // yet never be handed out nor freed. When that fails (no memory), the socket goes.
            try {
                m_spare.reserve(m_entries.size() + 1);
                server.sockets.reserve(server.sockets.size() + 1);
                if (m_spare.empty()) m_spare.push_back(&m_entries.emplace_back());
                m_where[raw] = m_spare.back();
            } catch (...) {
                s->Close();
                throw;
            }
            PooledSocket* e = m_spare.back();
            m_spare.pop_back();
            e->socket = std::move(s);
            e->server = &server;
            e->key = k;
            e->openedAt = platform::nowSeconds();
            e->at = server.sockets.size();
            server.sockets.push_back(e);
            const uint64_t taken = nextLease(e->word.load(std::memory_order_relaxed), kInUse);
            e->word.store(taken, std::memory_order_release);
            handOut(*e, taken, socketOut, serialOut, t);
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
        // The socket this thread's last selection gave it is parked for this thread, unless
        // the thread still has another one parked: then that one stays, this one goes back
        // to the stack.
        ThreadSlot& t = mine();
        if (socket != nullptr && t.heldSocket == socket) {
            PooledSocket* e = t.held;
            t.held = nullptr;
            t.heldSocket = nullptr;
            if (t.parked == nullptr ||
                t.parked->word.load(std::memory_order_relaxed) != t.parkedWord) {
                uint64_t word = t.heldWord;
                const uint64_t parked = (word & ~uint64_t{3}) | kParked;
                if (e->word.compare_exchange_strong(word, parked, std::memory_order_release,
                                                    std::memory_order_relaxed)) {
                    t.parked = e;
                    t.parkedSocket = socket;
                    t.parkedWord = parked;
                    t.parkedKey = t.heldKey;
                    t.parkedOpenedAt = t.heldOpenedAt;
                    return 0;
                }
            }
        }
        std::lock_guard g(m_lock);
        const auto it = m_where.find(socket);
        if (it != m_where.end()) {
            PooledSocket& e = *it->second;
            uint64_t word = e.word.load(std::memory_order_relaxed);
            // Its opened-at time stays.
            if (state(word) == kInUse &&
                e.word.compare_exchange_strong(word, (word & ~uint64_t{3}) | kIdle,
                                               std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
                e.idleAt = e.server->idle.size();
                e.server->idle.push_back(&e);
            }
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
        ThreadSlot& t = mine();
        if (t.heldSocket == socket) {
            t.held = nullptr;
            t.heldSocket = nullptr;
        }
        std::unique_ptr<CHSocketClient> found;
        {
            std::lock_guard g(m_lock);
            const auto it = m_where.find(socket);
            if (it != m_where.end()) {
                // A thread that has it parked may take it at the same moment: try again with
                // the state it left.
                PooledSocket& e = *it->second;
                for (;;) {
                    const uint64_t word = e.word.load(std::memory_order_acquire);
                    if (state(word) == kFree) break;
                    found = forgetLocked(e, word);
                    if (found) break;
                }
            }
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
    if (it == m_servers.end()) {
        if (idle != nullptr) *idle = 0;
        return 0;
    }
    const Server& server = it->second;
    if (idle != nullptr) {
        int n = static_cast<int>(server.idle.size());
        for (const PooledSocket* e : server.sockets)
            if (state(e->word.load(std::memory_order_relaxed)) == kParked) ++n;
        *idle = n;
    }
    return static_cast<int>(server.sockets.size());
}

}  // namespace quirn
