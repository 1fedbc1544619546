#include "core/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/server_log.h"
#include "core/observe.h"
#include "proto/commands.h"
#include "proto/results.h"

namespace quirnd {

using namespace quirn;

Server::~Server() {
    closeListeners();
}

void Server::closeListeners() {
    for (const int fd : listenFds_) ::close(fd);
    listenFds_.clear();
}

namespace {

// An address as the listening line writes it: IPv6 in brackets.
std::string addressText(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                    sizeof text);
        return "[" + std::string(text) + "]";
    }
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    return text;
}

void setPort(sockaddr_storage& sa, uint16_t port) {
    if (sa.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(port);
}

std::string errorText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

}  // namespace

bool Server::listen(std::string& error) {
    // A literal IPv6 address may come in brackets, as it is written with a port.
    std::string host = options_.address;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        error = "cannot listen on " + options_.address + ": " +
                (rc == EAI_SYSTEM ? errorText(errno) : std::string(::gai_strerror(rc)));
        return false;
    }
    // Every address of the name once, IPv4 first.
    std::vector<sockaddr_storage> wanted;
    std::vector<std::string> texts;
    for (const int family : {AF_INET, AF_INET6})
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            if (a->ai_family != family || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            const std::string text = addressText(a->ai_addr);
            if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
            sockaddr_storage sa{};
            std::memcpy(&sa, a->ai_addr, a->ai_addrlen);
            wanted.push_back(sa);
            texts.push_back(text);
        }
    ::freeaddrinfo(found);

    // With port 0 the first address picks the port and the others take the same one; should
    // another program hold that one on a later address, the whole is tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        closeListeners();
        addresses_.clear();
        uint16_t port = options_.port;
        bool retry = false;
        for (size_t i = 0; i < wanted.size(); ++i) {
            sockaddr_storage sa = wanted[i];
            setPort(sa, port);
            const socklen_t len =
                sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int err = fd < 0 ? errno : 0;
            if (fd >= 0) {
                const int one = 1;
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                // The IPv6 socket of a name with IPv4 addresses too leaves those to their own.
                if (sa.ss_family == AF_INET6 && wanted.size() > 1)
                    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
                    ::listen(fd, 128) != 0)
                    err = errno;
            }
            if (err != 0) {
                if (fd >= 0) ::close(fd);
                // A name's address this machine has no stack for (IPv6 turned off) is left out.
                if (wanted.size() > 1 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) continue;
                if (err == EADDRINUSE && options_.port == 0 && !listenFds_.empty()) {
                    retry = true;
                    break;
                }
                closeListeners();
                error = "cannot listen on " + texts[i] + ":" + std::to_string(port) + ": " +
                        errorText(err);
                return false;
            }
            if (port == 0) {
                socklen_t got = sizeof sa;
                getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &got);
                port =
                    ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
            }
            listenFds_.push_back(fd);
            addresses_.push_back(texts[i]);
        }
        if (retry) continue;
        if (listenFds_.empty()) {
            error = "cannot listen on " + options_.address + ": no address of it can be used";
            return false;
        }
        port_ = port;
        return true;
    }
    closeListeners();
    error = "cannot listen on " + options_.address + ": no port free on all of its addresses";
    return false;
}

void Server::run() {
    std::vector<pollfd> polled;
    for (const int fd : listenFds_) polled.push_back({fd, POLLIN, 0});
    while (!stopping_.load()) {
        if (::poll(polled.data(), polled.size(), 200) <= 0) continue;
        for (pollfd& p : polled) {
            if ((p.revents & POLLIN) == 0) continue;
            const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) accepted(fd);
        }
    }
    closeListeners();
    std::unique_lock g(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(g, [this] { return threads_ == 0; });
}

void Server::accepted(int fd) {
    std::unique_lock g(lock_);
    if (stopping_.load() || threads_ >= options_.maxConnections) {
        g.unlock();
        logLine("connection refused: too many connections");
        ::close(fd);
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stops reading cannot hold a connection thread for ever.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    open_.insert(fd);
    ++threads_;
    std::thread([this, fd] { serve(fd); }).detach();
}

void Server::stop() {
    stopping_ = true;
}

void Server::serve(int fd) {
    observer().connectionOpened();
    const ReadStatus end = serveConnection(fd);
    observer().connectionClosed();
    // The sessions it carried learn of it before the descriptor can be another connection's.
    service_.connectionClosed(fd, end == ReadStatus::kTimedOut);
    std::lock_guard g(lock_);
    open_.erase(fd);
    ::close(fd);
    --threads_;
    idle_.notify_all();
}

ReadStatus Server::serveConnection(int fd) {
    PageConnection conn(fd, options_.page, stopping_, &service_.budget());
    RequestMessage req;
    // Until the connection carries a login, or a request of a live session (which may have
    // logged in on another connection), it has the login time limit from its accept: connections
    // that never log in cannot fill the server's connections for the idle time.
    const int64_t loginEnd = options_.loginTimeoutMs > 0
                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                           .count() +
                                       options_.loginTimeoutMs
                                 : 0;
    bool authenticated = loginEnd == 0;
    for (;;) {
        const ReadStatus st = conn.read(req, authenticated ? 0 : loginEnd);
        if (st == ReadStatus::kTooLarge || st == ReadStatus::kBadTotal ||
            st == ReadStatus::kNoRoom) {
            const int32_t code = st == ReadStatus::kTooLarge ? kTooMuchData
                                 : st == ReadStatus::kNoRoom ? kServerBusy
                                                             : kBadMessage;
            if (!conn.write(code, req.header.serial, req.header.session, {}))
                return ReadStatus::kClosed;
            continue;
        }
        if (st != ReadStatus::kRequest) {
            if (st == ReadStatus::kBadPage) logLine("connection closed: a page failed its checks");
            return st;
        }
        const bool login = req.main() == quirn::proto::cmd::kOpenConn.main &&
                           req.sub() == quirn::proto::cmd::kOpenConn.sub;
        if (!authenticated && !login) authenticated = service_.knowsSession(req.header.session);
        const Observer::Timer timer;
        Reply r = service_.handle(req, &stopping_, fd);
        if (login && r.result == kOk) authenticated = true;
        observer().request(req, r, timer.micros());
        req.body = {};
        req.held.reset();
        // The reply is counted while it is sent; without room it is refused.
        Reservation sending(service_.budget(), r.data.size());
        if (!sending.ok()) {
            r.data.clear();
            r.result = kServerBusy;
        }
        if (!conn.write(r.result, req.header.serial, r.session, r.data)) return ReadStatus::kClosed;
    }
}

}  // namespace quirnd
