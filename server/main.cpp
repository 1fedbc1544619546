// quirnd: a database server that speaks the page protocol of the client library, keeping its
// data in one SQLite database. See README.md for the options and what it implements.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "ansi_text.h"
#include "field_value.h"
#include "names.h"
#include "proto/codepage.h"
#include "proto/wire.h"
#include "server.h"
#include "server_log.h"
#include "service.h"

namespace {

const char* const kUsage = R"(usage: quirnd [options]
  --data DIR               data directory (default ./quirnd-data)
  --listen ADDRESS         IPv4 address to listen on (default 127.0.0.1)
  --port N                 port (default 4409; 0 picks a free one)
  --admin-user NAME        administrator created on first start (default admin)
  --admin-password TEXT    its password (else QUIRND_ADMIN_PASSWORD, else one is generated
                           and printed once)
  --page-key HEX           page key, 32 hex digits (else QUIRN_PAGE_KEY, else the built-in key)
  --ansi-codepage CP       code page of narrow texts (else QUIRN_ANSI_CODEPAGE, else 936)
  --page-mode 0|1          page mode of replies (default 1)
  --next-mode 0|1          page mode asked of the client's next request (default 1)
  --max-request-bytes N    largest request accepted (default 67108864)
  --max-reply-bytes N      largest reply sent (default 67108864)
  --max-connections N      connections served at once (default 256)
  --max-sessions N         logged-in sessions (default 4096)
  --max-record-sets N      open record sets per session (default 1024)
  --max-result-rows N      records of one record set (default 5000000)
  --max-result-bytes N     values held by one computed record set (default 268435456)
  --idle-timeout SECONDS   close a connection idle this long (default 600; 0 never)
  --session-timeout SECONDS  when the sessions are all taken, drop those idle this long
                           (default 3600)
  --max-runtime SECONDS    stop by itself after this long (default 0: never)
  --sync full|normal       fsync every commit (full, default) or only at checkpoints
  --quiet                  no log lines on standard error
  --help
)";

bool parseNumber(const char* text, uint64_t max, uint64_t& out) {
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != 0 || v > max || text[0] == '-') return false;
    out = v;
    return true;
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "quirnd: %s\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quirnd;
    ServerOptions net;
    ServiceConfig cfg;
    cfg.dataDir = "quirnd-data";
    uint64_t maxRuntime = 0;
    if (const char* pw = std::getenv("QUIRND_ADMIN_PASSWORD")) cfg.adminPassword = pw;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--quiet") {
            setQuiet(true);
            continue;
        }
        if (i + 1 >= argc) return usageError("missing value after " + a);
        const char* v = argv[++i];
        uint64_t n = 0;
        auto number = [&](uint64_t max) { return parseNumber(v, max, n); };
        if (a == "--data") {
            cfg.dataDir = v;
        } else if (a == "--listen") {
            net.address = v;
        } else if (a == "--port") {
            if (!number(65535)) return usageError("bad port");
            net.port = static_cast<uint16_t>(n);
        } else if (a == "--admin-user") {
            cfg.adminUser = v;
        } else if (a == "--admin-password") {
            cfg.adminPassword = v;
        } else if (a == "--page-key") {
            quirn::wire::PageKey key;
            if (!quirn::wire::parsePageKey(v, key)) return usageError("bad page key");
            quirn::wire::setPageKey(key);
        } else if (a == "--ansi-codepage") {
            setenv("QUIRN_ANSI_CODEPAGE", v, 1);
            quirn::codepage::reloadAnsiCodePage();
        } else if (a == "--page-mode" || a == "--next-mode") {
            if (!number(1)) return usageError(a + " takes 0 or 1");
            (a == "--page-mode" ? net.page.replyMode : net.page.nextMode) = static_cast<uint8_t>(n);
        } else if (a == "--max-request-bytes") {
            if (!number(0xFFFFFFFFu) || n < 28) return usageError("bad " + a);
            net.page.maxRequestBytes = static_cast<uint32_t>(n);
        } else if (a == "--max-reply-bytes") {
            if (!number(0x7FFFFFF0u) || n < 1) return usageError("bad " + a);
            cfg.limits.maxReplyBytes = n;
        } else if (a == "--max-connections") {
            if (!number(100000) || n < 1) return usageError("bad " + a);
            net.maxConnections = static_cast<int>(n);
        } else if (a == "--max-sessions") {
            if (!number(1000000) || n < 1) return usageError("bad " + a);
            cfg.limits.maxSessions = static_cast<int>(n);
        } else if (a == "--max-record-sets") {
            if (!number(1000000) || n < 1) return usageError("bad " + a);
            cfg.limits.maxRecordSets = static_cast<int>(n);
        } else if (a == "--max-result-rows") {
            if (!number(0x7FFFFFFFu) || n < 1) return usageError("bad " + a);
            cfg.limits.maxResultRows = n;
        } else if (a == "--max-result-bytes") {
            if (!number(UINT64_MAX) || n < 1) return usageError("bad " + a);
            cfg.limits.maxResultBytes = n;
        } else if (a == "--idle-timeout") {
            if (!number(86400 * 365)) return usageError("bad " + a);
            net.page.idleTimeoutMs =
                static_cast<int>(n * 1000 > 0x7FFFFFFF ? 0x7FFFFFFF : n * 1000);
        } else if (a == "--session-timeout") {
            if (!number(86400 * 365)) return usageError("bad " + a);
            cfg.limits.sessionIdleSeconds = static_cast<int>(n);
        } else if (a == "--max-runtime") {
            if (!number(86400 * 365)) return usageError("bad " + a);
            maxRuntime = n;
        } else if (a == "--sync") {
            if (std::strcmp(v, "full") == 0)
                cfg.fullSync = true;
            else if (std::strcmp(v, "normal") == 0)
                cfg.fullSync = false;
            else
                return usageError("--sync takes full or normal");
        } else {
            return usageError("unknown option " + a);
        }
    }
    if (!cfg.adminPassword.empty() && utf8ToAnsi(cfg.adminPassword).size() > 31)
        return usageError("the administrator's password must fit 31 bytes");

    // Signals are taken by one thread with sigwait; every other thread has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::error_code ec;
    std::filesystem::create_directories(cfg.dataDir, ec);
    const std::string lockPath = (std::filesystem::path(cfg.dataDir) / "quirnd.lock").string();
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "quirnd: the data directory %s is in use or not writable\n",
                     cfg.dataDir.c_str());
        return 1;
    }

    Service service;
    std::string error, generated;
    if (!service.open(cfg, error, &generated)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        return 1;
    }
    Server server(net, service);
    if (!server.listen(error)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        service.close();
        return 1;
    }
    if (!generated.empty())
        std::printf("administrator %s, password %s (shown only this once)\n", cfg.adminUser.c_str(),
                    generated.c_str());
    std::printf("listening on %s:%u\n", net.address.c_str(), static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    logLine("data in " + cfg.dataDir);

    std::thread waiter([&] {
        timespec limit{static_cast<time_t>(maxRuntime), 0};
        int sig;
        if (maxRuntime > 0) {
            sig = sigtimedwait(&stopSignals, nullptr, &limit);
            while (sig < 0 && errno == EINTR) sig = sigtimedwait(&stopSignals, nullptr, &limit);
            logLine(sig < 0 ? "stopping: the run time is over" : "stopping on a signal");
        } else {
            while (sigwait(&stopSignals, &sig) != 0) {
            }
            logLine("stopping on a signal");
        }
        server.stop();
    });
    server.run();
    waiter.join();
    service.close();
    logLine("stopped");
    ::close(lockFd);
    return 0;
}
