#include "page_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quirnd {

using namespace quirn::wire;

namespace {
// Steady clock, so a change of the system time moves no deadline.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// A timeoutMs of 0 or less sets no limit: the wait then ends on data, an error or the stop flag.
PageConnection::Wait PageConnection::waitReadable(int timeoutMs) {
    // Waits in short slices so that a stopping server is noticed promptly.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stopping_.load()) return Wait::kClosed;
        int slice = 200;
        if (timeoutMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return Wait::kTimedOut;
            // With 450 ms allowed the slices are about 200, 200 and 50 ms.
            if (left < slice) slice = static_cast<int>(left);
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, slice);
        if (r < 0 && errno != EINTR) return Wait::kClosed;
        // A hang-up or an error counts as ready, so that the recv() that follows finds out what
        // happened. A result of 0 (the slice ran out) goes round again.
        if (r > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? Wait::kReady : Wait::kClosed;
    }
}

// On kTimedOut or kClosed part of the n bytes may already lie at p.
ReadStatus PageConnection::readFull(uint8_t* p, size_t n, int64_t endMs) {
    while (n > 0) {
        // What has arrived is taken at once; the wait is only for what has not.
        const ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
        if (got > 0) {
            p += got;
            n -= static_cast<size_t>(got);
            continue;
        }
        if (got == 0) return ReadStatus::kClosed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return ReadStatus::kClosed;
        if (stopping_.load()) return ReadStatus::kClosed;
        int timeout = 0;
        if (endMs > 0) {
            const int64_t left = endMs - nowMs();
            if (left <= 0) return ReadStatus::kTimedOut;
            // left is above 0 here, so timeout cannot become 0, which waitReadable() would take as
            // no limit; the cap keeps a far deadline within int.
            timeout = static_cast<int>(std::min<int64_t>(left, 0x7FFFFFFF));
        }
        switch (waitReadable(timeout)) {
            case Wait::kTimedOut:
                return ReadStatus::kTimedOut;
            case Wait::kClosed:
                return ReadStatus::kClosed;
            case Wait::kReady:
                break;
        }
        const ssize_t r = ::recv(fd_, p, n, 0);
        // The wake-up came to nothing; the loop starts again with p and n unchanged.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return ReadStatus::kClosed;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return ReadStatus::kRequest;
}

ReadStatus PageConnection::read(RequestMessage& out) {
    const PageKey key = pageKey();
    uint8_t page[kPageSize];
    uint32_t pageCount = 0;
    uint32_t received = 0;
    uint64_t payloadTotal = 0;
    bool keep = true;  // false once the request is known to be too large: pages are dropped
    bool noRoom = false;
    out.body.clear();
    out.held.reset();
    std::vector<uint8_t> message;
    // A request must arrive whole within its time from its first byte: a client that trickles
    // it is cut off however often it sends.
    int64_t requestEnd = 0;
    do {
        ReadStatus s;
        if (received == 0) {
            // Waits for the first byte as long as the idle time allows, then for the rest of
            // the head within the request's time.
            s = readFull(page, 1, limits_.idleTimeoutMs > 0 ? nowMs() + limits_.idleTimeoutMs : 0);
            if (s != ReadStatus::kRequest) return s;
            requestEnd = limits_.requestTimeoutMs > 0 ? nowMs() + limits_.requestTimeoutMs : 0;
            s = readFull(page + 1, kPageHeadLen - 1, requestEnd);
        } else {
            s = readFull(page, kPageHeadLen, requestEnd);
        }
        if (s != ReadStatus::kRequest) return received == 0 ? s : ReadStatus::kBadPage;
        const PageHeader ph = decodePageHeader(page);
        // Clients send modes 0 and 1 only, in pages of at most 1004 payload bytes.
        if ((ph.byMode != kModeCipher && ph.byMode != kModeChecksum) || ph.wPageLen == 0 ||
            ph.wPageLen > kPagePayload)
            return ReadStatus::kBadPage;
        s = readFull(page + kPageHeadLen, ph.wPageLen, requestEnd);
        if (s != ReadStatus::kRequest) return ReadStatus::kBadPage;
        uint8_t mode = receiveMode_;
        if (!checkPage(page, ph, mode, key)) return ReadStatus::kBadPage;
        receiveMode_ = mode;
        if (ph.dwPageNo != received) return ReadStatus::kBadPage;
        if (received == 0) {
            pageCount = ph.dwPageCount;
            if (pageCount == 0 || ph.wPageLen < kMessageHeaderSize) return ReadStatus::kBadPage;
            out.header = decodeHeader(page + kPageHeadLen);
            const uint64_t total = out.header.totalLength;
            // The page count must be the one the announced length needs, so that what is read
            // (or dropped) is exactly what the client meant to send.
            if (total < static_cast<uint64_t>(kEmptyMessageSize) ||
                (total + kPagePayload - 1) / kPagePayload != pageCount)
                return ReadStatus::kBadPage;
            // The announced length decides before anything is kept: above the limit, or
            // beyond what the server can hold now, the pages are read and dropped.
            if (total > limits_.maxRequestBytes) {
                keep = false;
            } else if (budget_ != nullptr &&
                       !(out.held = std::make_shared<Reservation>(*budget_, total))->ok()) {
                out.held.reset();
                keep = false;
                noRoom = true;
            }
        } else if (ph.dwPageCount != pageCount) {
            return ReadStatus::kBadPage;
        }
        payloadTotal += ph.wPageLen;
        // The page count bounds what is kept to the announced length plus less than a page.
        if (keep) {
            message.insert(message.end(), page + kPageHeadLen, page + kPageHeadLen + ph.wPageLen);
        }
        ++received;
    } while (received < pageCount);
    if (!keep) return noRoom ? ReadStatus::kNoRoom : ReadStatus::kTooLarge;
    if (payloadTotal != out.header.totalLength) return ReadStatus::kBadTotal;
    out.body.assign(message.begin() + kMessageHeaderSize, message.end() - kTrailerSize);
    return ReadStatus::kRequest;
}

bool PageConnection::write(int32_t result, uint32_t serial, const uint32_t session[2],
                           const std::vector<uint8_t>& data) {
    const size_t total = kMessageHeaderSize + data.size() + kTrailerSize;
    // The zero fill also makes the trailer, which nothing below writes.
    std::vector<uint8_t> message(total, 0);
    MessageHeader h;
    h.commandWord = static_cast<uint32_t>(result);
    h.totalLength = static_cast<uint32_t>(total);
    h.serial = serial;
    h.session[0] = session[0];
    h.session[1] = session[1];
    encodeHeader(h, message.data());
    if (!data.empty()) std::memcpy(message.data() + kMessageHeaderSize, data.data(), data.size());

    const PageKey key = pageKey();
    const size_t P = kPagePayload;
    // Rounds up: P + 1 bytes make two pages, the second with one byte of payload.
    const uint32_t count = static_cast<uint32_t>((total + P - 1) / P);
    // Pages are written in batches to keep the number of system calls down.
    std::vector<uint8_t> out;
    out.reserve(std::min<size_t>(total + size_t{count} * kPageHeadLen, size_t{64} * kPageSize));
    for (uint32_t i = 0; i < count; ++i) {
        const size_t off = static_cast<size_t>(i) * P;
        const size_t len = std::min(P, total - off);
        const size_t at = out.size();
        out.resize(at + kPageHeadLen + len);
        std::memcpy(out.data() + at + kPageHeadLen, message.data() + off, len);
        PageHeader ph;
        ph.wPageLen = static_cast<uint16_t>(len);
        ph.byNextMode = limits_.nextMode;
        ph.byMode = limits_.replyMode;
        ph.dwPageNo = i;
        ph.dwPageCount = count;
        // The address is taken afresh because resize() may have moved the buffer.
        protectPage(out.data() + at, ph, key);
        if (out.size() >= size_t{63} * kPageSize || i + 1 == count) {
            size_t done = 0;
            while (done < out.size()) {
                // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE,
                // which would by default end the process.
                const ssize_t r = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                done += static_cast<size_t>(r);
            }
            out.clear();
        }
    }
    return true;
}

}  // namespace quirnd
