/*
 * Reads who is at the other end of a socket, as text or as an IPv4 number. Both functions ask the
 * kernel through peerOf and then go by the address family; a bad descriptor, an unconnected socket
 * or another family gives the empty or false answer.
 */
#include "base/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quirnd {

namespace {
bool peerOf(int fd, sockaddr_storage& sa) {
    socklen_t n = sizeof sa;
    return fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &n) == 0;
}
}  // namespace

std::string peerText(int fd) {
    sockaddr_storage sa{};
    if (!peerOf(fd, sa)) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&sa);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in->sin6_port));
    }
    return {};
}

bool peerIPv4(int fd, uint32_t& address) {
    sockaddr_storage sa{};
    if (!peerOf(fd, sa)) return false;
    if (sa.ss_family == AF_INET) {
        address = ntohl(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr);
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return false;
        uint32_t v;
        std::memcpy(&v, a6->sin6_addr.s6_addr + 12, 4);
        address = ntohl(v);
        return true;
    }
    return false;
}

}  // namespace quirnd
