// One logged-in connection to a server and the execution of one command on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "proto/wire.h"
#include "transport/block.h"

namespace quirn {

class CTovUser {
  public:
    CTovUser(uint32_t address, uint32_t port) : m_address(address), m_port(port) {}

    // Runs one command: takes a socket from the pool, sends the request built from the
    // blocks, waits up to nTimeout seconds (at least one second) for the reply, checks it and
    // places its data into pReply. Returns the server's result or a library code; -1100 with
    // nothing sent for more than kMaxBlocks blocks or a request longer than a message holds.
    int32_t Execute(uint32_t main, uint32_t sub, int32_t nTimeout, uint8_t* pReply,
                    int32_t* pnReplyLen, std::span<const Block> blocks);

    // The first block of an event: the 4 + 12 + 4 byte event prefix, then the header of a
    // request for the event's own command.
    static constexpr int kEventHeadSize = 44;
    static constexpr uint32_t kEventCommand = 18, kEventSubCommand = 2;
    static constexpr int32_t kEventTimeout = 9;

    // Hands the server a complete request for another command (main:sub with up to two data
    // blocks, whose separator flags are not used) to keep and run by the 12-byte plan (null:
    // all zeros). The request's header carries this connection's session as it is now and no
    // serial number. Runs it as 18:2 within 9 seconds; pReply receives the server's answer of
    // at most 4 bytes. -1100 for more blocks or blocks too large for one message.
    int32_t SetEvent(uint8_t* pReply, uint32_t main, uint32_t sub, const uint8_t* plan,
                     std::span<const Block> data);

    uint32_t address() const { return m_address; }
    uint32_t port() const { return m_port; }
    void session(uint32_t out[2]) const {
        const uint64_t s = m_session.load(std::memory_order_relaxed);
        out[0] = static_cast<uint32_t>(s);
        out[1] = static_cast<uint32_t>(s >> 32);
    }

  private:
    class Call;  // one run of Execute

    // The header of a request for main:sub with this connection's session; totalLength is
    // left for the caller to fill.
    wire::MessageHeader requestHeader(uint32_t main, uint32_t sub, uint32_t serial) const {
        wire::MessageHeader h;
        h.commandWord = wire::commandWord(main, sub);
        h.serial = serial;
        session(h.session);
        return h;
    }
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
