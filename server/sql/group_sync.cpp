#include "sql/group_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quirnd {

GroupSync::~GroupSync() {
    if (fd_ >= 0) ::close(fd_);
}

bool GroupSync::syncFile() {
    // The log keeps its file while connections are open; a checkpoint truncates it in place.
    // Should it ever be made anew, the new file is the one to sync.
    struct stat atPath {
    }, open{};
    if (::stat(path_.c_str(), &atPath) != 0) return false;
    if (fd_ >= 0 && (::fstat(fd_, &open) != 0 || open.st_ino != atPath.st_ino ||
                     open.st_dev != atPath.st_dev)) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    syncs_.fetch_add(1, std::memory_order_relaxed);
    return ::fdatasync(fd_) == 0;
}

bool GroupSync::durable() {
    commits_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock g(mu_);
    // The commit's frames were written before this count: a sync that starts after it holds them.
    const uint64_t mine = ++written_;
    while (done_ < mine) {
        if (syncing_) {
            synced_.wait(g);
            continue;
        }
        syncing_ = true;
        const uint64_t upTo = written_;
        g.unlock();
        const bool ok = syncFile();
        g.lock();
        syncing_ = false;
        if (ok) done_ = std::max(done_, upTo);
        synced_.notify_all();
        if (!ok) return false;
    }
    return true;
}

}  // namespace quirnd
