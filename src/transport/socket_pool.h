// The process-wide pool of connected sockets, keyed by server address and port, which also
// hands out the request serial numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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

    CTovSockets();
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

    // What each thread keeps of the pool (defined with the pool's code).
    struct ThreadSlot;

  private:
    struct Server;
    // A pooled socket's state and lease in one word: the lease number in the high bits, a new
    // one each time the socket is handed to a call, and the state in the low two. A thread
    // that gives back a socket keeps it "parked" for itself, idle but outside the idle stack,
    // and takes it again with one compare-and-swap on this word, without the lock; the lock's
    // holder may take or retire a parked socket with the same compare-and-swap, and the lease
    // number tells the thread its socket has gone. Entries are never freed while the pool
    // lives (only reused), so a thread may always read the word of one it remembers. Each sits
    // on a cache line of its own: two threads' sockets never share one.
    enum State : uint64_t { kFree = 0, kInUse = 1, kIdle = 2, kParked = 3 };
    struct alignas(64) PooledSocket {
        std::atomic<uint64_t> word{0};
        std::unique_ptr<CHSocketClient> socket;
        Server* server = nullptr;
        uint64_t key = 0;
        int64_t openedAt = 0;
        size_t at = 0;      // its place in the server's sockets
        size_t idleAt = 0;  // its place in the server's idle stack while idle
    };
    // The sockets to one address and port, and the idle ones as a stack, so that a call finds
    // one in constant time and mostly gets back the socket the previous call on its thread
    // used. Parked sockets are in the first and not in the second.
    struct Server {
        std::vector<PooledSocket*> sockets;
        std::vector<PooledSocket*> idle;
    };

    static std::unique_ptr<CHSocketClient> connect(uint32_t address, uint32_t port, bool& threw);
    static void destroy(CHSocketClient* s);
    static uint64_t key(uint32_t address, uint32_t port) {
        return static_cast<uint64_t>(address) | (static_cast<uint64_t>(port) << 32);
    }
    static uint64_t state(uint64_t word) { return word & 3u; }
    static uint64_t nextLease(uint64_t word, State s) { return ((word >> 2) + 1) << 2 | s; }
    uint32_t nextSerial() { return m_serial.fetch_add(1, std::memory_order_relaxed); }
    ThreadSlot& mine();
    void selectLocked(CHSocketClient** socketOut, uint64_t k, int64_t now, uint32_t* serialOut,
                      ThreadSlot& t, int& count, std::unique_ptr<CHSocketClient>& stale);
    // Under the lock: a parked entry is taken for a call, or retired; false when its thread
    // took it first.
    static bool claimParked(PooledSocket& e, uint64_t word, State to);
    void handOut(PooledSocket& e, uint64_t word, CHSocketClient** socketOut, uint32_t* serialOut,
                 ThreadSlot& t);
    // Under the lock: the entry leaves the idle stack, or the pool if its word is still the
    // one given (no socket when it is not).
    static void unidle(PooledSocket& e);
    std::unique_ptr<CHSocketClient> forgetLocked(PooledSocket& e, uint64_t word);

    const uint64_t m_id;  // tells this pool's records in a thread's slot from another's
    alignas(64) std::atomic<uint32_t> m_serial{0};
    alignas(64) BriefLock m_lock;
    std::unordered_map<uint64_t, Server> m_servers;
    std::unordered_map<const CHSocketClient*, PooledSocket*> m_where;
    std::deque<PooledSocket> m_entries;  // every entry ever made, in use or not
    std::vector<PooledSocket*> m_spare;  // entries of no socket, to be reused
};

// The one pool of the process.
CTovSockets& socketPool();

// Dotted text of an address in network byte order (first octet in the lowest byte).
void formatIPv4(uint32_t address, char out[16]);

}  // namespace quirn
