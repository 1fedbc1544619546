// The few socket calls the test server and the socket tests make, as plain functions over the
// platform's socket handle, so that the same test code runs on POSIX sockets and on Winsock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace quirn::test::net {

using Socket = platform::SocketHandle;
inline constexpr Socket kNoSocket = platform::kInvalidSocket;

// A TCP listener on 127.0.0.1 with a port of the system's choice (written to *port).
Socket listenLoopback(int backlog, uint16_t* port);
// Accepts one connection (not inherited by children), or kNoSocket.
Socket acceptOne(Socket listener);
// Starts a connect to 127.0.0.1:port without waiting for it to complete.
Socket connectPending(uint16_t port);

void setNoDelay(Socket s);
// Sets the system's receive or send buffer of s (SO_RCVBUF, SO_SNDBUF) to the given bytes.
void setReceiveBuffer(Socket s, int bytes);
void setSendBuffer(Socket s, int bytes);
// True when s is readable (or closed) within timeoutMs.
bool waitReadable(Socket s, int timeoutMs);

// send() without SIGPIPE and recv(): the byte count, 0 for a closed connection, -1 on error.
long sendSome(Socket s, const void* data, size_t len);
long recvSome(Socket s, void* data, size_t len);
// Sends one byte of urgent (out-of-band) data.
void sendUrgentByte(Socket s);

// Ends both directions, and wakes a thread blocked in recvSome on s (its recvSome returns 0):
// Winsock does not wake a blocked recv() on shutdown(), so there the receive waits in steps.
void shutdownBoth(Socket s);
void closeSocket(Socket s);

}  // namespace quirn::test::net
