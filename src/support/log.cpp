#include "support/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "proto/codepage.h"
#include "support/text.h"

namespace quirn::log {
namespace {

std::atomic<bool> g_on{true};

constexpr int kMaxFormattedUnits = 2047;  // a formatting buffer of 2048 wide characters

}  // namespace

bool writeLineUtf8(const std::string& message) {
    if (!g_on.load(std::memory_order_relaxed)) return false;
    if (!platform::directoryExists(kFolder)) {
        g_on.store(false, std::memory_order_relaxed);
        return false;
    }
    const platform::LocalTime t = platform::localNow();  // read once: file name and prefix agree
    char path[64];
    std::snprintf(path, sizeof path, "%sqn%04d%02d%02d.txt", kFolder, t.year, t.month, t.day);
    // The system's stamp is "%#04d-%#02d-%#02d  %#02d:%#02d:%#02d : "; the # flag does nothing
    // for %d there, so this is the same text.
    char prefix[64];
    const int plen =
        std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d  %02d:%02d:%02d : ", t.year, t.month,
                      t.day, t.hour, t.minute, t.second);
    std::string line;
    line.reserve(static_cast<size_t>(plen) + message.size() + 2);
    line.append(prefix, static_cast<size_t>(plen));
    line += message;
    line += "\r\n";
    return platform::appendToFile(path, line.data(), line.size());
}

bool writeLine(const char16_t* message) {
    if (message == nullptr) return false;
    return writeLineUtf8(toUtf8(message));
}

void format(const char* fmt, ...) {
    // Tested here as well as in writeLineUtf8, to spare the formatting when logging is off.
    if (!g_on.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, fmt);
    std::vector<char> buf(512);
    va_list copy;
    // The first pass uses up the list it is given, so it works on a copy and leaves ap for a
    // second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(buf.data(), buf.size(), fmt, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) >= buf.size()) {
        // vsnprintf returns the full length without the terminator: a 600-byte message needs a
        // buffer of 601.
        buf.resize(static_cast<size_t>(n) + 1);
        n = std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    }
    va_end(ap);
    std::string message = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    const int units = codepage::narrowToWide(codepage::kCodePageUtf8, message.data(),
                                             static_cast<int>(message.size()), nullptr, 0);
    // The limit counts UTF-16 units, not bytes: 2047 ASCII characters are logged, while 2048 leave
    // a line with only its time stamp.
    if (units > kMaxFormattedUnits) message.clear();
    writeLineUtf8(message);
}

std::u16string folderBesideExecutable() {
    std::string exe = platform::executablePath();
    const size_t cut = exe.find_last_of(platform::kPathSeparator);
    // Keeps the separator so the folder can be appended directly; a path without one leaves just
    // the relative folder.
    exe = cut == std::string::npos ? std::string() : exe.substr(0, cut + 1);
    exe += kFolder;
    const int n = codepage::narrowToWide(codepage::kCodePageUtf8, exe.data(),
                                         static_cast<int>(exe.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    codepage::narrowToWide(codepage::kCodePageUtf8, exe.data(), static_cast<int>(exe.size()),
                           out.data(), n);
    return out;
}

void resetSwitchForTesting() {
    g_on.store(true, std::memory_order_relaxed);
}

}  // namespace quirn::log
