// quirnd: a database server that speaks the page protocol of the client library, keeping its
// data in one SQLite database. See README.md for the options and what it implements.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/data_folder.h"
#include "base/server_log.h"
#include "core/observe.h"
#include "core/server.h"
#include "core/service.h"
#include "core/settings.h"
#include "quirn/version.h"
#include "sql/sqlite_heap.h"

namespace {

using namespace quirnd;

// An option error names the option and what it takes, and points to --help.
int usageError(const std::string& what) {
    std::fprintf(stderr, "quirnd: %s\nTry 'quirnd --help' for the options.\n", what.c_str());
    // Status 2 marks a wrong command line; a start that fails later returns 1.
    return 2;
}

// The service lives for the whole process.
Service& service() {
    static Service s;
    return s;
}

// What a running server holds between its opening and its stop.
struct Running {
    Settings settings;
    std::unique_ptr<Server> server;
    int lockFd = -1;
    std::string pidFile;  // removed at the stop
    sigset_t stopSignals{};
};

// Writes the process id (readable by all, as pid files are) to the file.
bool writePidFile(const std::string& path, std::string& error) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const std::string text = std::to_string(::getpid()) + "\n";
    const bool good = fd >= 0 && ::fchmod(fd, 0644) == 0 &&
                      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!good)
        error = "cannot write the pid file " + path + ": " +
                std::error_code(errno, std::generic_category()).message();
    if (fd >= 0) ::close(fd);
    return good;
}

// SQLite tells of every error it meets through its log; a full disk is the one an operator must
// hear of, as every write fails until there is room. Said at most once a minute.
void sqliteLog(void*, int code, const char*) {
    static std::atomic<int64_t> lastSaid{INT64_MIN / 2};
    if ((code & 0xFF) != SQLITE_FULL) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = lastSaid.load();
    if (now - last < 60 || !lastSaid.compare_exchange_strong(last, now)) return;
    logLine("the disk is full: the database cannot grow, and writes fail until there is room");
}

// The start line: what this server is and where, and the limits that are not the defaults.
void logStart(const Settings& settings, const Server& server) {
    std::string line = std::string("quirnd ") + QUIRN_VERSION_TEXT + " started, pid " +
                       std::to_string(::getpid()) + ", data in " + settings.service.dataDir +
                       ", listening on";
    for (const std::string& at : server.addresses())
        line += " " + at + ":" + std::to_string(server.port());
    const std::string changed = changedSettings(settings);
    if (!changed.empty()) line += "; not the defaults: " + changed;
    logLine(line);
}

// The settings from the environment and the arguments, applied to the process: -1 to go on,
// else the exit status (the usage text, the version, or an error).
int parse(int argc, char** argv, Settings& settings) {
    auto fresh = [] {
        Settings s = defaultSettings();
        if (const char* pw = std::getenv("QUIRND_ADMIN_PASSWORD")) s.service.adminPassword = pw;
        return s;
    };
    settings = fresh();
    std::string error;
    Outcome outcome = parseArguments(argc, argv, settings, error);
    // A configuration file is read first and the command line read again over it: the command
    // line wins.
    if (outcome == Outcome::kRun && !settings.configFile.empty()) {
        const std::string file = settings.configFile;
        settings = fresh();
        if (!readConfigFile(file, settings, error)) return usageError(error);
        outcome = parseArguments(argc, argv, settings, error);
    }
    switch (outcome) {
        case Outcome::kHelp:
            std::fputs(usageText().c_str(), stdout);
            return 0;
        case Outcome::kVersion:
            std::printf("quirnd %s\n", QUIRN_VERSION_TEXT);
            return 0;
        case Outcome::kError:
            return usageError(error);
        case Outcome::kRun:
            break;
    }
    applyProcessSettings(settings);
    if (!checkSettings(settings, error)) return usageError(error);
    setQuiet(settings.quiet);
    return -1;
}

// Binds the port, takes the data directory and opens the service; false (with the message
// written) when the server cannot start.
bool openServer(const Settings& settings, Running& run) {
    run.settings = settings;
    const ServiceConfig& cfg = run.settings.service;
    sqlite3_config(SQLITE_CONFIG_LOG, sqliteLog, nullptr);
    // SQLite's own memory (pages, sorting, values being built) has a hard bound of its own,
    // a quarter of the whole.
    if (!boundSqliteHeap(cfg.maxMemory / 4)) {
        std::fprintf(stderr, "quirnd: SQLite refused the server's memory bound\n");
        return false;
    }

    // Signals are taken by one thread with sigwait; every other thread has them blocked.
    sigemptyset(&run.stopSignals);
    sigaddset(&run.stopSignals, SIGTERM);
    sigaddset(&run.stopSignals, SIGINT);
    sigaddset(&run.stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &run.stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The port first: a start that cannot listen leaves the data directory untouched.
    ServerOptions net;
    net.address = settings.address;
    net.port = settings.port;
    net.maxConnections = settings.maxConnections;
    net.loginTimeoutMs = settings.loginTimeoutMs;
    net.page = settings.page;
    run.server = std::make_unique<Server>(net, service());
    std::string error;
    if (!run.server->listen(error)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        return false;
    }

    bool made = false;
    run.lockFd = takeDataFolder(cfg.dataDir, made, error);
    if (run.lockFd < 0) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        return false;
    }

    // A folder an older version made is made private too, before anything in it is opened.
    int tightened = 0;
    if (!makeDataFolderPrivate(cfg.dataDir, error, &tightened)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        return false;
    }
    setLogDays(settings.logDays);
    ObserveOptions observe;
    observe.logRequests = settings.logRequests;
    observe.slowStatementMs = settings.slowStatementMs;
    observer().configure(observe);
    std::string generated;
    if (!service().open(cfg, error, &generated)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        service().close();
        ::close(run.lockFd);
        run.lockFd = -1;
        // A first start that failed leaves no half-made directory behind.
        std::error_code ec;
        if (made) std::filesystem::remove_all(cfg.dataDir, ec);
        return false;
    }
    if (!settings.pidFile.empty() && !writePidFile(settings.pidFile, error)) {
        std::fprintf(stderr, "quirnd: %s\n", error.c_str());
        service().close();
        std::error_code ec;
        if (made) std::filesystem::remove_all(cfg.dataDir, ec);
        return false;
    }
    run.pidFile = settings.pidFile;
    if (!generated.empty())
        std::printf("administrator %s, password %s (shown only this once)\n", cfg.adminUser.c_str(),
                    generated.c_str());
    for (const std::string& at : run.server->addresses())
        std::printf("listening on %s:%u\n", at.c_str(), static_cast<unsigned>(run.server->port()));
    std::fflush(stdout);
    logStart(settings, *run.server);
    if (tightened > 0)
        logLine("made the data directory private: took the group's and others' bits from " +
                std::to_string(tightened) + " mode(s)");
    return true;
}

// Serves until a stop signal, or until the run time is over. SIGHUP (a closed terminal or ssh
// session, or a log rotation) only reopens the day log.
void serve(Running& run) {
    std::thread waiter([&run] {
        const uint64_t maxRuntime = run.settings.maxRuntimeSeconds;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxRuntime);
        for (;;) {
            int sig = -1;
            if (maxRuntime > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    end - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    logLine("stopping: the run time is over");
                    break;
                }
                const timespec limit{static_cast<time_t>(left.count() / 1000000000),
                                     static_cast<long>(left.count() % 1000000000)};
                sig = sigtimedwait(&run.stopSignals, nullptr, &limit);
                if (sig < 0) continue;  // interrupted, or the time is over (seen above)
            } else if (sigwait(&run.stopSignals, &sig) != 0) {
                continue;
            }
            if (sig == SIGHUP) {
                reopenLog();
                logLine("SIGHUP: reopened the day log; going on");
                continue;
            }
            logLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
        run.server->stop();
    });
    run.server->run();
    waiter.join();
}

// Closes the service, then lets the data directory go.
void stop(Running& run) {
    service().close();
    if (!run.pidFile.empty()) ::unlink(run.pidFile.c_str());
    logLine("stopped");
    ::close(run.lockFd);
    run.lockFd = -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever the server makes (the database, its log, backups, day logs, the file area's
    // files) is its own: no other local user may read it.
    ::umask(077);
    Settings settings;
    if (const int status = parse(argc, argv, settings); status >= 0) return status;
    Running run;
    if (!openServer(settings, run)) {
        if (run.lockFd >= 0) ::close(run.lockFd);
        return 1;
    }
    serve(run);
    stop(run);
    return 0;
}
