// The peer of a connection's socket, as the login and the address rules read it.
#pragma once

#include <cstdint>
#include <string>

namespace quirnd {

// The peer as "address:port" ("[v6]:port" for IPv6); empty when there is none.
std::string peerText(int fd);
// The peer's IPv4 address in host order (an IPv4 address mapped into IPv6 counts); false when
// the socket has no IPv4 peer.
bool peerIPv4(int fd, uint32_t& address);

}  // namespace quirnd
