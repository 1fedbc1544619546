#include "base/server_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace quirnd {
namespace {
std::mutex g_logLock;
std::atomic<bool> g_quiet{false};
// Guarded by g_logLock: the folder, the days kept, and the file of the day last written.
std::string g_folder;
int g_days = 0;
int g_fileDay = 0;
int g_fileFd = -1;
bool g_diskFull = false;  // the last write failed for want of room (said once on standard error)

int dayOf(const std::tm& tm) {
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// The days since 1970 of a day given as YYYYMMDD; false for one the calendar does not have.
bool dayNumber(int yyyymmdd, int64_t& out) {
    using namespace std::chrono;
    const year_month_day d{year{yyyymmdd / 10000},
                           month{static_cast<unsigned>(yyyymmdd / 100 % 100)},
                           day{static_cast<unsigned>(yyyymmdd % 100)}};
    if (!d.ok()) return false;
    out = sys_days{d}.time_since_epoch().count();
    return true;
}

// The text of a line as it is written: nothing in it can end the line or start another.
std::string escaped(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

void closeFile() {
    if (g_fileFd >= 0) ::close(g_fileFd);
    g_fileFd = -1;
    g_fileDay = 0;
}

// Removes the day files of the folder older than the days kept; how many went. Only names of
// day files are touched, whatever else the folder holds.
int pruneLocked(int today) {
    int64_t now = 0;
    if (g_days <= 0 || g_folder.empty() || !dayNumber(today, now)) return 0;
    DIR* d = ::opendir(g_folder.c_str());
    if (d == nullptr) return 0;
    std::vector<std::string> old;
    while (const dirent* e = ::readdir(d)) {
        int day = 0;
        int64_t n = 0;
        if (isLogFileName(e->d_name, &day) && dayNumber(day, n) && now - n >= g_days)
            old.emplace_back(e->d_name);
    }
    int removed = 0;
    for (const auto& name : old)
        if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) ++removed;
    ::closedir(d);
    return removed;
}

std::string prunedNote(int removed) {
    return "removed " + std::to_string(removed) + " day log(s) older than " +
           std::to_string(g_days) + " days";
}

// Writes a stamped line (its text escaped already) to standard error and the day's file.
void writeLocked(const std::tm& tm, const std::string& text) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const std::string whole = std::string(stamp) + " quirnd: " + text + "\n";
    if (!g_quiet) {
        std::fputs(whole.c_str(), stderr);
        std::fflush(stderr);
    }
    if (g_folder.empty()) return;
    // One file a local day; a line after midnight starts the next one, and old days go then.
    const int day = dayOf(tm);
    int removed = 0;
    if (day != g_fileDay || g_fileFd < 0) {
        const bool newDay = day != g_fileDay;
        closeFile();
        if (newDay) removed = pruneLocked(day);
        const std::string path = g_folder + "/" + logFileName(day);
        g_fileFd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (g_fileFd < 0) return;  // the line is lost; the next one tries again
        g_fileDay = day;
    }
    // One write of the whole line: lines stay whole in the file.
    const ssize_t w = ::write(g_fileFd, whole.data(), whole.size());
    if (w != static_cast<ssize_t>(whole.size())) {
        // A short write means no room as well as ENOSPC does.
        if (!g_diskFull && (w >= 0 || errno == ENOSPC || errno == EDQUOT)) {
            g_diskFull = true;
            std::fprintf(stderr, "%s quirnd: the disk is full: lines of the day log %s are lost\n",
                         stamp, logFileName(day).c_str());
            std::fflush(stderr);
        }
        closeFile();
        return;
    }
    g_diskFull = false;
    if (removed > 0) writeLocked(tm, prunedNote(removed));
}
}  // namespace

void reopenLog() {
    std::lock_guard g(g_logLock);
    closeFile();
}

void setQuiet(bool quiet) {
    g_quiet = quiet;
}

void setLogDays(int days) {
    std::lock_guard g(g_logLock);
    g_days = std::max(0, days);
}

void setLogFolder(const std::string& folder) {
    std::string note;
    {
        std::lock_guard g(g_logLock);
        closeFile();
        g_folder = folder;
        if (folder.empty()) return;
        ::mkdir(folder.c_str(), 0700);
        if (const int removed = pruneLocked(logToday()); removed > 0) note = prunedNote(removed);
    }
    if (!note.empty()) logLine(note);
}

std::string logFileName(int yyyymmdd) {
    char name[32];
    std::snprintf(name, sizeof name, "qd%08d.txt", yyyymmdd);
    return name;
}

bool isLogFileName(std::string_view n, int* day) {
    if (n.size() != 14 || n.substr(0, 2) != "qd" || n.substr(10) != ".txt") return false;
    int value = 0;
    for (const char c : n.substr(2, 8)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (day != nullptr) *day = value;
    return true;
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
    const std::string text = escaped(line);
    std::lock_guard g(g_logLock);
    writeLocked(tm, text);
}

}  // namespace quirnd
