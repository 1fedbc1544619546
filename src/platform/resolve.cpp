// Host names to IPv4 addresses: getaddrinfo is the same call on every platform, so both
// socket layers share this one resolver.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/socket.h"

namespace quirn::platform {

uint32_t resolveIPv4(const std::string& name) {
    if (name.empty()) return 0;
    startSockets();  // Winsock starts on first use; nothing to do elsewhere
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return 0;
    uint32_t addr = 0;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(res);
    return addr;
}

}  // namespace quirn::platform
