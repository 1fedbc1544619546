#include "net/page_io.h"

#include "net/request_assembler.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace quirnd {

using namespace quirn::wire;

namespace {
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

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
            if (left < slice) slice = static_cast<int>(left);
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, slice);
        if (r < 0 && errno != EINTR) return Wait::kClosed;
        if (r > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? Wait::kReady : Wait::kClosed;
    }
}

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
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return ReadStatus::kClosed;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return ReadStatus::kRequest;
}

ReadStatus PageConnection::read(RequestMessage& out, int64_t untilMs) {
    RequestAssembler assembler(limits_, budget_, receiveMode_, out);
    const auto sooner = [untilMs](int64_t endMs) {
        return untilMs > 0 && (endMs == 0 || untilMs < endMs) ? untilMs : endMs;
    };
    // Waits for the first byte as long as the idle time allows; from it, the request must
    // arrive whole within its time: a client that trickles it is cut off however often it
    // sends.
    ReadStatus s =
        readFull(assembler.writePtr(), 1,
                 sooner(limits_.idleTimeoutMs > 0 ? nowMs() + limits_.idleTimeoutMs : 0));
    if (s != ReadStatus::kRequest) return s;
    const int64_t requestEnd =
        sooner(limits_.requestTimeoutMs > 0 ? nowMs() + limits_.requestTimeoutMs : 0);
    std::optional<ReadStatus> end = assembler.received(1);
    while (!end) {
        const bool firstHead = assembler.pages() == 0 && assembler.inHead();
        const size_t n = assembler.wanted();
        s = readFull(assembler.writePtr(), n, requestEnd);
        // A request that breaks off after its first page head has begun is a broken stream;
        // one cut off by untilMs is not.
        if (s == ReadStatus::kTimedOut && untilMs > 0 && nowMs() >= untilMs) return s;
        if (s != ReadStatus::kRequest) return firstHead ? s : ReadStatus::kBadPage;
        end = assembler.received(n);
    }
    return *end;
}

bool PageConnection::write(int32_t result, uint32_t serial, const uint32_t session[2],
                           const std::vector<uint8_t>& data) {
    // The message is its header, the data and a zero trailer; the pages are cut from the three
    // where they stand, so that a large reply is never held a second time.
    constexpr size_t kHead = kMessageHeaderSize;
    const size_t total = kHead + data.size() + kTrailerSize;
    uint8_t head[kHead] = {};
    MessageHeader h;
    h.commandWord = static_cast<uint32_t>(result);
    h.totalLength = static_cast<uint32_t>(total);
    h.serial = serial;
    h.session[0] = session[0];
    h.session[1] = session[1];
    encodeHeader(h, head);
    const auto copyOut = [&](size_t off, size_t len, uint8_t* to) {
        while (len > 0) {
            size_t n;
            if (off < kHead) {
                n = std::min(len, kHead - off);
                std::memcpy(to, head + off, n);
            } else if (off < kHead + data.size()) {
                const size_t at = off - kHead;
                n = std::min(len, data.size() - at);
                std::memcpy(to, data.data() + at, n);
            } else {
                n = len;
                std::memset(to, 0, n);
            }
            off += n;
            to += n;
            len -= n;
        }
    };

    const PageKey key = pageKey();
    const size_t P = kPagePayload;
    const uint32_t count = static_cast<uint32_t>((total + P - 1) / P);
    // Pages are written in batches to keep the number of system calls down.
    std::vector<uint8_t> out;
    out.reserve(std::min<size_t>(total + size_t{count} * kPageHeadLen, size_t{64} * kPageSize));
    for (uint32_t i = 0; i < count; ++i) {
        const size_t off = static_cast<size_t>(i) * P;
        const size_t len = std::min(P, total - off);
        const size_t at = out.size();
        out.resize(at + kPageHeadLen + len);
        copyOut(off, len, out.data() + at + kPageHeadLen);
        PageHeader ph;
        ph.wPageLen = static_cast<uint16_t>(len);
        ph.byNextMode = limits_.nextMode;
        ph.byMode = limits_.replyMode;
        ph.dwPageNo = i;
        ph.dwPageCount = count;
        protectPage(out.data() + at, ph, key);
        if (out.size() >= size_t{63} * kPageSize || i + 1 == count) {
            size_t done = 0;
            while (done < out.size()) {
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
