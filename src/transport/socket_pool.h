// The process-wide pool of connected sockets, keyed by server address and port, which also
// hands out the request serial numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "transport/page_socket.h"

namespace quirn {

// The pool's lock: held for a few hundred nanoseconds at a time by every call, so a thread that
// finds it taken spins briefly before it sleeps. Sleeping at once costs a futex wait and a
// wake-up, far longer than the wait itself, and with many threads on one server that happened
// to a few percent of all calls.
class BriefLock {
  public:
    void lock() {
        for (int i = 0; i < kSpins; ++i) {
            if (m_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        m_.lock();
    }
    void unlock() {
        m_.unlock();
    }

  private:
    static constexpr int kSpins = 100;
    std::mutex m_;
};

class CTovSockets {
  public:
    static constexpr int kLimit = 1000;  // sockets to one server address and port
    static constexpr int64_t kMaxAgeSeconds = 300;

    CTovSockets() = default;
    ~CTovSockets();
    CTovSockets(const CTovSockets&) = delete;
    CTovSockets& operator=(const CTovSockets&) = delete;

    // An idle pooled socket to the server, or a newly connected pooled one: 0, -1202 or -1203.
    int SelectSocket(CHSocketClient** socketOut, uint32_t address, uint32_t port,
                     uint32_t* serialOut);
    // A newly connected dedicated socket that never enters the pool: 0 or -1203.
    int CreateSocket(CHSocketClient** socketOut, uint32_t address, uint32_t port,
                     uint32_t* serialOut);
    // The call is over and the socket healthy: pooled sockets become idle, dedicated ones close.
    int ReleaseSocket(CHSocketClient* socket, bool dedicated);
    // The socket failed: it is closed and never reused.
    int RemoveSocket(CHSocketClient* socket, bool dedicated);

    // For tests and diagnostics: pooled sockets to a server, and how many of them are idle.
    int countFor(uint32_t address, uint32_t port, int* idle = nullptr);

  private:
    struct Server;
    struct PooledSocket {
        std::unique_ptr<CHSocketClient> socket;
        Server* server;
        int64_t openedAt;
        bool inUse;
        size_t idleAt;  // its place in the server's idle stack while idle
    };
    // The sockets to one address and port: all of them in the order they were opened, and the
    // idle ones as a stack, so that a call finds one in constant time and mostly gets back the
    // socket the previous call on its thread used.
    struct Server {
        std::list<PooledSocket> sockets;
        std::vector<PooledSocket*> idle;
    };

    static std::unique_ptr<CHSocketClient> connect(uint32_t address, uint32_t port, bool& threw);
    static void destroy(CHSocketClient* s);
    static uint64_t key(uint32_t address, uint32_t port) {
        return static_cast<uint64_t>(address) | (static_cast<uint64_t>(port) << 32);
    }
    uint32_t nextSerial() { return m_serial.fetch_add(1, std::memory_order_relaxed); }
    // Under the lock: the entry leaves the idle stack, or the pool.
    static void unidle(PooledSocket& e);
    std::unique_ptr<CHSocketClient> forgetLocked(PooledSocket& e);

    BriefLock m_lock;
    std::atomic<uint32_t> m_serial{0};
    std::unordered_map<uint64_t, Server> m_servers;
    std::unordered_map<const CHSocketClient*, std::list<PooledSocket>::iterator> m_where;
};

// The one pool of the process.
CTovSockets& socketPool();

// Dotted text of an address in network byte order (first octet in the lowest byte).
void formatIPv4(uint32_t address, char out[16]);

}  // namespace quirn
