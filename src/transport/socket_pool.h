// The process-wide pool of connected sockets, keyed by server address and port, which also
// hands out the request serial numbers.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "transport/page_socket.h"

namespace quirn {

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
    struct PooledSocket {
        std::unique_ptr<CHSocketClient> socket;
        uint32_t address;
        uint32_t port;
        uint32_t inUse;
        int64_t openedAt;
    };

    static std::unique_ptr<CHSocketClient> connect(uint32_t address, uint32_t port, bool& threw);
    static void destroy(CHSocketClient* s);

    std::mutex m_lock;
    uint32_t m_serial = 0;
    std::list<PooledSocket> m_list;  // oldest first
};

// The one pool of the process.
CTovSockets& socketPool();

// Dotted text of an address in network byte order (first octet in the lowest byte).
void formatIPv4(uint32_t address, char out[16]);

}  // namespace quirn
