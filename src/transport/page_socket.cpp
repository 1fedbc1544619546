#include "transport/page_socket.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>

#include "platform/per_thread.h"
#include "proto/bytes.h"
#include "support/log.h"
#include "support/trace.h"
#include "transport/reply_receiver.h"

namespace quirn {
namespace {

std::atomic<int> g_connectTimeout{3};

constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
constexpr int kSendWaitMs = 3000;
constexpr int kRecvWaitMs = 3000;

using wire::kPageHeadLen;
using wire::kPagePayload;
using wire::kPageSize;

// The working memory of this thread's exchanges: the page headers and built pages of a send
// batch, and the staging area a reply is received into. A thread runs one exchange at a time,
// so the two uses never overlap, and idle pooled sockets hold none of it.
class IoArea {
  public:
    static constexpr size_t kBatch = CHSocketClient::kBatchPages;
    static constexpr size_t kBytes = kBatch * kPageSize;  // also the staging area's size
    static constexpr std::align_val_t kAlign{4096};

    IoArea() : pages_(static_cast<uint8_t*>(::operator new(kBytes, kAlign))) {}
    ~IoArea() { ::operator delete(pages_, kAlign); }
    IoArea(const IoArea&) = delete;
    IoArea& operator=(const IoArea&) = delete;

    uint8_t* page(size_t k) { return pages_ + k * kPageSize; }
    uint8_t* head(size_t k) { return heads_[k]; }
    uint8_t* stage() { return pages_; }

  private:
    uint8_t* pages_;
    uint8_t heads_[kBatch][kPageHeadLen];
};

IoArea& ioArea() {
    return platform::perThread<IoArea>();
}

void logStaleSocket() {
    log::writeLineUtf8("[Exception] CHSocketClient::Send2(), Can recv read error");
}

// The wait before a request goes out, and again whenever the socket is full. A socket with
// something to read before its request has gone out is stale: the server closed it or sent
// something unasked.
int waitBeforeSend(platform::SocketHandle s, bool full = false) {
    // Before the request the socket is almost always writable with nothing to read: look
    // first without a timer. A full socket has just said it takes nothing.
    platform::PollResult r;
    if (!full) r = platform::waitSocket(s, true, true, 0);
    if (full || (r.ok && r.timedOut())) r = platform::waitSocket(s, true, true, kSendWaitMs);
    if (!r.ok || r.timedOut() || r.error) return -2;
    if (r.readable) {
        logStaleSocket();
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
    // Each step is one blocking receive of up to a page, limited to one second by the socket's
    // receive time-out: the reply's first bytes end the wait and are kept for Recv2.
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

int64_t requestMessageLength(std::span<const Block> blocks) {
    int64_t total = wire::kEmptyMessageSize;
    for (size_t i = 0; i < blocks.size() && i < kMaxBlocks; ++i)
        total += sentBytes(blocks[i]) + separatorBytes(blocks[i], i);
    return total;
}

void CHSocketClient::SetRequest(std::span<const Block> blocks, uint8_t* header) {
    m_early.clear();
    const std::span<const Block> used = blocks.first(std::min(blocks.size(), kMaxBlocks));
    Gather* g = m_gather;
    *g++ = {header, wire::kMessageHeaderSize};
    for (size_t i = 0; i < used.size(); ++i) {
        const int32_t len = sentBytes(used[i]);
        *g++ = {len > 0 ? static_cast<const uint8_t*>(used[i].data) : nullptr, len};
        *g++ = {kZeros, separatorBytes(used[i], i)};
    }
    *g++ = {kZeros, wire::kTrailerSize};
    std::fill(g, std::end(m_gather), Gather{nullptr, 0});
    m_nMsgLen = static_cast<int32_t>(requestMessageLength(used));
    wire::putU32le(header + 8, static_cast<uint32_t>(m_nMsgLen));
}

int CHSocketClient::sendSlices(platform::IoSlice* slices, size_t count) {
    size_t first = 0;
    bool anySent = false;
    // A page the socket took only part of before the send failed.
    const auto failed = [&](int rc) {
        if (anySent)
            log::writeLineUtf8(
                "[Error] CHSocketClient::Send2() iRet != PAGEHEADLEN + tmpPage.wPageLen");
        return rc;
    };
    while (first < count) {
        const long n = platform::sendGather(m_socket, slices + first, count - first);
        if (n == 0) return failed(-4);
        if (n < 0) {
            if (platform::lastSocketError() != platform::kErrWouldBlock) return failed(-2);
        } else {
            anySent = true;
            size_t left = static_cast<size_t>(n);
            while (first < count && left >= slices[first].len) left -= slices[first++].len;
            if (first == count) return 0;
            slices[first].data = static_cast<const uint8_t*>(slices[first].data) + left;
            slices[first].len -= left;
        }
        // The socket is full: wait for room, with the checks and the limit of the first wait.
        if (waitBeforeSend(m_socket, true) != 0) return failed(-2);
    }
    return 0;
}

int CHSocketClient::Send2(bool alwaysEncipher) {
    uint32_t count = 0, index = 0;
    uint16_t len = 0;
    try {
        const wire::PageKey key = wire::pageKey();
        const uint8_t mode = alwaysEncipher ? wire::kModeCipher : m_byMode;
        // This side sends only in modes 0 and 1, whose pages fit the 1024-byte page buffer.
        const int64_t payloadMax = kPagePayload;
        const int64_t total = m_nMsgLen;
        count = static_cast<uint32_t>((total + payloadMax - 1) / payloadMax);
        if (m_overrun) {
            logStaleSocket();
            return -2;
        }
        if (waitBeforeSend(m_socket) != 0) return -2;
        IoArea& io = ioArea();
        platform::IoSlice slices[2 * IoArea::kBatch];
        int entry = 0;       // gather entry holding the next byte
        int32_t offset = 0;  // offset of the next byte within that entry
        while (index < count) {
            size_t used = 0;
            for (size_t k = 0; k < IoArea::kBatch && index < count; ++k, ++index) {
                len = static_cast<uint16_t>(std::min<int64_t>(
                    payloadMax, total - static_cast<int64_t>(index) * payloadMax));
                wire::PageHeader ph;
                ph.wPageLen = len;
                ph.byNextMode = wire::kModeChecksum;  // always ask the server for mode 1
                ph.byMode = mode;
                ph.dwPageNo = index;
                ph.dwPageCount = count;
                while (entry < kGatherEntries && offset >= m_gather[entry].len) {
                    ++entry;
                    offset = 0;
                }
                if (mode == wire::kModeChecksum && entry < kGatherEntries &&
                    m_gather[entry].len - offset >= len) {
                    // The payload lies within one of the caller's blocks and the checksum only
                    // reads it: it goes out from where it is, behind a header of its own.
                    const uint8_t* payload = m_gather[entry].data + offset;
                    ph.dwCheck = wire::checksum32(payload, len);
                    wire::encodePageHeader(ph, io.head(k));
                    slices[used++] = {io.head(k), static_cast<size_t>(kPageHeadLen)};
                    if (trace::active()) trace::page('>', wire::decodePageHeader(io.head(k)));
                    slices[used++] = {payload, len};
                    offset += len;
                    continue;
                }
                // Enciphered in place, or gathered from several blocks: built in a page buffer.
                uint8_t* page = io.page(k);
                uint8_t* out = page + kPageHeadLen;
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
                slices[used++] = {page, static_cast<size_t>(kPageHeadLen) + len};
                if (trace::active()) trace::page('>', wire::decodePageHeader(page));
            }
            const int rc = sendSlices(slices, used);
            if (rc != 0) return rc;
        }
        return 0;
    } catch (...) {
        log::format("CHSocketClient::Send2(), page(%d,%d,%d)", static_cast<int>(count),
                    static_cast<int>(index), static_cast<int>(len));
        return -1;
    }
}

namespace {

// Where a reply ends, counted in bytes from its first page header, as far as it can be told
// before it is in. Every page of a message but the last is full, so once the first page's
// header and message header are in, the end follows from totalLength. A reply that breaks the
// rule is read page by page from the point it does.
class ReplyEnd {
  public:
    // Called while the first page is the first thing staged, with `have` bytes of it.
    void learn(const uint8_t* first, size_t have) {
        if (known_ || have < kPageHeadLen) return;
        const uint32_t count = wire::getU32le(first + 12);
        const uint16_t len = wire::getU16le(first + 4);
        if (have < kPageHeadLen + 12) {
            // Until totalLength is in: at least all but the last page, full, and one byte more.
            if (count > 1 && len == kPagePayload)
                atLeast_ = static_cast<int64_t>(count - 1) * kPageSize + kPageHeadLen + 1;
            return;
        }
        known_ = true;
        const int64_t total = wire::getU32le(first + kPageHeadLen + 8);
        if (total <= 0 || (total + kPagePayload - 1) / kPagePayload != count ||
            len != std::min<int64_t>(kPagePayload, total)) {
            atLeast_ = -1;
            return;
        }
        total_ = total;
        count_ = count;
        atLeast_ = total + static_cast<int64_t>(count) * kPageHeadLen;
    }
    // A page header about to be taken: one that breaks the prediction ends it.
    void check(uint32_t pageNo, uint16_t len) {
        if (!known_ || atLeast_ < 0) return;
        const int64_t want = pageNo + 1 < count_
                                 ? kPagePayload
                                 : total_ - static_cast<int64_t>(count_ - 1) * kPagePayload;
        if (pageNo >= count_ || len != want) atLeast_ = -1;
    }
    // Bytes the reply surely still has beyond `read` bytes (0 when that is not known).
    int64_t aheadOf(int64_t read) const { return atLeast_ > read ? atLeast_ - read : 0; }

  private:
    bool known_ = false;
    int64_t atLeast_ = -1;
    int64_t total_ = 0;
    uint32_t count_ = 0;
};

}  // namespace

int CHSocketClient::Recv2(uint8_t* header, uint8_t* buffer, int32_t* capacity) {
    const int32_t cap = capacity != nullptr ? *capacity : 0;
    wire::ReplyReceiver rx(header, cap > 0 ? buffer : nullptr, buffer != nullptr ? cap : 0,
                           wire::pageKey());
    try {
        // The reply is received into the staging area and its pages are checked and placed
        // from there. Every read first takes what is already there, as much of the reply as
        // is known to remain; only when nothing is there does it wait, at most 3 seconds, so
        // a peer that stops mid-page fails the receive instead of stalling it.
        uint8_t* stage = ioArea().stage();
        constexpr size_t room = IoArea::kBytes;
        size_t have = 0;    // staged bytes not yet taken as pages, from stage[0]
        int64_t taken = 0;  // reply bytes taken as whole pages
        ReplyEnd end;
        // The wait may already have taken the first bytes (or seen the end or an error).
        const Early& early = m_early;
        bool first = true;
        for (;;) {
            long n;
            if (first && early.any()) {
                if (early.len > 0) {
                    std::memcpy(stage, early.bytes, static_cast<size_t>(early.len));
                    n = early.len;
                } else if (early.closed) {
                    n = 0;
                } else {
                    platform::setLastSocketError(early.error);
                    n = -1;
                }
            } else {
                // The rest of the page (or header) in hand at least, the known rest of the
                // reply at most.
                size_t want = have < kPageHeadLen ? kPageHeadLen - have
                                                  : kPageHeadLen + wire::getU16le(stage + 4) - have;
                const int64_t ahead = end.aheadOf(taken + static_cast<int64_t>(have));
                if (ahead > static_cast<int64_t>(want)) want = static_cast<size_t>(ahead);
                want = std::min(want, room - have);
                n = platform::recvSome(m_socket, stage + have, want, true);
                if (n < 0 && platform::lastSocketError() == platform::kErrWouldBlock) {
                    const platform::PollResult r =
                        platform::waitSocket(m_socket, true, false, kRecvWaitMs);
                    if (!r.ok || r.timedOut() || r.error || !r.readable) {
                        log::writeLineUtf8("[Error] CHSocketClient::Recv2()  failed.");
                        return -2;
                    }
                    n = platform::recvSome(m_socket, stage + have, want, true);
                    if (n < 0 && platform::lastSocketError() == platform::kErrWouldBlock) {
                        first = false;
                        continue;
                    }
                }
            }
            if (first) m_early.clear();
            first = false;
            if (n < 0) {
                const int err = platform::lastSocketError();
                if (err == platform::kErrMsgSize) continue;
                if (err == platform::kErrConnReset) return -4;
                log::format("[Error] CHSocketClient::Recv2() failed, Error = %d!", err);
                log::writeLineUtf8("[Error] CHSocketClient::Recv2()  failed.");
                return -2;
            }
            if (n == 0) return -4;
            have += static_cast<size_t>(n);

            // Take every whole page staged.
            size_t off = 0;
            while (have - off >= static_cast<size_t>(kPageHeadLen)) {
                uint8_t* page = stage + off;
                const uint16_t len = wire::getU16le(page + 4);
                if (len > kPagePayload) {  // more than a page holds
                    log::writeLineUtf8("[Error] CHSocketClient::Recv2()  failed.");
                    return -2;
                }
                if (taken == 0) end.learn(page, have - off);
                if (have - off < static_cast<size_t>(kPageHeadLen) + len) break;
                end.check(rx.pages(), len);
                if (trace::active()) trace::page('<', wire::decodePageHeader(page));
                const wire::ReplyReceiver::Step step = rx.acceptPage(page, m_byMode);
                off += static_cast<size_t>(kPageHeadLen) + len;
                taken += kPageHeadLen + len;
                if (step == wire::ReplyReceiver::Step::kReject) {
                    log::writeLineUtf8("[Error] CHSocketClient::Recv2()  failed.");
                    return -2;
                }
                if (step == wire::ReplyReceiver::Step::kDone) {
                    // Bytes beyond the last page came from a peer that broke the page rules:
                    // the socket must not carry another exchange.
                    if (have > off) m_overrun = true;
                    m_replyPages = static_cast<int>(rx.pages());
                    const int64_t t = rx.totalPayload();
                    if (capacity != nullptr)
                        *capacity = t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
                    return 0;
                }
            }
            if (off > 0) {
                std::memmove(stage, stage + off, have - off);
                have -= off;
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
