// quirnd: a database server that speaks the page protocol of the client library, keeping its
// data in one SQLite database. See README.md for the options and what it implements.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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
    sigset_t stopSignals{};
};

// The settings from the environment and the arguments, applied to the process: -1 to go on,
// else the exit status (the usage text, the version, or an error).
int parse(int argc, char** argv, Settings& settings) {
    settings = defaultSettings();
    if (const char* pw = std::getenv("QUIRND_ADMIN_PASSWORD")) settings.service.adminPassword = pw;
    std::string error;
    switch (parseArguments(argc, argv, settings, error)) {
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

    std::error_code ec;
    const bool existed = std::filesystem::exists(cfg.dataDir, ec);
    std::filesystem::create_directories(cfg.dataDir, ec);
    const std::string lockPath = (std::filesystem::path(cfg.dataDir) / "quirnd.lock").string();
    run.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (run.lockFd < 0 || ::flock(run.lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "quirnd: the data directory %s is in use or not writable\n",
                     cfg.dataDir.c_str());
        return false;
    }

    // A folder an older version made is made private too, before anything in it is opened.
    if (!makeDataFolderPrivate(cfg.dataDir, error)) {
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
        if (!existed) std::filesystem::remove_all(cfg.dataDir, ec);
        return false;
    }
    if (!generated.empty())
        std::printf("administrator %s, password %s (shown only this once)\n", cfg.adminUser.c_str(),
                    generated.c_str());
    std::printf("listening on %s:%u\n", net.address.c_str(),
                static_cast<unsigned>(run.server->port()));
    std::fflush(stdout);
    logLine("data in " + cfg.dataDir);
    return true;
}

// Serves until a signal, or until the run time is over.
void serve(Running& run) {
    std::thread waiter([&run] {
        const uint64_t maxRuntime = run.settings.maxRuntimeSeconds;
        timespec limit{static_cast<time_t>(maxRuntime), 0};
        int sig;
        if (maxRuntime > 0) {
            sig = sigtimedwait(&run.stopSignals, nullptr, &limit);
            while (sig < 0 && errno == EINTR) sig = sigtimedwait(&run.stopSignals, nullptr, &limit);
            logLine(sig < 0 ? "stopping: the run time is over" : "stopping on a signal");
        } else {
            while (sigwait(&run.stopSignals, &sig) != 0) {
            }
            logLine("stopping on a signal");
        }
        run.server->stop();
    });
    run.server->run();
    waiter.join();
}

// Closes the service, then lets the data directory go.
void stop(Running& run) {
    service().close();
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
