/*
 * Gives the test server blocking loopback sockets that behave alike on Winsock and POSIX, with one
 * implementation for each platform. The main difference lies in ending a blocked receive: on POSIX
 * the shutdown itself wakes it, while on Windows a shared set of shut-down sockets is checked
 * between short waits. A thread that wants to stop a reader therefore calls shutdownBoth first,
 * and closeSocket once the reader is done with the handle.
 */
#include "peer/net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <set>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <climits>

namespace quirn::test::net {

#if defined(_WIN32)

namespace {
using socklen_t = int;
// Held only for a single operation on g_shut and not across a socket call, so a waiting receive
// does not hold up shutdownBoth.
std::mutex g_shutLock;
std::set<Socket> g_shut;  // sockets shut down while a thread may be waiting on them

bool isShut(Socket s) {
    std::lock_guard g(g_shutLock);
    return g_shut.count(s) != 0;
}
int clampLength(size_t len) {
    // Winsock takes lengths as int, and a larger size_t could turn negative in the cast. A clamped
    // call just moves fewer bytes, which its returned count shows.
    return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}
}  // namespace

Socket listenLoopback(int backlog, uint16_t* port) {
    platform::startSockets();
    const SOCKET l = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (l == INVALID_SOCKET) return kNoSocket;
    // The peer's port is exclusively its own: SO_REUSEADDR on Windows would let another
    // listener steal it.
    const BOOL one = TRUE;
    setsockopt(l, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so bind picks a free port and getsockname, called after it, reads back
    // which one.
    socklen_t len = sizeof sa;
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, backlog) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        closesocket(l);
        return kNoSocket;
    }
    *port = ntohs(sa.sin_port);
    return static_cast<Socket>(l);
}

Socket acceptOne(Socket listener) {
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kNoSocket;
    // Keeps child processes from inheriting the accepted socket, which would hold the connection
    // open after this process closes it.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<Socket>(s);
}

Socket connectPending(uint16_t port) {
    platform::startSockets();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    // Must be set before connect, which then returns at once with the handshake still under way;
    // its result is not looked at.
    u_long nonBlocking = 1;
    ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return static_cast<Socket>(s);
}

void setNoDelay(Socket s) {
    const BOOL one = TRUE;
    setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&one), sizeof one);
}

void setReceiveBuffer(Socket s, int bytes) {
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

void setSendBuffer(Socket s, int bytes) {
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

bool waitReadable(Socket s, int timeoutMs) {
    const platform::PollResult r = platform::waitSocket(s, true, false, timeoutMs);
    // An error counts as readable, so the caller goes on to recv and gets the failure from there.
    return r.ok && (r.readable || r.error);
}

long sendSome(Socket s, const void* data, size_t len) {
    return ::send(static_cast<SOCKET>(s), static_cast<const char*>(data), clampLength(len), 0);
}

long recvSome(Socket s, void* data, size_t len) {
    for (;;) {
        if (isShut(s)) return 0;
        // Waits in steps of 50 ms, so a shutdown from another thread is noticed within about one
        // step.
        if (!waitReadable(s, 50)) continue;
        // Checked again because the shutdown may have come during the wait; the receive then
        // returns 0 even if bytes are still queued.
        if (isShut(s)) return 0;
        return ::recv(static_cast<SOCKET>(s), static_cast<char*>(data), clampLength(len), 0);
    }
}

void sendUrgentByte(Socket s) {
    ::send(static_cast<SOCKET>(s), "!", 1, MSG_OOB);
}

void shutdownBoth(Socket s) {
    {
        // Marked before the shutdown, so a reader that the shutdown wakes already finds the socket
        // in the set.
        std::lock_guard g(g_shutLock);
        g_shut.insert(s);
    }
    ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void closeSocket(Socket s) {
    {
        // Erased before closesocket: once closed, the same value may belong to a new socket, and a
        // late erase could remove that socket's own mark.
        std::lock_guard g(g_shutLock);
        g_shut.erase(s);  // the handle value may be given to the next socket
    }
    closesocket(static_cast<SOCKET>(s));
}

#else

Socket listenLoopback(int backlog, uint16_t* port) {
    // SOCK_CLOEXEC takes effect as the socket is created, leaving no moment when another thread's
    // fork and exec could pass it on.
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0) return kNoSocket;
    const int one = 1;
    // Unlike on Windows, this option does not let a second socket listen on the port while this
    // one does.
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, backlog) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(l);
        return kNoSocket;
    }
    *port = ntohs(sa.sin_port);
    return l;
}

Socket acceptOne(Socket listener) {
    // An accepted socket does not take over the listener's close-on-exec flag, so it is asked for
    // again here.
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return s < 0 ? kNoSocket : s;
}

Socket connectPending(uint16_t port) {
    // Being non-blocking, connect normally returns -1 with EINPROGRESS, so its result is not taken
    // as a failure.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return kNoSocket;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return s;
}

void setNoDelay(Socket s) {
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setReceiveBuffer(Socket s, int bytes) {
    // Linux doubles the given size for its own bookkeeping and limits it, so the real buffer
    // differs from bytes.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void setSendBuffer(Socket s, int bytes) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool waitReadable(Socket s, int timeoutMs) {
    pollfd p{s, POLLIN, 0};
    // poll also reports hang-ups and errors that were not asked for, so a closed connection counts
    // as readable. A timeout (0) and a failed poll (-1) both give false.
    return ::poll(&p, 1, timeoutMs) > 0;
}

long sendSome(Socket s, const void* data, size_t len) {
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the
        // test process. The count may be less than len, and sending the rest is left to the
        // caller.
        const ssize_t n = ::send(s, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

long recvSome(Socket s, void* data, size_t len) {
    for (;;) {
        const ssize_t n = ::recv(s, data, len, 0);
        // A signal that interrupts the wait is no result for the caller, so the receive starts
        // over.
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void sendUrgentByte(Socket s) {
    ::send(s, "!", 1, MSG_OOB | MSG_NOSIGNAL);
}

// The descriptor stays open and its number reserved until closeSocket, so a reader on another
// thread cannot end up on a different socket.
void shutdownBoth(Socket s) {
    ::shutdown(s, SHUT_RDWR);
}

void closeSocket(Socket s) {
    ::close(s);
}

#endif

}  // namespace quirn::test::net
