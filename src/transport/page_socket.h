// One TCP connection to the server that carries one request/reply exchange at a time.
#pragma once

#include <cstdint>
#include <span>

#include "platform/socket.h"
#include "proto/wire.h"
#include "transport/block.h"

namespace quirn {

// Process-wide connect time-out in whole seconds (default 3).
int connectTimeoutSeconds();
void setConnectTimeoutSeconds(int seconds);

// The length of the message a request of these blocks (at most kMaxBlocks) makes: header,
// blocks, separators and trailer. More than INT32_MAX does not fit a message header.
int64_t requestMessageLength(std::span<const Block> blocks);

class CHSocketServer {
  public:
    CHSocketServer() = default;
    CHSocketServer(const CHSocketServer&) = delete;
    CHSocketServer& operator=(const CHSocketServer&) = delete;
    // Does not close the socket: every owner closes before destroying.
    virtual ~CHSocketServer() = default;

    // Waits up to the given seconds for the socket to become readable: 0 readable, -2 error
    // condition, -3 nothing within the time.
    int WaitReadable(int seconds);
    void Close();

    bool connected() const { return m_socket != platform::kInvalidSocket; }
    uint8_t pageMode() const { return m_byMode; }
    platform::SocketHandle handle() const { return m_socket; }

  protected:
    // What the wait for a reply already took from the socket: it sleeps in a receive of up to
    // the first page (no page is longer, so nothing past it is ever taken) rather than in a
    // separate readiness check, and the receive starts from these. A one-page reply then costs
    // one receive. Emptied when a new request is set.
    struct Early {
        uint8_t bytes[wire::kPageSize];
        int len = 0;
        bool closed = false;  // the peer closed the connection
        int error = 0;        // the receive failed with this socket error
        bool any() const { return len > 0 || closed || error != 0; }
        void clear() {
            len = 0;
            closed = false;
            error = 0;
        }
    };

    platform::SocketHandle m_socket = platform::kInvalidSocket;
    uint8_t m_byMode = wire::kModeCipher;  // mode of the next pages this side sends
    Early m_early;
    // A receive took bytes that came after a reply's last page. Had they stayed in the socket,
    // the next send would have found it readable; so it does now, and the socket is dropped.
    bool m_overrun = false;
};

class CHSocketClient : public CHSocketServer {
  public:
    ~CHSocketClient() override = default;

    // Connects to a dotted IPv4 address (UTF-8 text) within the connect time-out: 0 or -2.
    int InitSocket(const char* address, uint16_t port);

    // Describes the request as a gather list over the caller's memory (not copied; it must
    // stay valid until the reply is in) and stores the message length in header[8..11]. The
    // caller gives at most kMaxBlocks blocks whose message fits its header (the executor
    // refuses other requests before they get here); blocks past the last one are not read.
    void SetRequest(std::span<const Block> blocks, uint8_t* header);

    // Sends the message as pages: 0, -1 exception, -2 failure, -4 the peer closed. The pages
    // go out in batches, as many as the socket takes per call, and the sender waits (at most 3
    // seconds each time) only when the socket is full. With
    // alwaysEncipher the pages go out in mode 0 whatever mode the socket is in (the peer reads
    // mode-0 pages at any time), so that secrets never travel as readable text.
    int Send2(bool alwaysEncipher = false);

    // Receives one reply: header gets its first 28 bytes, buffer the data (at most *capacity
    // bytes), *capacity the sum of the page payloads on success. 0, -1, -2 or -4. Once the
    // first page tells the reply's size, the rest is read in as few receives as the kernel
    // allows, never past the reply's last page.
    int Recv2(uint8_t* header, uint8_t* buffer, int32_t* capacity);

    int32_t messageLength() const { return m_nMsgLen; }
    // Pages of the last reply received whole.
    int replyPages() const { return m_replyPages; }

    // Pages per batch of a send: one call hands the socket up to this many.
    static constexpr int kBatchPages = 128;

    // Takes over an already connected descriptor (the fuzzer and tests feed replies this way).
    void adoptForTesting(platform::SocketHandle s) {
        Close();
        m_socket = s;
    }

  private:
    struct Gather {
        const uint8_t* data;
        int32_t len;
    };
    // The header, each block with its separator, the trailer.
    static constexpr int kGatherEntries = 2 + 2 * static_cast<int>(kMaxBlocks);
    int sendSlices(platform::IoSlice* slices, size_t count);
    int32_t m_nMsgLen = 0;
    int m_replyPages = 0;
    Gather m_gather[kGatherEntries] = {};
};

}  // namespace quirn
