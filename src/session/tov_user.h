// One logged-in connection to a server and the execution of one command on it.
#pragma once

#include <atomic>
#include <cstdint>

namespace quirn {

class CTovUser {
  public:
    CTovUser(uint32_t address, uint32_t port) : m_address(address), m_port(port) {}

    // Runs one command: takes a socket from the pool, sends the request built from the three
    // blocks, waits up to nTimeout seconds (at least one second) for the reply, checks it and
    // places its data into pReply. Returns the server's result or a library code.
    int32_t Execute(uint32_t main, uint32_t sub, int32_t nTimeout, uint8_t* pReply,
                    int32_t* pnReplyLen, const uint8_t* block1, int32_t len1, int32_t flag1,
                    const uint8_t* block2, int32_t len2, int32_t flag2, const uint8_t* block3,
                    int32_t len3);

    uint32_t address() const { return m_address; }
    uint32_t port() const { return m_port; }
    void session(uint32_t out[2]) const {
        const uint64_t s = m_session.load(std::memory_order_relaxed);
        out[0] = static_cast<uint32_t>(s);
        out[1] = static_cast<uint32_t>(s >> 32);
    }

  private:
    void setSession(const uint32_t s[2]) {
        m_session.store(static_cast<uint64_t>(s[0]) | (static_cast<uint64_t>(s[1]) << 32),
                        std::memory_order_relaxed);
    }

    uint32_t m_address;  // network byte order
    uint32_t m_port;
    // Both session words in one atomic: a pass-through login on a live handle may replace them
    // while other threads run commands on it.
    std::atomic<uint64_t> m_session{0};
};

}  // namespace quirn
