#include "server_log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quirnd {
namespace {
std::mutex g_logLock;
std::atomic<bool> g_quiet{false};
}  // namespace

void setQuiet(bool quiet) {
    g_quiet = quiet;
}

void logLine(const std::string& line) {
    if (g_quiet) return;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard g(g_logLock);
    std::fprintf(stderr, "%s quirnd: %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

}  // namespace quirnd
