#include "core/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool Server::listen(std::string& error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &sa.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.address;
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = "socket: " + std::error_code(errno, std::generic_category()).message();
        return false;
    }
    const int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) +
                ": " + std::error_code(errno, std::generic_category()).message();
        return false;
    }
    socklen_t len = sizeof sa;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    return true;
}

void Server::run() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::unique_lock g(lock_);
        if (stopping_.load() || threads_ >= options_.maxConnections) {
            g.unlock();
            logLine("connection refused: too many connections");
            ::close(fd);
            continue;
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
    ::close(listenFd_);
    listenFd_ = -1;
    std::unique_lock g(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(g, [this] { return threads_ == 0; });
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
