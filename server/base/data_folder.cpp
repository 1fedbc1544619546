#include "base/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quirnd {
namespace {

// Folders deeper than this are left as they are (paths of the file area are at most 1024 bytes,
// and each level holds a descriptor while the ones below it are done).
constexpr int kMostDepth = 128;

// Whether the mode was tightened.
bool keepToOwner(int fd, const struct stat& st) {
    const mode_t mode = st.st_mode & 07700;
    return (st.st_mode & 07777) != mode && ::fchmod(fd, mode) == 0;
}

// The entries of the open folder, each opened by its name without following a link (a link
// does not open, and is left alone).
void privateEntries(int dir, int depth, int& tightened) {
    if (depth > kMostDepth) return;
    const int listing = ::dup(dir);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& name : names) {
        const int fd =
            ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            if (keepToOwner(fd, st)) ++tightened;
            if (S_ISDIR(st.st_mode)) privateEntries(fd, depth + 1, tightened);
        }
        ::close(fd);
    }
}

// Why the folder cannot be used, from the error of the call that failed: a read-only file system
// and a missing permission each say so, as they are mended in different places.
std::string refusal(const std::string& folder, int err) {
    const std::string in = "the data directory " + folder;
    if (err == EROFS) return in + " is on a read-only file system";
    if (err == EACCES || err == EPERM)
        return in + " may not be written by this user (uid " + std::to_string(::geteuid()) + ")";
    return in + " cannot be used: " + std::error_code(err, std::generic_category()).message();
}

// The pid the holder wrote into its lock file; 0 when it cannot be read.
long holderPid(int fd) {
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && (*end == '\n' || *end == 0) ? pid : 0;
}

}  // namespace

int takeDataFolder(const std::string& folder, bool& made, std::string& error) {
    made = false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = refusal(folder, errno);
            return -1;
        }
        std::error_code ec;
        made = std::filesystem::create_directories(folder, ec);
        if (ec) {
            error = refusal(folder, ec.value());
            return -1;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        error = "the data directory " + folder + " is not a directory";
        return -1;
    }
    const std::string lockPath = folder + "/quirnd.lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int openError = errno;
    // A lock file that cannot be written may still be held: read-only, it can still tell.
    if (fd < 0) fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = refusal(folder, openError);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            const long pid = holderPid(fd);
            error = "the data directory " + folder + " is held by another quirnd" +
                    (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "");
        } else {
            error = refusal(folder, err);
        }
        ::close(fd);
        return -1;
    }
    // The folder and the database must take writes: the database's -wal and -shm are made
    // beside it.
    const std::string db = folder + "/quirn.db";
    int why = 0;
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)
        why = openError;
    else if (::access(folder.c_str(), W_OK | X_OK) != 0 ||
             (::access(db.c_str(), F_OK) == 0 && ::access(db.c_str(), W_OK) != 0))
        why = errno;  // of the check that failed
    if (why != 0) {
        error = refusal(folder, why);
        ::close(fd);
        return -1;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = refusal(folder, errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool makeDataFolderPrivate(const std::string& folder, std::string& error, int* tightened) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the data directory " + folder + ": " +
                std::error_code(errno, std::generic_category()).message();
        return false;
    }
    struct stat st {};
    int count = 0;
    if (::fstat(fd, &st) == 0 && keepToOwner(fd, st)) ++count;
    privateEntries(fd, 0, count);
    if (tightened != nullptr) *tightened = count;
    ::close(fd);
    return true;
}

}  // namespace quirnd
