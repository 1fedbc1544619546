#include "server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quirnd {
namespace {
std::mutex g_logLock;
std::atomic<bool> g_quiet{false};
// Guarded by g_logLock: the folder, and the file of the day last written.
std::string g_folder;
int g_fileDay = 0;
int g_fileFd = -1;

int dayOf(const std::tm& tm) {
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

void closeFile() {
    if (g_fileFd >= 0) ::close(g_fileFd);
    g_fileFd = -1;
    g_fileDay = 0;
}
}  // namespace

void setQuiet(bool quiet) {
    g_quiet = quiet;
}

void setLogFolder(const std::string& folder) {
    std::lock_guard g(g_logLock);
    closeFile();
    g_folder = folder;
    if (!folder.empty()) ::mkdir(folder.c_str(), 0700);
}

std::string logFileName(int yyyymmdd) {
    char name[32];
    std::snprintf(name, sizeof name, "qd%08d.txt", yyyymmdd);
    return name;
}

int logToday() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return dayOf(tm);
}

void logLine(const std::string& line) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const std::string text = std::string(stamp) + " quirnd: " + line + "\n";
    std::lock_guard g(g_logLock);
    if (!g_quiet) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    if (g_folder.empty()) return;
    // One file a local day; a line after midnight starts the next one.
    const int day = dayOf(tm);
    if (day != g_fileDay || g_fileFd < 0) {
        closeFile();
        const std::string path = g_folder + "/" + logFileName(day);
        g_fileFd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (g_fileFd < 0) return;  // the line is lost; the next one tries again
        g_fileDay = day;
    }
    // One write of the whole line: lines stay whole in the file.
    const ssize_t w = ::write(g_fileFd, text.data(), text.size());
    if (w != static_cast<ssize_t>(text.size())) closeFile();
}

}  // namespace quirnd
