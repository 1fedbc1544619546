#include "transport/page_socket.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>

#include "proto/bytes.h"
#include "support/log.h"
#include "transport/reply_receiver.h"

namespace quirn {
namespace {

std::atomic<int> g_connectTimeout{3};

constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
constexpr int kSendWaitMs = 3000;
constexpr int kRecvWaitMs = 3000;

// The wait before each page goes out. A socket with something to read before its request has
// gone out is stale: the server closed it or sent something unasked.
int waitBeforeSend(platform::SocketHandle s) {
    // Almost always the socket is writable with nothing to read: look first without a timer.
    platform::PollResult r = platform::waitSocket(s, true, true, 0);
    if (r.ok && r.timedOut()) r = platform::waitSocket(s, true, true, kSendWaitMs);
    if (!r.ok || r.timedOut() || r.error) return -2;
    if (r.readable) {
        log::writeLineUtf8("[Exception] CHSocketClient::Send2(), Can recv read error");
        return -2;
    }
    if (!r.writable) return -2;
    return 0;
}

}  // namespace

int connectTimeoutSeconds() {
    return g_connectTimeout.load(std::memory_order_relaxed);
}
void setConnectTimeoutSeconds(int seconds) {
    g_connectTimeout.store(seconds, std::memory_order_relaxed);
}

int CHSocketServer::WaitReadable(int seconds) {
    if (m_early.any()) return 0;
    if (seconds <= 0) {
        const platform::PollResult r = platform::waitSocket(m_socket, true, false, 0);
        if (!r.ok || r.timedOut()) return -3;
        if (r.error) return -2;
        return r.readable ? 0 : -2;
    }
    // Each step is one blocking receive of up to a page header, limited to one second by the
    // socket's receive time-out: the reply's first bytes end the wait and are kept for Recv2.
    for (int step = 0; step < seconds; ++step) {
        const long n = platform::recvSome(m_socket, m_early.bytes, sizeof m_early.bytes);
        if (n > 0) {
            m_early.len = static_cast<int>(n);
            return 0;
        }
        if (n == 0) {
            m_early.closed = true;
            return 0;
        }
        const int err = platform::lastSocketError();
        if (err == platform::kErrWouldBlock) continue;
        m_early.error = err;  // readable in the sense that the receive will report it
        return 0;
    }
    return -3;
}

void CHSocketServer::Close() {
    if (m_socket != platform::kInvalidSocket) {
        platform::closeSocket(m_socket);
        m_socket = platform::kInvalidSocket;
    }
}

int CHSocketClient::InitSocket(const char* address, uint16_t port) {
    Close();
    const platform::SocketHandle s =
        platform::connectTcp(platform::parseIPv4(address), port, connectTimeoutSeconds());
    if (s == platform::kInvalidSocket) return -2;
    m_socket = s;
    return 0;
}

void CHSocketClient::SetRequest(const uint8_t* block1, int32_t len1, int32_t flag1,
                                const uint8_t* block2, int32_t len2, int32_t flag2,
                                const uint8_t* block3, int32_t len3, uint8_t* header) {
    // A block is read only when its length is positive.
    auto entry = [](const uint8_t* p, int32_t len) {
        return Gather{len > 0 ? p : nullptr, len > 0 && p != nullptr ? len : 0};
    };
    m_early = Early{};
    m_gather[0] = {header, wire::kMessageHeaderSize};
    m_gather[1] = entry(block1, len1);
    m_gather[2] = {kZeros, flag1 != 0 ? 2 : 0};
    m_gather[3] = entry(block2, len2);
    m_gather[4] = {kZeros, flag2 != 0 ? 2 : 0};
    m_gather[5] = entry(block3, len3);
    m_gather[6] = {kZeros, wire::kTrailerSize};
    int64_t total = 0;
    for (const Gather& g : m_gather) total += g.len;
    m_nMsgLen = static_cast<int32_t>(total);
    wire::putU32le(header + 8, static_cast<uint32_t>(m_nMsgLen));
}

int CHSocketClient::Send2(bool alwaysEncipher) {
    uint8_t page[wire::kPageSize];
    uint32_t count = 0, index = 0;
    uint16_t len = 0;
    try {
        const wire::PageKey key = wire::pageKey();
        const uint8_t mode = alwaysEncipher ? wire::kModeCipher : m_byMode;
        // This side sends only in modes 0 and 1, whose pages fit the 1024-byte page buffer.
        const int64_t payloadMax = wire::kPagePayload;
        const int64_t total = m_nMsgLen;
        count = static_cast<uint32_t>((total + payloadMax - 1) / payloadMax);
        int entry = 0;       // gather entry holding the next byte
        int32_t offset = 0;  // offset of the next byte within that entry
        for (index = 0; index < count; ++index) {
            len = static_cast<uint16_t>(std::min<int64_t>(payloadMax, total - index * payloadMax));
            wire::PageHeader ph;
            ph.wPageLen = len;
            ph.byNextMode = wire::kModeChecksum;  // always ask the server for mode 1
            ph.byMode = mode;
            ph.dwPageNo = index;
            ph.dwPageCount = count;
            uint8_t* out = page + wire::kPageHeadLen;
            int32_t need = len;
            while (need > 0 && entry < kGatherEntries) {
                const Gather& g = m_gather[entry];
                const int32_t take = std::min(need, g.len - offset);
                if (take > 0) {
                    std::memcpy(out, g.data + offset, static_cast<size_t>(take));
                    out += take;
                    need -= take;
                    offset += take;
                }
                if (offset >= g.len) {
                    ++entry;
                    offset = 0;
                }
            }
            wire::protectPage(page, ph, key);

            if (waitBeforeSend(m_socket) != 0) return -2;
            const long pageBytes = wire::kPageHeadLen + len;
            long remaining = pageBytes;
            const uint8_t* p = page;
            long sent = platform::sendSome(m_socket, p, static_cast<size_t>(remaining));
            if (sent > 0 && sent < remaining) {
                while (sent > 0 && sent < remaining) {
                    p += sent;
                    remaining -= sent;
                    if (waitBeforeSend(m_socket) != 0) return -2;
                    sent = platform::sendSome(m_socket, p, static_cast<size_t>(remaining));
                }
                log::writeLineUtf8(
                    "[Error] CHSocketClient::Send2() iRet != PAGEHEADLEN + tmpPage.wPageLen");
            }
            if (sent < 0) return -2;
            if (sent == 0) return -4;
        }
        return 0;
    } catch (...) {
        log::format("CHSocketClient::Send2(), page(%d,%d,%d)", static_cast<int>(count),
                    static_cast<int>(index), static_cast<int>(len));
        return -1;
    }
}

int CHSocketClient::Recv2(uint8_t* header, uint8_t* buffer, int32_t* capacity) {
    const int32_t cap = capacity != nullptr ? *capacity : 0;
    wire::ReplyReceiver rx(header, cap > 0 ? buffer : nullptr, buffer != nullptr ? cap : 0,
                           wire::pageKey());
    try {
        // Every read first takes what is already there; only when nothing is does it wait, at
        // most 3 seconds. Bytes that have arrived are never kept waiting for a wait, and a
        // peer that stops mid-page fails the receive instead of stalling it.
        // The wait may already have taken the first bytes (or seen the end or an error).
        const Early early = m_early;
        m_early = Early{};
        bool first = true;
        for (;;) {
            long n;
            if (first && early.any()) {
                if (early.len > 0) {
                    std::memcpy(rx.writePtr(), early.bytes, static_cast<size_t>(early.len));
                    n = early.len;
                } else if (early.closed) {
                    n = 0;
                } else {
                    platform::setLastSocketError(early.error);
                    n = -1;
                }
            } else {
                n = platform::recvSome(m_socket, rx.writePtr(), static_cast<size_t>(rx.wanted()),
                                       true);
            }
            first = false;
            if (n < 0 && platform::lastSocketError() == platform::kErrWouldBlock) {
                const platform::PollResult r =
                    platform::waitSocket(m_socket, true, false, kRecvWaitMs);
                if (!r.ok || r.timedOut() || r.error || !r.readable) {
                    log::writeLineUtf8("[Error] CHSocketClient::Recv2()  failed.");
                    return -2;
                }
                n = platform::recvSome(m_socket, rx.writePtr(), static_cast<size_t>(rx.wanted()),
                                       true);
                if (n < 0 && platform::lastSocketError() == platform::kErrWouldBlock) continue;
            }
            if (n < 0) {
                const int err = platform::lastSocketError();
                if (err == platform::kErrMsgSize) continue;
                if (err == platform::kErrConnReset) return -4;
                log::format("[Error] CHSocketClient::Recv2() failed, Error = %d!", err);
                log::writeLineUtf8("[Error] CHSocketClient::Recv2()  failed.");
                return -2;
            }
            if (n == 0) return -4;
            switch (rx.received(static_cast<int>(n), m_byMode)) {
                case wire::ReplyReceiver::Step::kWait:
                case wire::ReplyReceiver::Step::kReadNow:
                    break;
                case wire::ReplyReceiver::Step::kReject:
                    log::writeLineUtf8("[Error] CHSocketClient::Recv2()  failed.");
                    return -2;
                case wire::ReplyReceiver::Step::kDone: {
                    const int64_t t = rx.totalPayload();
                    if (capacity != nullptr)
                        *capacity = t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
                    return 0;
                }
            }
        }
    } catch (...) {
        const wire::PageHeader& ph = rx.pageHeader();
        log::format("CHSocketClient::Recv2(), page(%d,%d,%d)", static_cast<int>(ph.dwPageCount),
                    static_cast<int>(ph.dwPageNo), static_cast<int>(ph.wPageLen));
        return -1;
    }
}

}  // namespace quirn
