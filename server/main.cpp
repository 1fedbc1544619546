// quirnd: a database server that speaks the page protocol of the client library, keeping its
// data in one SQLite database. See README.md for the options and what it implements.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/ansi_text.h"
#include "base/data_folder.h"
#include "base/field_value.h"
#include "base/names.h"
#include "base/server_log.h"
#include "core/observe.h"
#include "core/server.h"
#include "core/service.h"
#include "proto/codepage.h"
#include "proto/wire.h"
#include "quirn/version.h"
#include "sql/sqlite_heap.h"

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
  --max-result-bytes N     values held by one record set (default 268435456)
  --max-session-bytes N    values held by all record sets of a session (default 536870912)
  --max-value-bytes N      one text or BLOB value (default 134217728)
  --max-sql-bytes N        the text of one statement (default 1048576)
  --max-memory N           bytes held for clients in total; SQLite's own heap is bounded to a
                           quarter of it (default 2147483648)
  --statement-timeout SECONDS  time limit of one request's statements (default 30; 0 none)
  --request-timeout SECONDS    a request must arrive whole within this time (default 60)
  --db-connections N       database connections, requests run at once (default: four times
                           the cores, at least 16)
  --db-connections-per-account N  database connections one account's requests hold at once
                           (default half of --db-connections, at least 1)
  --idle-timeout SECONDS   close a connection idle this long (default 600; 0 never)
  --login-timeout SECONDS  close a connection that has not logged in this long after it
                           was accepted (default 10; 0 never)
  --session-timeout SECONDS  when the sessions are all taken, drop those idle this long
                           (default 3600)
  --max-sessions-per-account N  sessions of one account, administrators aside (default 64)
  --admin-sessions N       sessions kept for administrators (default 4)
  --session-grace SECONDS  a session whose client closed all its connections ends after this
                           (default 30)
  --keep-sessions          sessions outlive their connections (until --session-timeout)
  --max-runtime SECONDS    stop by itself after this long (default 0: never)
  --max-file-area-bytes N  the sizes of all files of the file area together (default
                           1073741824; 0 no bound)
  --sync full|normal       fsync every commit (full, default) or only at checkpoints
  --log-requests           log one line per request (session, account, command, lengths,
                           result, time)
  --slow-statement MS      log every request that takes MS milliseconds or more, with its
                           statement's text (never a login's data)
  --quiet                  no log lines on standard error
  --log-days N             keep the day logs of the last N days (default 30; 0 keeps all)
  --remote-any-host        let remote tables name hosts of other machines (default: this
                           machine's loopback addresses only)
  --version                print the version and exit
  --help
)";

bool parseNumber(const char* text, uint64_t max, uint64_t& out) {
    if (text == nullptr || *text == 0 || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != 0 || v > max) return false;
    out = v;
    return true;
}

// An option error names the option and what it takes, and points to --help.
int usageError(const std::string& what) {
    std::fprintf(stderr, "quirnd: %s\nTry 'quirnd --help' for the options.\n", what.c_str());
    return 2;
}

// The service lives for the whole process.
quirnd::Service& service() {
    static quirnd::Service s;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quirnd;
    // Whatever the server makes (the database, its log, backups, day logs, the file area's
    // files) is its own: no other local user may read it.
    ::umask(077);
    ServerOptions net;
    ServiceConfig cfg;
    cfg.dataDir = "quirnd-data";
    // Four times the cores: a request waiting for the writers' turn still holds its
    // connection, and the others must keep the cores busy.
    cfg.limits.connections =
        static_cast<int>(std::clamp(4 * std::thread::hardware_concurrency(), 16u, 256u));
    uint64_t maxRuntime = 0;
    int logDays = 30;
    ObserveOptions observe;
    if (const char* pw = std::getenv("QUIRND_ADMIN_PASSWORD")) cfg.adminPassword = pw;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("quirnd %s\n", QUIRN_VERSION_TEXT);
            return 0;
        }
        if (a == "--quiet") {
            setQuiet(true);
            continue;
        }
        if (a == "--log-requests") {
            observe.logRequests = true;
            continue;
        }
        if (a == "--remote-any-host") {
            cfg.remoteAnyHost = true;
            continue;
        }
        if (a == "--keep-sessions") {
            cfg.limits.keepSessions = true;
            continue;
        }
        if (a.rfind("--", 0) != 0) return usageError("unexpected argument '" + a + "'");
        static const char* const kKnown[] = {"--data",
                                             "--listen",
                                             "--port",
                                             "--admin-user",
                                             "--admin-password",
                                             "--page-key",
                                             "--ansi-codepage",
                                             "--page-mode",
                                             "--next-mode",
                                             "--max-request-bytes",
                                             "--max-reply-bytes",
                                             "--max-connections",
                                             "--max-sessions",
                                             "--max-record-sets",
                                             "--max-result-rows",
                                             "--max-result-bytes",
                                             "--max-session-bytes",
                                             "--max-value-bytes",
                                             "--max-sql-bytes",
                                             "--max-memory",
                                             "--statement-timeout",
                                             "--request-timeout",
                                             "--db-connections",
                                             "--db-connections-per-account",
                                             "--idle-timeout",
                                             "--login-timeout",
                                             "--max-file-area-bytes",
                                             "--session-timeout",
                                             "--max-sessions-per-account",
                                             "--admin-sessions",
                                             "--session-grace",
                                             "--log-days",
                                             "--max-runtime",
                                             "--sync",
                                             "--slow-statement"};
        if (std::find_if(std::begin(kKnown), std::end(kKnown),
                         [&](const char* k) { return a == k; }) == std::end(kKnown))
            return usageError("unknown option '" + a + "'");
        if (i + 1 >= argc) return usageError("option '" + a + "' needs a value");
        const char* v = argv[++i];
        uint64_t n = 0;
        // A number from lo to hi, or an error that says so.
        auto number = [&](uint64_t lo, uint64_t hi) { return parseNumber(v, hi, n) && n >= lo; };
        auto bad = [&](const std::string& takes) {
            std::string what = "option '" + a;
            what += "': '";
            what += v;
            what += "' is not ";
            what += takes;
            return usageError(what);
        };
        auto range = [](uint64_t lo, uint64_t hi) {
            return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        };
        auto seconds = [&](int& ms, uint64_t lo) {
            if (!number(lo, uint64_t{86400} * 365)) return false;
            ms = static_cast<int>(std::min<uint64_t>(n * 1000, 0x7FFFFFFF));
            return true;
        };
        if (a == "--data") {
            if (*v == 0) return bad("a directory");
            cfg.dataDir = v;
        } else if (a == "--listen") {
            net.address = v;
        } else if (a == "--port") {
            if (!number(0, 65535)) return bad("a port number (0 to 65535)");
            net.port = static_cast<uint16_t>(n);
        } else if (a == "--admin-user") {
            cfg.adminUser = v;
        } else if (a == "--admin-password") {
            cfg.adminPassword = v;
        } else if (a == "--page-key") {
            quirn::wire::PageKey key;
            if (!quirn::wire::parsePageKey(v, key)) return bad("32 hex digits");
            quirn::wire::setPageKey(key);
        } else if (a == "--ansi-codepage") {
            // Options are read before any thread starts.
            setenv("QUIRN_ANSI_CODEPAGE", v, 1);  // NOLINT(concurrency-mt-unsafe)
            quirn::codepage::reloadAnsiCodePage();
        } else if (a == "--page-mode" || a == "--next-mode") {
            if (!number(0, 1)) return bad("0 or 1");
            (a == "--page-mode" ? net.page.replyMode : net.page.nextMode) = static_cast<uint8_t>(n);
        } else if (a == "--max-request-bytes") {
            if (!number(28, 0xFFFFFFFFu)) return bad(range(28, 0xFFFFFFFFu));
            net.page.maxRequestBytes = static_cast<uint32_t>(n);
        } else if (a == "--max-reply-bytes") {
            if (!number(1, 0x7FFFFFF0u)) return bad(range(1, 0x7FFFFFF0u));
            cfg.limits.maxReplyBytes = n;
        } else if (a == "--max-connections") {
            if (!number(1, 100000)) return bad(range(1, 100000));
            net.maxConnections = static_cast<int>(n);
        } else if (a == "--max-sessions") {
            if (!number(1, 1000000)) return bad(range(1, 1000000));
            cfg.limits.maxSessions = static_cast<int>(n);
        } else if (a == "--max-record-sets") {
            if (!number(1, 1000000)) return bad(range(1, 1000000));
            cfg.limits.maxRecordSets = static_cast<int>(n);
        } else if (a == "--max-result-rows") {
            if (!number(1, 0x7FFFFFFFu)) return bad(range(1, 0x7FFFFFFFu));
            cfg.limits.maxResultRows = n;
        } else if (a == "--max-result-bytes") {
            if (!number(1, UINT64_MAX)) return bad("a whole number above 0");
            cfg.limits.maxResultBytes = n;
        } else if (a == "--max-session-bytes") {
            if (!number(1, UINT64_MAX)) return bad("a whole number above 0");
            cfg.limits.maxSessionBytes = n;
        } else if (a == "--max-value-bytes") {
            if (!number(1024, 0x7FFFFFFFu)) return bad(range(1024, 0x7FFFFFFFu));
            cfg.limits.sql.maxValueBytes = static_cast<int>(n);
        } else if (a == "--max-sql-bytes") {
            if (!number(1024, 0x3FFFFFFFu)) return bad(range(1024, 0x3FFFFFFFu));
            cfg.limits.sql.maxSqlBytes = static_cast<int>(n);
        } else if (a == "--max-memory") {
            if (!number(16u << 20, UINT64_MAX)) return bad("a whole number of at least 16777216");
            cfg.maxMemory = n;
        } else if (a == "--statement-timeout") {
            if (!seconds(cfg.limits.statementTimeoutMs, 0)) return bad("a number of seconds");
        } else if (a == "--request-timeout") {
            if (!seconds(net.page.requestTimeoutMs, 1))
                return bad("a number of seconds (at least 1)");
        } else if (a == "--db-connections") {
            if (!number(1, 256)) return bad(range(1, 256));
            cfg.limits.connections = static_cast<int>(n);
        } else if (a == "--db-connections-per-account") {
            if (!number(1, 256)) return bad(range(1, 256));
            cfg.limits.connectionsPerAccount = static_cast<int>(n);
        } else if (a == "--idle-timeout") {
            if (!seconds(net.page.idleTimeoutMs, 0)) return bad("a number of seconds");
        } else if (a == "--login-timeout") {
            if (!seconds(net.loginTimeoutMs, 0)) return bad("a number of seconds");
        } else if (a == "--max-file-area-bytes") {
            if (!number(0, UINT64_MAX)) return bad("a whole number");
            cfg.maxFileAreaBytes = n;
        } else if (a == "--session-timeout") {
            if (!number(0, uint64_t{86400} * 365)) return bad("a number of seconds");
            cfg.limits.sessionIdleSeconds = static_cast<int>(n);
        } else if (a == "--max-sessions-per-account") {
            if (!number(1, 1000000)) return bad(range(1, 1000000));
            cfg.limits.maxSessionsPerAccount = static_cast<int>(n);
        } else if (a == "--admin-sessions") {
            if (!number(0, 1000000)) return bad(range(0, 1000000));
            cfg.limits.adminSessions = static_cast<int>(n);
        } else if (a == "--session-grace") {
            if (!number(0, uint64_t{86400} * 365)) return bad("a number of seconds");
            cfg.limits.sessionGraceSeconds = static_cast<int>(n);
        } else if (a == "--log-days") {
            if (!number(0, 100000)) return bad(range(0, 100000));
            logDays = static_cast<int>(n);
        } else if (a == "--max-runtime") {
            if (!number(0, uint64_t{86400} * 365)) return bad("a number of seconds");
            maxRuntime = n;
        } else if (a == "--slow-statement") {
            if (!number(0, 86400000)) return bad("a number of milliseconds");
            observe.slowStatementMs = static_cast<int64_t>(n);
        } else if (a == "--sync") {
            if (std::strcmp(v, "full") == 0)
                cfg.fullSync = true;
            else if (std::strcmp(v, "normal") == 0)
                cfg.fullSync = false;
            else
                return bad("full or normal");
        }
    }
    if (!cfg.adminPassword.empty() && utf8ToAnsi(cfg.adminPassword).size() > 31)
        return usageError("the administrator's password must fit 31 bytes");
    if (!isValidName(cfg.adminUser, 63))
        return usageError("option '--admin-user': '" + cfg.adminUser +
                          "' is not an account name (letters, digits and _, 1 to 63 bytes)");

    // SQLite's own memory (pages, sorting, values being built) has a hard bound of its own,
    // a quarter of the whole.
    if (!boundSqliteHeap(cfg.maxMemory / 4)) {
        std::fprintf(stderr, "quirnd: SQLite refused the server's memory bound\n");
        return 1;
    }

    // Signals are taken by one thread with sigwait; every other thread has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The port first: a start that cannot listen leaves the data directory untouched.
    Server server(net, service());
    std::string error;
    if (!server.listen(error)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        return 1;
    }

    std::error_code ec;
    const bool existed = std::filesystem::exists(cfg.dataDir, ec);
    std::filesystem::create_directories(cfg.dataDir, ec);
    const std::string lockPath = (std::filesystem::path(cfg.dataDir) / "quirnd.lock").string();
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "quirnd: the data directory %s is in use or not writable\n",
                     cfg.dataDir.c_str());
        return 1;
    }

    // A folder an older version made is made private too, before anything in it is opened.
    if (!makeDataFolderPrivate(cfg.dataDir, error)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        ::close(lockFd);
        return 1;
    }
    setLogDays(logDays);
    observer().configure(observe);
    std::string generated;
    if (!service().open(cfg, error, &generated)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        service().close();
        ::close(lockFd);
        // A first start that failed leaves no half-made directory behind.
        if (!existed) std::filesystem::remove_all(cfg.dataDir, ec);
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
    service().close();
    logLine("stopped");
    ::close(lockFd);
    return 0;
}
