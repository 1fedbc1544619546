/*
 * Linux helpers for paths, appending to files and the open-file limit, plus the hooks that run as
 * the library is loaded and unloaded.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/socket.h"
#include "proto/codepage.h"

namespace quirn::platform {

std::string executablePath() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink cuts a long path without an error, so a result that fills the buffer may be
        // incomplete: 4096 bytes in 4096 tries again with 8192.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

bool directoryExists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool appendToFile(const char* path, const char* data, size_t len) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // A write may take only part: after 4 of 10 bytes the next one starts at offset 4. Bytes
        // written before a failure stay in the file.
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok;
}

unsigned long raiseOpenFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Reading the limit back returns the value in force even when the raise was refused.
    getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<unsigned long>(rl.rlim_cur);
}

namespace {
// The library's load and unload hooks: start the socket services and read the settings that
// come from the environment before any call can run.
__attribute__((constructor)) void onLoad() {
    startSockets();
    codepage::reloadAnsiCodePage();
}
__attribute__((destructor)) void onUnload() {
    stopSockets();
}
}  // namespace

}  // namespace quirn::platform
