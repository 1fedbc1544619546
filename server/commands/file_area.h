// The file area: the one folder of the data directory (DATA/files) that clients' file and
// configuration-file commands reach. A client path is relative to it, and nothing a client
// sends may name a place outside it: no absolute path, no "..", no symbolic link (none is
// followed, not even one that points inside).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quirnd {

// The text of the last system error (errno), safe on any thread.
std::string errnoText();

// The area's folder below a data directory.
std::string fileAreaRoot(const std::string& dataDir);

// A client path split into its parts (UTF-8 names, none empty, "." or ".."); no parts is the
// area itself.
struct AreaPath {
    std::vector<std::string> parts;
    std::string text() const;  // the parts joined by '/', for messages
};

// Checks a path as a client sent it (ANSI code page, '/' or '\' between names, "." parts and
// doubled separators ignored) and splits it. kOk, or kBadArgument with the reason in *why:
// absolute (a leading separator or a drive letter), a ".." part, a zero byte or control
// character, bytes that are not text in the code page, a name over 255 bytes or a path over
// 1024. The check is of the text alone; walking the parts on disk is the area's (below).
int32_t splitAreaPath(std::string_view ansiPath, AreaPath& out, std::string* why = nullptr);

// The one check for other families that need a path on this machine: the path a client sent,
// checked as by splitAreaPath and then on disk (no part that exists may be a symbolic link).
// kOk and the full path in hostPath, or kBadArgument with the reason in *why. What exists of
// the path can change between this check and its use; FileArea's own commands walk the parts
// with O_NOFOLLOW instead.
int32_t resolveInFileArea(const std::string& dataDir, std::string_view ansiPath,
                          std::string& hostPath, std::string* why = nullptr);

// A file descriptor closed when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

  private:
    int fd_;
};

// The open area: its folder held open, and walks below it that never follow a link.
class FileArea {
  public:
    FileArea() = default;
    ~FileArea() { close(); }
    FileArea(const FileArea&) = delete;
    FileArea& operator=(const FileArea&) = delete;

    // Creates the folder if missing and opens it.
    bool open(const std::string& dataDir, std::string& error);
    void close();
    int rootFd() const { return root_; }
    const std::string& root() const { return rootPath_; }

    // Opens the directory of the first n parts (n = parts.size() for the directory itself)
    // with O_NOFOLLOW at every step; with create, missing directories are made. A new
    // descriptor, or -1 with errno (ELOOP for a symbolic link, ENOTDIR, ENOENT, ...).
    int openDir(const AreaPath& p, size_t n, bool create = false) const;
    // The directory holding the last part (the path must have one).
    int openParent(const AreaPath& p, bool create = false) const {
        return openDir(p, p.parts.empty() ? 0 : p.parts.size() - 1, create);
    }

    // A place in the area: the open directory that holds it and its name there (no name: the
    // directory itself, which is the area when the path is empty), and what is there.
    struct Place {
        AreaPath path;
        Fd dir;
        std::string name;
        struct stat st {};
        bool exists = false;
        bool isDir() const { return exists && S_ISDIR(st.st_mode); }
        bool isFile() const { return exists && S_ISREG(st.st_mode); }
    };
    // Finds the place of a client path. kOk; kBadArgument for a path refused by splitAreaPath
    // or one that goes through a symbolic link (also when the last name is one); missing when a
    // folder on the way is not there. *why says what was wrong. With createParents the folders
    // on the way are made.
    int32_t locate(std::string_view ansiPath, Place& out, int32_t missing, std::string& why,
                   bool createParents = false) const;

    // Writes n bytes as the whole file dir/name: under a temporary name first, which then takes
    // the name, so that readers see the old file or the new one. With sync both reach the disk
    // before it returns. False (errno set) on an error; the old file is then unchanged.
    static bool replaceFile(int dir, const std::string& name, const uint8_t* p, size_t n,
                            bool sync);
    // The whole of a regular file dir/name of at most most bytes; false when it is not one, is
    // larger, or cannot be read.
    static bool readFile(int dir, const std::string& name, size_t most, std::string& out);

    // The bound of the sizes of all files of the area together (0: none). A file counts by its
    // size, not by the blocks it takes: a file written far beyond its end counts all of it, so
    // that its copies count as much as they write.
    void setQuota(uint64_t bytes) { quota_ = bytes; }
    uint64_t quota() const { return quota_; }
    // Held while a change of the area's files runs, so that changes are counted one at a time.
    std::unique_lock<std::mutex> changing() const { return std::unique_lock(changeMu_); }
    // With changing() held: whether the files may grow by n bytes. Before it says no, the count
    // is made anew from the disk (files may have changed beside the server).
    bool mayGrow(uint64_t n) const;
    // With changing() held: the files grew (or, below 0, shrank) by delta bytes.
    void grew(int64_t delta) const;
    // With changing() held: the count made anew from the disk.
    void recount() const;
    // The text of a refusal of n more bytes.
    std::string overQuota(uint64_t n) const;
    // The sizes of the regular files below the folder dir (temporary files with withTemporary),
    // no link followed.
    static uint64_t treeBytes(int dir, bool withTemporary, size_t depth = 0);

  private:
    int root_ = -1;
    std::string rootPath_;
    uint64_t quota_ = 0;
    mutable std::mutex changeMu_;
    mutable uint64_t used_ = 0;  // guarded by changeMu_
};

}  // namespace quirnd
