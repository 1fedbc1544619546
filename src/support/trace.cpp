#include "support/trace.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "proto/commands.h"
#include "proto/results.h"
#include "support/text.h"

namespace quirn::trace {
namespace detail {
// Negative until the settings are read; afterwards kOff, or the chosen level while a file is open.
std::atomic<int> g_level{-1};
}  // namespace detail

namespace {

constexpr int kShownBytes = 16;  // of each block and reply at the messages level

std::mutex g_fileLock;
std::FILE* g_file = nullptr;  // guarded by g_fileLock
std::atomic<int> g_threads{0};

struct ThreadState {
    int number = 0;
    const char* exportName = nullptr;
    uint32_t handle = 0;
};
thread_local ThreadState t_state;

// Threads are numbered from 1 in the order they write their first line; 0 marks a thread without a
// number.
int threadNumber() {
    if (t_state.number == 0) t_state.number = g_threads.fetch_add(1) + 1;
    return t_state.number;
}

// Opens the file and sets the level; under g_fileLock.
void openLocked(const char* file, int level) {
    if (g_file != nullptr) std::fclose(g_file);
    g_file = nullptr;
    // Append mode keeps what earlier runs wrote, and binary mode keeps the line ends as a bare LF
    // on every platform.
    if (file != nullptr && *file != 0 && level > kOff) g_file = std::fopen(file, "ab");
    // Without an open file the level becomes kOff, so callers return before formatting anything.
    detail::g_level.store(g_file != nullptr ? level : kOff, std::memory_order_relaxed);
}

// A missing or unknown name gives kCalls, so naming a file is enough to trace calls.
int levelNamed(const char* text) {
    if (text == nullptr) return kCalls;
    if (std::strcmp(text, "messages") == 0) return kMessages;
    if (std::strcmp(text, "pages") == 0) return kPages;
    return kCalls;
}

// The local time to the microsecond and the thread, the start of every line.
std::string linePrefix() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // The part below one second: 1,700,000,000,123,456 microseconds leave 123456, printed as
    // .123456 after the seconds.
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d T%d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(micros), threadNumber());
    return text;
}

// The stamp is taken before the lock, so lines of two threads can land in the file slightly out of
// time order.
void writeLine(const std::string& body) {
    std::string line = linePrefix();
    line += body;
    line += '\n';
    std::lock_guard g(g_fileLock);
    // Checked again under the lock, because the file may have been closed since the caller tested
    // the level.
    if (g_file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), g_file);
    // Flushed line by line, so the lines before a crash of the process are not lost in the buffer.
    std::fflush(g_file);
}

std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf reports the length it wanted, not what it wrote: for a 300-byte text it returns
    // 300, and the 255 bytes that fit are kept.
    return n <= 0 ? std::string()
                  : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

// Several threads may arrive here while the level is still negative. The first to get the lock
// opens the file, and the others return the level it stored.
int detail::readSettings() {
    std::lock_guard g(g_fileLock);
    const int l = g_level.load(std::memory_order_relaxed);
    if (l >= 0) return l;  // another thread read them first
    openLocked(std::getenv("QUIRN_TRACE"), levelNamed(std::getenv("QUIRN_TRACE_LEVEL")));
    return g_level.load(std::memory_order_relaxed);
}

void openForTesting(const char* file, int level) {
    std::lock_guard g(g_fileLock);
    openLocked(file, level);
}

void enterExport(const char* name) {
    t_state.exportName = name;
    // Cleared so that an export failing before it finds a connection is not shown with the
    // previous call's handle.
    t_state.handle = 0;
}

void setHandle(uint32_t handle) {
    t_state.handle = handle;
}

// Commands are compared by their low 16 bits, the width each half has in the command word. The
// login matches whatever its sub-command, the user records only for the two listed ones.
bool secretCommand(uint32_t main, uint32_t sub) {
    const uint32_t m = main & 0xFFFFu, s = sub & 0xFFFFu;
    // The login (and a pass-through login) carries the password; a new user's record too.
    return m == proto::cmd::kOpenConn.main ||
           (m == proto::cmd::kAddUserFlagSet.main &&
            (s == proto::cmd::kAddUserFlagSet.sub || s == proto::cmd::kAddUserFlagClear.sub));
}

// The command word holds the main command in its low half and the sub-command in the high half:
// 0x00020012 prints as 18:2. The session words are never printed.
void messageHeader(char dir, const wire::MessageHeader& h, bool request, int attempt) {
    if (level() < kMessages) return;
    if (request)
        writeLine(formatted("  %c header %u:%u length %u serial %u session <hidden> attempt %d",
                            dir, h.commandWord & 0xFFFFu, h.commandWord >> 16, h.totalLength,
                            h.serial, attempt));
    else
        writeLine(formatted("  %c header result %d length %u serial %u session <hidden>", dir,
                            h.result(), h.totalLength, h.serial));
}

void data(char dir, const char* what, const uint8_t* p, int64_t len, bool hidden) {
    if (level() < kMessages || len <= 0) return;
    std::string line = formatted("  %c %s %lld bytes:", dir, what, static_cast<long long>(len));
    // The length is still shown for a hidden block; only its bytes are withheld.
    if (hidden || p == nullptr) {
        line += " <hidden>";
    } else {
        // A 20-byte block shows its first 16 bytes and then "...".
        const int64_t shown = std::min<int64_t>(len, kShownBytes);
        for (int64_t i = 0; i < shown; ++i) line += formatted(" %02x", p[i]);
        if (len > shown) line += " ...";
    }
    writeLine(line);
}

void attemptFailed(int attempt, int rc) {
    if (level() < kCalls) return;
    // Codes other than -3 and -4 read as "failed"; the number in brackets still tells them apart.
    const char* what = rc == -3 ? "no reply in time" : rc == -4 ? "closed by the peer" : "failed";
    writeLine(formatted("  ! attempt %d: socket %s (%d)", attempt, what, rc));
}

void page(char dir, const wire::PageHeader& h) {
    if (level() < kPages) return;
    writeLine(formatted("    %c page %u/%u length %u mode %u next %u check %08x", dir, h.dwPageNo,
                        h.dwPageCount, h.wPageLen, h.byMode, h.byNextMode, h.dwCheck));
}

void call(const CallLine& c) {
    if (level() < kCalls) return;
    const proto::CommandInfo* row = proto::findCommand(c.main, c.sub);
    const char16_t* text =
        englishMessagesWanted() ? resultTextEnglish(c.result) : resultText(c.result);
    std::string line;
    if (t_state.handle != 0)
        line = formatted("h=%08x ", t_state.handle);
    else
        line = "h=- ";
    line += t_state.exportName != nullptr ? t_state.exportName : "-";
    line +=
        formatted(" %u:%u %s", c.main & 0xFFFFu, c.sub & 0xFFFFu, row != nullptr ? row->name : "-");
    line += formatted(" request %lld reply %lld pages %d/%d attempt %d result %d \"",
                      static_cast<long long>(c.requestBytes), static_cast<long long>(c.replyBytes),
                      c.pagesSent, c.pagesReceived, c.attempt, c.result);
    line += toUtf8(text);
    line += formatted("\" %llu us", static_cast<unsigned long long>(c.micros));
    writeLine(line);
}

uint64_t nowMicros() {
    using namespace std::chrono;
    // A steady clock, so the difference of two readings stays right when the system time is
    // changed; a single reading is not a time of day.
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace quirn::trace
