#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include <cstring>

namespace quirn::platform {
namespace {
thread_local int t_lastError = 0;
}

// A send to a closed peer fails with EPIPE and a receive from one that reset with ECONNRESET; both
// become kErrConnReset, so callers need only one test for a lost connection.
int socketErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EAGAIN:
        case EINPROGRESS:
            return kErrWouldBlock;
        case EMSGSIZE:
            return kErrMsgSize;
        case ECONNRESET:
        case EPIPE:
            return kErrConnReset;
        case ENOTCONN:
            return kErrNotConnected;
        case ETIMEDOUT:
            return kErrTimedOut;
        case ECONNREFUSED:
            return kErrConnRefused;
        default:
            return kErrOther;
    }
}

int lastSocketError() {
    return t_lastError;
}
void setLastSocketError(int code) {
    t_lastError = code;
}

void startSockets() {}
void stopSockets() {}

uint32_t parseIPv4(const char* text) {
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
    return a.s_addr;
}

namespace {
bool setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Set t_lastError before calling this. It returns kInvalidSocket so that connectTcp can close the
// descriptor and leave in one statement.
SocketHandle failConnect(int fd) {
    // Keep the error that made the connect fail, not whatever close() leaves behind.
    const int saved = t_lastError;
    ::close(fd);
    t_lastError = saved;
    return kInvalidSocket;
}
}  // namespace

SocketHandle connectTcp(uint32_t addressNet, uint16_t port, int timeoutSeconds) {
    // SOCK_CLOEXEC takes effect as the socket is created, so a child process started by another
    // thread at that moment cannot inherit it across exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        t_lastError = socketErrorFromErrno(errno);
        return kInvalidSocket;
    }
    const int one = 1;
    // Non-blocking mode must be on before connect(), or the system's own connect time-out would
    // apply instead of timeoutSeconds.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        !setNonBlocking(fd, true)) {
        t_lastError = socketErrorFromErrno(errno);
        return failConnect(fd);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressNet;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            t_lastError = socketErrorFromErrno(errno);
            return failConnect(fd);
        }
        // The cap keeps the product within an int: 2000000 s gives 2000000000 ms, while 2200000 s
        // would overflow. Zero or less becomes a single check without waiting, because a negative
        // value would make waitSocket wait without limit.
        const int ms = timeoutSeconds <= 0
                           ? 0
                           : (timeoutSeconds > 2000000 ? 2000000000 : timeoutSeconds * 1000);
        PollResult r = waitSocket(fd, false, true, ms);
        if (!r.ok || !r.writable) {
            // When the wait itself failed, waitSocket has already stored the reason, which must be
            // kept.
            t_lastError = r.ok ? kErrTimedOut : t_lastError;
            return failConnect(fd);
        }
        int pending = 0;
        socklen_t len = sizeof pending;
        // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded. If
        // getsockopt() itself fails, pending is still 0 and errno supplies the reason.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
            t_lastError = socketErrorFromErrno(pending != 0 ? pending : errno);
            return failConnect(fd);
        }
    }
    // The receive limit set below works only on a blocking socket. When it expires, recv() gives
    // EAGAIN, which recvSome reports as kErrWouldBlock.
    if (!setNonBlocking(fd, false)) {
        t_lastError = socketErrorFromErrno(errno);
        return failConnect(fd);
    }
    // Bounded blocking calls: a receive waits at most one second (the wait for a reply is made
    // of such steps), a send at most three, so no peer can stall a call without limit.
    const timeval recvLimit{1, 0}, sendLimit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &recvLimit, sizeof recvLimit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    return fd;
}

void closeSocket(SocketHandle s) {
    if (s != kInvalidSocket) ::close(s);
}

PollResult waitSocket(SocketHandle s, bool forRead, bool forWrite, int timeoutMs) {
    PollResult r;
    pollfd p{};
    p.fd = s;
    p.events = static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    // A signal ends poll() early; the wait goes on for what is left of its time, so that
    // signals arriving over and over cannot stretch it without limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) {
                // Only a positive time-out shrinks: 1000 ms interrupted after 300 continues with
                // 700. Zero stays a single check and a negative value stays unlimited.
                if (timeoutMs > 0) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
                }
                continue;
            }
            t_lastError = socketErrorFromErrno(errno);
            return r;
        }
        r.ok = true;
        if (n == 0) return r;
        // A hang-up with data still queued reads as readable: the reader then sees the close.
        r.readable = forRead && (p.revents & (POLLIN | POLLHUP)) != 0;
        r.writable = forWrite && (p.revents & POLLOUT) != 0;
        // poll() reports these conditions unasked, so error can be set together with readable or
        // writable.
        r.error = (p.revents & (POLLERR | POLLNVAL)) != 0;
        return r;
    }
}

// Slices past kMaxIoSlices are left out, so the caller must compare the returned count with what
// it offered and send the rest itself.
long sendGather(SocketHandle s, const IoSlice* slices, size_t count) {
    iovec iov[kMaxIoSlices];
    if (count > kMaxIoSlices) count = kMaxIoSlices;
    for (size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(slices[i].data);
        iov[i].iov_len = slices[i].len;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    for (;;) {
        // Interrupted before any byte went out: try again; once bytes are taken the call
        // returns their count instead.
        const ssize_t n = ::sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        t_lastError = socketErrorFromErrno(errno);
        return -1;
    }
}

long recvSome(SocketHandle s, void* data, size_t len, bool dontWait) {
    for (;;) {
        const ssize_t n = ::recv(s, data, len, dontWait ? MSG_DONTWAIT : 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        t_lastError = socketErrorFromErrno(errno);
        return -1;
    }
}

uint32_t localAddressTowards(uint32_t addr, uint16_t port) {
    // Connecting a datagram socket only chooses its route and source address.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port == 0 ? 9 : port);
    to.sin_addr.s_addr = addr;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    uint32_t out = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET)
        out = local.sin_addr.s_addr;
    ::close(s);
    return out;
}

}  // namespace quirn::platform
