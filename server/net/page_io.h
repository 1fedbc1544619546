// The server side of the page protocol on one accepted TCP connection: reads request
// messages from their pages and writes reply messages as pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory_budget.h"

#include "proto/wire.h"

namespace quirnd {

struct PageLimits {
    uint32_t maxRequestBytes = 64u << 20;  // whole message, header and trailer included
    int idleTimeoutMs = 600000;            // between requests; 0 waits for ever
    int requestTimeoutMs = 60000;          // for the whole of a request once it has begun
    uint8_t replyMode = quirn::wire::kModeChecksum;
    uint8_t nextMode = quirn::wire::kModeChecksum;
};

struct RequestMessage {
    quirn::wire::MessageHeader header;
    std::vector<uint8_t> body;  // between the header and the trailer
    // The bytes of the request, counted in the server's budget while it is handled.
    std::shared_ptr<Reservation> held;
    uint16_t main() const { return static_cast<uint16_t>(header.commandWord & 0xFFFF); }
    uint16_t sub() const { return static_cast<uint16_t>(header.commandWord >> 16); }
};

enum class ReadStatus {
    kRequest,   // a whole, checked request
    kTooLarge,  // a well-formed request above the size limit; its pages were read and dropped
    kNoRoom,    // a well-formed request the server has no memory for now; read and dropped
    kBadTotal,  // pages were fine but their payloads do not add up to totalLength
    kClosed,    // the peer closed (or the server is stopping)
    kTimedOut,
    kBadPage,  // a page failed its checks: the stream cannot be trusted any more
};

class PageConnection {
  public:
    PageConnection(int fd, const PageLimits& limits, const std::atomic<bool>& stopping,
                   MemoryBudget* budget = nullptr)
        : fd_(fd), limits_(limits), stopping_(stopping), budget_(budget) {}

    // Reads the next request. After kTooLarge and kBadTotal the header is valid (the serial
    // and session can be answered) and the stream is still in step. untilMs (steady clock,
    // milliseconds; 0: none) ends the wait for the request and its reading, beside the idle
    // and request time limits.
    ReadStatus read(RequestMessage& out, int64_t untilMs = 0);

    // Sends one reply message; false when the connection failed.
    bool write(int32_t result, uint32_t serial, const uint32_t session[2],
               const std::vector<uint8_t>& data);

  private:
    enum class Wait { kReady, kTimedOut, kClosed };
    Wait waitReadable(int timeoutMs);
    // Reads exactly n bytes, waiting at most until the monotonic time endMs (0: for ever).
    ReadStatus readFull(uint8_t* p, size_t n, int64_t endMs);

    int fd_;
    const PageLimits& limits_;
    const std::atomic<bool>& stopping_;
    MemoryBudget* budget_;
    uint8_t receiveMode_ = quirn::wire::kModeCipher;  // what the last page asked us to use
};

}  // namespace quirnd
