#include "base/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace quirnd {
namespace {

// Folders deeper than this are left as they are (paths of the file area are at most 1024 bytes,
// and each level holds a descriptor while the ones below it are done).
constexpr int kMostDepth = 128;

void keepToOwner(int fd, const struct stat& st) {
    const mode_t mode = st.st_mode & 07700;
    if ((st.st_mode & 07777) != mode) ::fchmod(fd, mode);
}

// The entries of the open folder, each opened by its name without following a link (a link
// does not open, and is left alone).
void privateEntries(int dir, int depth) {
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
            keepToOwner(fd, st);
            if (S_ISDIR(st.st_mode)) privateEntries(fd, depth + 1);
        }
        ::close(fd);
    }
}

}  // namespace

bool makeDataFolderPrivate(const std::string& folder, std::string& error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the data directory " + folder + ": " +
                std::error_code(errno, std::generic_category()).message();
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) keepToOwner(fd, st);
    privateEntries(fd, 0);
    ::close(fd);
    return true;
}

}  // namespace quirnd
