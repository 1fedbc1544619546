// TCP client sockets on Winsock. The numbering of socket errors is Winsock's own, so the codes
// the protocol reports are the system's; the waits use select() with an exception set, which is
// where Winsock reports a failed non-blocking connect.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace quirn::platform {
namespace {

thread_local int t_lastError = 0;

std::mutex g_startLock;
std::atomic<bool> g_started{false};

// Receives wait at most this long, as SO_RCVTIMEO does on POSIX: Winsock reports an expired
// SO_RCVTIMEO as WSAETIMEDOUT and may leave the socket unusable, so the wait is ours.
constexpr int kRecvLimitMs = 1000;

// What one gathered send offers at most, so that the count fits the result (long is 32 bits).
constexpr size_t kMaxSendBytes = 1u << 30;

SOCKET native(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

void recordError() {
    t_lastError = socketErrorFromErrno(WSAGetLastError());
}

bool setNonBlocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, static_cast<long>(FIONBIO), &mode) == 0;
}

SocketHandle failConnect(SOCKET s) {
    // Keep the error that made the connect fail, not whatever closesocket() leaves behind.
    const int saved = t_lastError;
    closesocket(s);
    t_lastError = saved;
    return kInvalidSocket;
}

timeval toTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

int socketErrorFromErrno(int err) {
    if (err == WSAECONNABORTED || err == WSAESHUTDOWN || err == WSAENETRESET) return kErrConnReset;
    if (err == WSAEINPROGRESS) return kErrWouldBlock;
    return err;
}

int lastSocketError() {
    return t_lastError;
}
void setLastSocketError(int code) {
    t_lastError = code;
}

void startSockets() {
    if (g_started.load(std::memory_order_acquire)) return;
    std::lock_guard g(g_startLock);
    if (g_started.load(std::memory_order_relaxed)) return;
    WSADATA data{};
    // Version 1.1 is what the protocol's clients ask for; the system gives every call used here.
    if (WSAStartup(MAKEWORD(1, 1), &data) == 0) g_started.store(true, std::memory_order_release);
}

void stopSockets() {
    std::lock_guard g(g_startLock);
    if (!g_started.load(std::memory_order_relaxed)) return;
    WSACleanup();
    g_started.store(false, std::memory_order_release);
}

uint32_t parseIPv4(const char* text) {
    if (text == nullptr) return 0xFFFFFFFFu;
    startSockets();
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
    return a.s_addr;
}

SocketHandle connectTcp(uint32_t addressNet, uint16_t port, int timeoutSeconds) {
    startSockets();
    // Not inherited by child processes, as SOCK_CLOEXEC on POSIX.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        recordError();
        return kInvalidSocket;
    }
    const BOOL one = TRUE;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) !=
            0 ||
        !setNonBlocking(s, true)) {
        recordError();
        return failConnect(s);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressNet;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            recordError();
            return failConnect(s);
        }
        const int ms = timeoutSeconds <= 0
                           ? 0
                           : (timeoutSeconds > 2000000 ? 2000000000 : timeoutSeconds * 1000);
        const PollResult r = waitSocket(s, false, true, ms);
        if (!r.ok || !r.writable || r.error) {
            // A refused or unreachable connect shows in the exception set; its reason is the
            // socket's pending error.
            int pending = 0;
            int len = sizeof pending;
            if (r.ok && r.error &&
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) == 0 &&
                pending != 0) {
                t_lastError = socketErrorFromErrno(pending);
            } else if (r.ok) {
                t_lastError = kErrTimedOut;
            }
            return failConnect(s);
        }
        int pending = 0;
        int len = sizeof pending;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) != 0 ||
            pending != 0) {
            t_lastError = socketErrorFromErrno(pending != 0 ? pending : WSAGetLastError());
            return failConnect(s);
        }
    }
    // The socket stays non-blocking: every wait is a select() of ours with its own limit, so a
    // send takes what fits without waiting (as MSG_DONTWAIT does on POSIX) and a receive after
    // a wait never blocks.
    return static_cast<SocketHandle>(s);
}

void closeSocket(SocketHandle s) {
    if (s != kInvalidSocket) closesocket(native(s));
}

PollResult waitSocket(SocketHandle s, bool forRead, bool forWrite, int timeoutMs) {
    PollResult r;
    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    if (forRead) FD_SET(native(s), &readSet);
    if (forWrite) FD_SET(native(s), &writeSet);
    FD_SET(native(s), &errorSet);
    timeval tv = toTimeval(timeoutMs < 0 ? 0 : timeoutMs);
    // The first argument is ignored by Winsock.
    const int n = ::select(0, forRead ? &readSet : nullptr, forWrite ? &writeSet : nullptr,
                           &errorSet, timeoutMs < 0 ? nullptr : &tv);
    if (n == SOCKET_ERROR) {
        recordError();
        return r;
    }
    r.ok = true;
    if (n == 0) return r;
    r.readable = forRead && FD_ISSET(native(s), &readSet);
    r.writable = forWrite && FD_ISSET(native(s), &writeSet);
    r.error = FD_ISSET(native(s), &errorSet) != 0;
    return r;
}

long sendGather(SocketHandle s, const IoSlice* slices, size_t count) {
    WSABUF bufs[kMaxIoSlices];
    if (count > kMaxIoSlices) count = kMaxIoSlices;
    DWORD used = 0;
    size_t offered = 0;
    for (size_t i = 0; i < count && offered < kMaxSendBytes; ++i) {
        const size_t len = std::min(slices[i].len, kMaxSendBytes - offered);
        bufs[used].buf = static_cast<CHAR*>(const_cast<void*>(slices[i].data));
        bufs[used].len = static_cast<ULONG>(len);
        ++used;
        offered += len;
    }
    // Winsock has no SIGPIPE: a closed peer is an error result. The socket is non-blocking, so
    // a full socket takes part of the slices or gives WSAEWOULDBLOCK.
    DWORD sent = 0;
    if (WSASend(native(s), bufs, used, &sent, 0, nullptr, nullptr) == 0)
        return static_cast<long>(sent);
    recordError();
    return -1;
}

long recvSome(SocketHandle s, void* data, size_t len, bool dontWait) {
    const PollResult ready = waitSocket(s, true, false, dontWait ? 0 : kRecvLimitMs);
    if (!ready.ok) return -1;
    if (ready.timedOut()) {
        t_lastError = kErrWouldBlock;
        return -1;
    }
    // Only the exception set: urgent data or a failed socket. A receive would block until
    // normal data came, past every time limit, so it counts as a failed socket (as the exception
    // set does in every other wait).
    if (!ready.readable) {
        t_lastError = kErrOther;
        return -1;
    }
    // Readable: recv() returns at once, with data, 0 for a closed connection, or the error
    // (WSAEWOULDBLOCK, as kErrWouldBlock, should the data have gone in the meantime).
    const int n = ::recv(native(s), static_cast<char*>(data),
                         len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len), 0);
    if (n >= 0) return static_cast<long>(n);
    recordError();
    return -1;
}

uint32_t localAddressTowards(uint32_t addr, uint16_t port) {
    startSockets();
    // Connecting a datagram socket only chooses its route and source address.
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port == 0 ? 9 : port);
    to.sin_addr.s_addr = addr;
    sockaddr_in local{};
    int len = sizeof(local);
    uint32_t out = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET)
        out = local.sin_addr.s_addr;
    ::closesocket(s);
    return out;
}

}  // namespace quirn::platform
