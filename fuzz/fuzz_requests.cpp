// quirnd's request side against what a hostile client sends.
//
// Byte 0 even: the rest are raw bytes on a connection, read by the server's page reader until
// it stops taking requests. Byte 0 odd: bytes 1-2 pick a command of the command table and the
// rest is its request body, handled by the service of a server on a scratch data folder in an
// administrator's session (logged in again whenever a request ended it, on a fresh server when
// the administrator can no longer log in).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/service.h"
#include "net/page_io.h"
#include "proto/commands.h"
#include "proto/results.h"

namespace {

struct Server {
    quirnd::Service service;
    uint32_t session[2] = {0, 0};
    std::filesystem::path dir;

    Server() {
        dir =
            std::filesystem::temp_directory_path() / ("quirnd-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        quirnd::ServiceConfig config;
        config.dataDir = dir.string();
        config.adminPassword = "fuzz";
        config.fullSync = false;
        std::string error;
        if (!service.open(config, error, nullptr)) std::abort();
        if (!login()) std::abort();
    }
    ~Server() {
        service.close();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool login() {
        quirnd::RequestMessage req;
        req.header.commandWord = 19;
        req.body.assign(112, 0);
        std::memcpy(req.body.data(), "admin", 5);
        std::memcpy(req.body.data() + 64, "fuzz", 4);
        const quirnd::Reply r = service.handle(req);
        if (r.result != 0) return false;
        session[0] = r.session[0];
        session[1] = r.session[1];
        return true;
    }
};

Server* gServer = nullptr;

void teardown() {
    delete gServer;
    gServer = nullptr;
}

Server& server() {
    if (gServer == nullptr) {
        gServer = new Server();
        std::atexit(teardown);
    }
    return *gServer;
}

void readPages(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    int sndbuf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (size > 0 && send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    close(sv[1]);  // everything said: the reader sees the end, not a time-out
    quirnd::PageLimits limits;
    limits.maxRequestBytes = 1 << 20;
    limits.idleTimeoutMs = 100;
    limits.requestTimeoutMs = 100;
    const std::atomic<bool> stopping{false};
    quirnd::PageConnection conn(sv[0], limits, stopping);
    quirnd::RequestMessage req;
    for (int i = 0; i < 64; ++i) {
        const quirnd::ReadStatus st = conn.read(req);
        if (st == quirnd::ReadStatus::kRequest) {
            if (req.header.totalLength !=
                req.body.size() + quirn::wire::kMessageHeaderSize + quirn::wire::kTrailerSize)
                std::abort();
            continue;
        }
        if (st != quirnd::ReadStatus::kTooLarge && st != quirnd::ReadStatus::kBadTotal) break;
    }
    close(sv[0]);
}

void runCommand(const uint8_t* data, size_t size) {
    if (size < 2) return;
    int count = 0;
    const quirn::proto::CommandInfo* table = quirn::proto::commandTable(&count);
    const quirn::proto::CommandInfo& c =
        table[(static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) %
              static_cast<size_t>(count)];
    Server& s = server();
    quirnd::RequestMessage req;
    req.header.commandWord = static_cast<uint32_t>(c.main) | static_cast<uint32_t>(c.sub) << 16;
    req.header.session[0] = s.session[0];
    req.header.session[1] = s.session[1];
    req.body.assign(data + 2, data + size);
    req.header.totalLength = static_cast<uint32_t>(
        req.body.size() + quirn::wire::kMessageHeaderSize + quirn::wire::kTrailerSize);
    const quirnd::Reply r = s.service.handle(req);
    // A request may end the session, or take the administrator's login away (a new password,
    // a disabled or deleted account): then a fresh server on a fresh folder.
    if ((r.result == quirn::kBadSession || (c.main == 20 && c.sub == 0)) && !s.login()) {
        delete gServer;
        gServer = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0)
        readPages(data + 1, size - 1);
    else
        runCommand(data + 1, size - 1);
    return 0;
}
