// TCP client sockets for the page socket: the operating system's part only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quirn::platform {

#if defined(_WIN32)
using SocketHandle = uintptr_t;  // a Winsock SOCKET
inline constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

// Socket error numbers as the protocol code reports them (the classic Winsock numbering).
inline constexpr int kErrWouldBlock = 10035;
inline constexpr int kErrMsgSize = 10040;
inline constexpr int kErrConnReset = 10054;
inline constexpr int kErrNotConnected = 10057;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrConnRefused = 10061;
inline constexpr int kErrOther = 10004;

// Maps the system's error number (errno on POSIX, a Winsock error on Windows) to the numbering
// above. POSIX values without a counterpart map to kErrOther; Winsock numbers are that numbering
// already and stay as they are, except that an aborted connection counts as a reset one.
int socketErrorFromErrno(int err);

// The error of the last failed socket call on this thread, in the numbering above.
int lastSocketError();
void setLastSocketError(int code);

// Starts the process's socket services and stops them again. Nothing to do on POSIX; Winsock is
// started by the first call that needs it (never under the loader lock) and stopped at unload.
void startSockets();
void stopSockets();

// Parses dotted-decimal IPv4 text into network byte order (first octet in the lowest byte).
// Text that is not a dotted address gives 0xFFFFFFFF.
uint32_t parseIPv4(const char* text);

// Creates an IPv4 TCP socket with TCP_NODELAY and connects it, waiting at most timeoutSeconds.
// Returns the connected socket or kInvalidSocket.
SocketHandle connectTcp(uint32_t addressNet, uint16_t port, int timeoutSeconds);

void closeSocket(SocketHandle s);

// What a wait on one socket saw.
struct PollResult {
    bool ok = false;  // false: the wait itself failed
    bool readable = false;
    bool writable = false;
    bool error = false;  // error or hang-up condition
    bool timedOut() const { return ok && !readable && !writable && !error; }
};

// Waits on one socket (poll() on POSIX, so descriptors above 1023 work; select() with an
// exception set on Windows, where the set holds handles rather than bits). A negative time-out
// waits without limit.
PollResult waitSocket(SocketHandle s, bool forRead, bool forWrite, int timeoutMs);

// One piece of a gathered send.
struct IoSlice {
    const void* data;
    size_t len;
};
// The most slices one sendGather call takes.
inline constexpr size_t kMaxIoSlices = 1024;

// Sends the slices in order as one stream, as much as the socket takes without waiting; a
// closed peer gives an error, never a signal. Returns the bytes taken (fewer than offered when
// the socket is full), or -1 with lastSocketError() set (kErrWouldBlock when it took nothing
// because it is full). An interrupted call is repeated, so nothing is ever sent twice.
long sendGather(SocketHandle s, const IoSlice* slices, size_t count);

// recv(); returns the byte count, 0 when the peer closed, or -1 with lastSocketError() set
// (kErrWouldBlock when dontWait is set and nothing is there yet, or when nothing arrived within
// the receive limit of one second that connectTcp sets up).
long recvSome(SocketHandle s, void* data, size_t len, bool dontWait = false);

// The local IPv4 address (network byte order) this machine sends from to the address given,
// or 0 when it has no route there. The kernel picks it from its routes: nothing goes on the
// network and no name is looked up.
uint32_t localAddressTowards(uint32_t addr, uint16_t port);

// The first IPv4 address of a host name (network byte order), or 0 when none is found.
uint32_t resolveIPv4(const std::string& name);

}  // namespace quirn::platform
