// Writers that share their disk syncs. A connection that commits without a sync of its own
// (synchronous=NORMAL has written the transaction's frames to the log file, not to the disk)
// waits here until one sync of the log covers them: the first writer to wait syncs the file for
// every commit written by then, and those that commit while it does share the next one. A
// write is acknowledged only once it is on the disk, as with a sync per commit, while many
// concurrent writers pay for few syncs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace quirnd {

class GroupSync {
  public:
    explicit GroupSync(std::string logPath) : path_(std::move(logPath)) {}
    ~GroupSync();
    GroupSync(const GroupSync&) = delete;
    GroupSync& operator=(const GroupSync&) = delete;

    // After a commit: waits until the log file is on the disk as of that commit; false when the
    // sync failed (the commit stands, but it cannot be said to be on the disk).
    bool durable();

    // The commits that waited here and the syncs that served them.
    uint64_t commits() const { return commits_.load(); }
    uint64_t syncs() const { return syncs_.load(); }

  private:
    // Syncs the log file, opened again when it is no longer the file at the path.
    bool syncFile();

    const std::string path_;
    std::mutex mu_;
    std::condition_variable synced_;
    uint64_t written_ = 0;  // commits that asked for a sync (guarded by mu_)
    uint64_t done_ = 0;     // of them, those on the disk (guarded by mu_)
    bool syncing_ = false;  // a writer is syncing (guarded by mu_)
    int fd_ = -1;           // used by the syncing writer only
    std::atomic<uint64_t> commits_{0}, syncs_{0};
};

}  // namespace quirnd
