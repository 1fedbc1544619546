// The file area and the server file commands on it: the disk, directory listings, copies,
// renames, deletes, and file contents written and read in pieces. Every path is walked from the
// area's folder one name at a time with O_NOFOLLOW, so a symbolic link put into the area (by
// someone on the machine; no command makes one) leads nowhere, and a name that is swapped for a
// link between a check and its use is refused by the open itself.
#include "commands/file_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include "base/ansi_text.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"

namespace quirnd {

using namespace quirn;

namespace {

constexpr size_t kMaxName = 255;
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxDepth = 600;  // of a tree copied or removed (paths hold at most 512)
// Files the server makes for a moment (a copy or a whole write before it takes the name) start
// with this; clients can neither name nor see them.
constexpr std::string_view kTempPrefix = ".quirnd-";

// The wire fields of the requests.
constexpr size_t kPathField = 260;
using Paths = proto::PathPairWire;
using FileHead = proto::FileBlockWire;

// Values of a directory entry that is not a regular file.
constexpr uint32_t kDirectoryValue = 0xFFFFFFFFu;
constexpr uint32_t kOtherValue = 0xFFFFFFFEu;

// Write modes (Arg2 of a write).
enum : uint32_t { kReplace = 0, kAppend = 1, kAtOffset = 2 };

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

bool refuse(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
}

bool checkName(const std::string& name, std::string* why) {
    if (name == "..") return refuse(why, "the path climbs out of the file area (\"..\")");
    if (name.size() > kMaxName) return refuse(why, "a name of the path is longer than 255 bytes");
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return refuse(why, "the path holds a control character");
    }
    if (name.compare(0, kTempPrefix.size(), kTempPrefix) == 0)
        return refuse(why, "names starting with .quirnd- are the server's own");
    return true;
}

std::string joinHost(const std::string& root, const AreaPath& p) {
    std::string out = root;
    for (const auto& part : p.parts) out += "/" + part;
    return out;
}

int64_t clampSize(int64_t n, int64_t most) {
    return std::clamp<int64_t>(n, 0, most);
}

// Writes all of n bytes; false on an error.
bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool pwriteAll(int fd, const uint8_t* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

std::string tempName() {
    uint32_t r[2] = {0, 0};
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        r[0] = static_cast<uint32_t>(::getpid());
    char b[32];
    std::snprintf(b, sizeof b, "%08x%08x", r[0], r[1]);
    return std::string(kTempPrefix) + b;
}

// A file made under a temporary name in a directory that takes its real name at the end
// (or goes away).
class NewFile {
  public:
    explicit NewFile(int dir) : dir_(dir), name_(tempName()) {
        fd_ = Fd(::openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644));
        made_ = fd_.ok();
    }
    ~NewFile() {
        if (made_ && !done_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    int fd() const { return fd_.get(); }
    bool ok() const { return fd_.ok(); }
    // Gives it the name (replacing a file of that name); false on an error.
    bool commit(const std::string& name, bool sync) {
        if (sync && ::fsync(fd_.get()) != 0) return false;
        fd_.reset();
        if (::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) return false;
        done_ = true;
        if (sync) ::fsync(dir_);
        return true;
    }

  private:
    int dir_;
    std::string name_;
    Fd fd_;
    bool made_ = false;
    bool done_ = false;
};

// Whether a long piece of work may go on (the request's bounds); empty: always.
using GoOn = std::function<bool()>;

bool copyContents(int from, int to, const GoOn& goOn) {
    uint8_t buf[64 * 1024];
    for (;;) {
        if (goOn && !goOn()) return false;
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(to, buf, static_cast<size_t>(n))) return false;
    }
}

// Copies the regular file fromDir/fromName to toDir/toName (replacing a file there).
bool copyFile(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
              bool sync, const GoOn& goOn) {
    Fd in(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    NewFile out(toDir);
    return out.ok() && copyContents(in.get(), out.fd(), goOn) && out.commit(toName, sync);
}

// The names in a directory (without ".", "..", and without the server's temporary files unless
// asked for), sorted.
bool listNames(int dir, std::vector<std::string>& names, bool withTemporary = false) {
    const int d = ::dup(dir);
    if (d < 0) return false;
    DIR* it = ::fdopendir(d);
    if (it == nullptr) {
        ::close(d);
        return false;
    }
    ::rewinddir(it);
    while (const dirent* e = ::readdir(it)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (!withTemporary && n.compare(0, kTempPrefix.size(), kTempPrefix) == 0) continue;
        names.push_back(n);
    }
    ::closedir(it);
    std::sort(names.begin(), names.end());
    return true;
}

// Copies the directory tree fromDir/fromName to toDir/toName (which must not exist): its
// regular files and directories; links and special files are left out. *made tells whether
// the target was made (a failed copy removes only what it made).
bool copyTree(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
              bool sync, const GoOn& goOn, size_t depth, bool* made = nullptr) {
    if (depth > kMaxDepth) return false;
    Fd from(::openat(fromDir, fromName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.ok() || ::mkdirat(toDir, toName.c_str(), 0755) != 0) return false;
    if (made != nullptr) *made = true;
    Fd to(::openat(toDir, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    if (!to.ok() || !listNames(from.get(), names)) return false;
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(from.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISREG(st.st_mode)) {
            if (!copyFile(from.get(), n, to.get(), n, sync, goOn)) return false;
        } else if (S_ISDIR(st.st_mode)) {
            if (!copyTree(from.get(), n, to.get(), n, sync, goOn, depth + 1)) return false;
        }
    }
    return true;
}

// Removes dir/name and everything below it; links are removed, never followed.
bool removeTree(int dir, const std::string& name, size_t depth) {
    if (depth > kMaxDepth) return false;
    {
        Fd d(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!d.ok()) return false;
        std::vector<std::string> names;
        if (!listNames(d.get(), names, true)) return false;
        for (const auto& n : names) {
            struct stat st {};
            if (::fstatat(d.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISDIR(st.st_mode)) {
                if (!removeTree(d.get(), n, depth + 1)) return false;
            } else if (::unlinkat(d.get(), n.c_str(), 0) != 0) {
                return false;
            }
        }
    }
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::string errnoText() {
    return std::generic_category().message(errno);
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string fileAreaRoot(const std::string& dataDir) {
    return dataDir + "/files";
}

std::string AreaPath::text() const {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

int32_t splitAreaPath(std::string_view ansiPath, AreaPath& out, std::string* why) {
    out.parts.clear();
    const auto bad = [&](const std::string& text) {
        refuse(why, text);
        out.parts.clear();
        return kBadArgument;
    };
    if (ansiPath.find('\0') != std::string_view::npos) return bad("the path holds a zero byte");
    if (ansiPath.size() > kMaxPath) return bad("the path is longer than 1024 bytes");
    // Names are split after the conversion: in a double-byte code page the second byte of a
    // character may be 0x5C, the backslash. A path that does not convert back to the same
    // bytes is not text in the code page.
    const std::string path = ansiToUtf8(ansiPath);
    if (utf8ToAnsi(path) != ansiPath) return bad("the path is not text in the server's code page");
    if (path.size() > kMaxPath) return bad("the path is longer than 1024 bytes");
    if (!path.empty() && isSeparator(path[0]))
        return bad("the path is absolute; paths are relative to the file area");
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return bad("the path names a drive; paths are relative to the file area");
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = at;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        std::string name = path.substr(at, end - at);
        if (!name.empty() && name != ".") {
            if (!checkName(name, why)) {
                out.parts.clear();
                return kBadArgument;
            }
            out.parts.push_back(std::move(name));
        }
        at = end + 1;
    }
    return kOk;
}

int32_t resolveInFileArea(const std::string& dataDir, std::string_view ansiPath,
                          std::string& hostPath, std::string* why) {
    AreaPath p;
    const int32_t rc = splitAreaPath(ansiPath, p, why);
    if (rc != kOk) return rc;
    std::string at = fileAreaRoot(dataDir);
    for (const auto& part : p.parts) {
        at += "/" + part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) break;  // what follows does not exist yet
        if (S_ISLNK(st.st_mode)) {
            refuse(why, "the path goes through a symbolic link, which the file area never follows");
            return kBadArgument;
        }
    }
    hostPath = joinHost(fileAreaRoot(dataDir), p);
    return kOk;
}

bool FileArea::open(const std::string& dataDir, std::string& error) {
    close();
    rootPath_ = fileAreaRoot(dataDir);
    if (::mkdir(rootPath_.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create the file area " + rootPath_ + ": " + errnoText();
        return false;
    }
    root_ = ::open(rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) {
        error = "cannot open the file area " + rootPath_ + ": " + errnoText();
        return false;
    }
    const auto lock = changing();
    recount();
    return true;
}

uint64_t FileArea::treeBytes(int dir, bool withTemporary, size_t depth) {
    if (depth > kMaxDepth) return 0;
    std::vector<std::string> names;
    if (!listNames(dir, names, withTemporary)) return 0;
    uint64_t n = 0;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            n += static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            const Fd sub(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.ok()) n += treeBytes(sub.get(), withTemporary, depth + 1);
        }
    }
    return n;
}

void FileArea::recount() const {
    used_ = root_ >= 0 ? treeBytes(root_, true) : 0;
}

bool FileArea::mayGrow(uint64_t n) const {
    const auto fits = [&] { return n <= quota_ && used_ <= quota_ - n; };
    if (quota_ == 0 || n == 0 || fits()) return true;
    recount();
    return fits();
}

void FileArea::grew(int64_t delta) const {
    if (delta >= 0)
        used_ += static_cast<uint64_t>(delta);
    else
        used_ -= std::min(used_, static_cast<uint64_t>(-delta));
}

std::string FileArea::overQuota(uint64_t n) const {
    return "the file area would hold more than --max-file-area-bytes allows (" +
           std::to_string(quota_) + " bytes, " + std::to_string(used_) + " in use, " +
           std::to_string(n) + " more asked for); nothing was written";
}

void FileArea::close() {
    if (root_ >= 0) ::close(root_);
    root_ = -1;
}

int FileArea::openDir(const AreaPath& p, size_t n, bool create) const {
    int fd = ::dup(root_);
    if (fd < 0) return -1;
    for (size_t i = 0; i < n && i < p.parts.size(); ++i) {
        const char* name = p.parts[i].c_str();
        int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name, 0755) == 0 || errno == EEXIST)
                next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int e = errno;
            // A link met on the way reads as one, whatever the open said of it.
            struct stat st {};
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                e = ELOOP;
            ::close(fd);
            errno = e;
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

constexpr const char* kLinkRefused =
    "the path goes through a symbolic link, which the file area never follows";

int32_t FileArea::locate(std::string_view ansiPath, Place& out, int32_t missing, std::string& why,
                         bool createParents) const {
    if (splitAreaPath(ansiPath, out.path, &why) != kOk) return kBadArgument;
    if (out.path.parts.empty()) {
        out.dir = Fd(openDir(out.path, 0));
        out.exists = out.dir.ok() && ::fstat(out.dir.get(), &out.st) == 0;
        return out.exists ? kOk : kReadFailed;
    }
    out.dir = Fd(openParent(out.path, createParents));
    if (!out.dir.ok()) {
        if (errno == ELOOP) {
            why = kLinkRefused;
            return kBadArgument;
        }
        why = "a folder of the path " + out.path.text() + " does not exist";
        return missing;
    }
    out.name = out.path.parts.back();
    if (::fstatat(out.dir.get(), out.name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(out.st.st_mode)) {
            why = kLinkRefused;
            return kBadArgument;
        }
        out.exists = true;
    }
    return kOk;
}

bool FileArea::replaceFile(int dir, const std::string& name, const uint8_t* p, size_t n,
                           bool sync) {
    NewFile out(dir);
    return out.ok() && writeAll(out.fd(), p, n) && out.commit(name, sync);
}

bool FileArea::readFile(int dir, const std::string& name, size_t most, std::string& out) {
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!f.ok() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > most)
        return false;
    out.clear();
    char buf[64 * 1024];
    for (;;) {
        const ssize_t k = ::read(f.get(), buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return false;
        if (k == 0) return true;
        if (out.size() + static_cast<size_t>(k) > most) return false;
        out.append(buf, static_cast<size_t>(k));
    }
}

// ---- the commands ----

namespace {

// The directory a place names, opened (the place must be one).
Fd openPlaceDir(const FileArea::Place& p) {
    if (p.name.empty()) return Fd(::dup(p.dir.get()));
    return Fd(
        ::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The list reply of 16:0 and 16:2: a word of the server's, the count, the records.
Reply listReply(uint32_t word, int32_t count, std::vector<uint8_t> records) {
    Writer w;
    w.u32(word);
    w.i32(count);
    w.raw(records.data(), records.size());
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}

bool startsWith(const AreaPath& whole, const AreaPath& head) {
    if (head.parts.size() > whole.parts.size()) return false;
    return std::equal(head.parts.begin(), head.parts.end(), whole.parts.begin());
}

// The file commands of one request.
struct FileCommands {
    const FileArea& area;
    std::string& why;  // the session's last error
    bool sync;         // files and folders reach the disk before the answer
    uint64_t maxReply;
    GoOn goOn;  // a copy stops between its pieces when this says so

    // A change of the folder dir's entries is answered once it is on the disk (--sync full).
    Reply changed(int dir) const {
        if (sync) ::fsync(dir);
        return result(kOk);
    }

    // 16:0: the one disk: its size and the free space in MiB, the block size.
    Reply disk() const {
        struct statvfs v {};
        if (::fstatvfs(area.rootFd(), &v) != 0) return result(kReadFailed);
        const uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
        using Disk = proto::DiskInfoWire;
        Writer rec;
        proto::RecordWriter(rec, Disk::layout)
            .u32(Disk::totalMb,
                 static_cast<uint32_t>(std::min<uint64_t>(v.f_blocks * unit >> 20, UINT32_MAX)))
            .u32(Disk::freeMb,
                 static_cast<uint32_t>(std::min<uint64_t>(v.f_bavail * unit >> 20, UINT32_MAX)))
            .u32(Disk::blockSize, static_cast<uint32_t>(std::min<uint64_t>(v.f_bsize, UINT32_MAX)));
        return listReply(1, 1, std::move(rec.bytes()));
    }

    // 16:1: the number of entries of a folder; 16:2 the entries, from A, at most the room,
    // only files (B 1) or folders (B 2).
    Reply listing(uint16_t sub, Reader b) const {
        std::string field;
        uint32_t first = 0, filter = 0;
        int32_t room = 0;
        if (!b.fixedText(0, kPathField, field)) return result(kBadArgument);
        if (sub == 2 && (!b.u32(kPathField, first) || !b.i32(kPathField + 4, room) ||
                         !b.u32(kPathField + 8, filter) || room < 1 || filter > 2))
            return result(kBadArgument);
        FileArea::Place p;
        if (const int32_t rc = area.locate(field, p, kNoSuchPath, why)) return result(rc);
        if (!p.isDir()) {
            why = "no folder " + p.path.text() + " in the file area";
            return result(kNoSuchPath);
        }
        const Fd dir = openPlaceDir(p);
        std::vector<std::string> names;
        if (!dir.ok() || !listNames(dir.get(), names)) return result(kReadFailed);
        if (sub == 1)
            return result(static_cast<int32_t>(std::min<size_t>(names.size(), INT32_MAX)));
        std::vector<uint8_t> records;
        uint32_t matching = 0;
        int32_t count = 0;
        for (const auto& n : names) {
            struct stat st {};
            if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const bool directory = S_ISDIR(st.st_mode);
            if ((filter == 1 && !S_ISREG(st.st_mode)) || (filter == 2 && !directory)) continue;
            if (matching++ < first || count >= room) continue;
            using Entry = proto::DirEntryWire;
            Writer rec;
            proto::RecordWriter(rec, Entry::layout)
                .text(Entry::name, ansiFit(n, Entry::name.width - 1))
                .u32(Entry::value, directory ? kDirectoryValue
                                   : S_ISREG(st.st_mode)
                                       ? static_cast<uint32_t>(clampSize(st.st_size, INT32_MAX))
                                       : kOtherValue);
            records.insert(records.end(), rec.bytes().begin(), rec.bytes().end());
            ++count;
        }
        return listReply(matching, count, std::move(records));
    }

    // 16:114 copies a file, 16:115 a folder, 16:119 renames.
    Reply copyOrRename(uint16_t sub, Reader b) const {
        std::string field, target;
        if (!proto::readText(b, 0, Paths::source, field) ||
            !proto::readText(b, 0, Paths::target, target))
            return result(kBadArgument);
        const int32_t failed = sub == 114   ? kCopyFailed
                               : sub == 115 ? kCopyDirFailed
                                            : kRenameFailed;
        FileArea::Place from, to;
        if (const int32_t rc =
                area.locate(field, from, sub == 114 ? kNoSuchFile : kNoSuchPath, why))
            return result(rc);
        if (const int32_t rc = area.locate(target, to, failed, why)) return result(rc);
        if (sub == 114) {
            if (!from.isFile()) {
                why = "no file " + from.path.text() + " in the file area";
                return result(kNoSuchFile);
            }
            // Into a folder: under the file's own name.
            if (to.isDir()) {
                Fd into = openPlaceDir(to);
                if (!into.ok()) return result(kCopyFailed);
                to.dir = std::move(into);
                to.name = from.name;
                to.path.parts.push_back(from.name);
                struct stat st {};
                if (::fstatat(to.dir.get(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    !S_ISREG(st.st_mode)) {
                    why = to.path.text() + " is there and is not a file";
                    return result(kCopyFailed);
                }
            }
            // The copy replaces what has its name: it grows the area by the difference.
            struct stat old {};
            const int64_t before =
                ::fstatat(to.dir.get(), to.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(old.st_mode)
                    ? old.st_size
                    : 0;
            const int64_t size = from.st.st_size;
            if (!area.mayGrow(static_cast<uint64_t>(std::max<int64_t>(0, size - before)))) {
                why = area.overQuota(static_cast<uint64_t>(size - before));
                return result(kCopyFailed);
            }
            if (!copyFile(from.dir.get(), from.name, to.dir.get(), to.name, sync, goOn)) {
                why = "the copy to " + to.path.text() + " failed: " + errnoText();
                area.recount();
                return result(kCopyFailed);
            }
            area.grew(size - before);
            return result(kOk);
        }
        if (!from.exists || (sub == 115 && !from.isDir())) {
            why = "no " + std::string(sub == 115 ? "folder " : "file or folder ") +
                  from.path.text() + " in the file area";
            return result(kNoSuchPath);
        }
        if (from.path.parts.empty() || to.path.parts.empty() || to.exists) {
            why = to.path.parts.empty() || to.exists
                      ? "the target " + to.path.text() + " is there already"
                      : "the file area itself cannot be moved";
            return result(failed);
        }
        if (from.isDir() && startsWith(to.path, from.path)) {
            why = "a folder cannot go into itself";
            return result(failed);
        }
        uint64_t copied = 0;  // what a copy of the folder adds to the area
        if (sub == 115) {
            const Fd tree = openPlaceDir(from);
            copied = tree.ok() ? FileArea::treeBytes(tree.get(), false) : 0;
            if (!area.mayGrow(copied)) {
                why = area.overQuota(copied);
                return result(kCopyDirFailed);
            }
        }
        bool made = false;
        const bool ok = sub == 115 ? copyTree(from.dir.get(), from.name, to.dir.get(), to.name,
                                              sync, goOn, 0, &made)
                                   : ::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(),
                                                 to.name.c_str(), RENAME_NOREPLACE) == 0;
        if (ok) area.grew(static_cast<int64_t>(copied));
        if (!ok) {
            why = std::string(sub == 115 ? "the copy" : "the rename") + " to " + to.path.text() +
                  " failed: " + errnoText();
            if (made) removeTree(to.dir.get(), to.name, 0);
            return result(failed);
        }
        if (sub == 119) changed(from.dir.get());
        return changed(to.dir.get());
    }

    // 16:116: makes a folder and the ones above it.
    Reply makeDir(std::string_view path) const {
        FileArea::Place p;
        if (const int32_t rc = area.locate(path, p, kMakeDirFailed, why, true)) return result(rc);
        if (p.isDir()) return result(kOk);
        if (p.exists || ::mkdirat(p.dir.get(), p.name.c_str(), 0755) != 0) {
            why = "cannot make the folder " + p.path.text() +
                  (p.exists ? ": a file has its name" : ": " + errnoText());
            return result(kMakeDirFailed);
        }
        return changed(p.dir.get());
    }

    // 16:117: deletes a file.
    Reply deleteFile(std::string_view path) const {
        FileArea::Place p;
        if (const int32_t rc = area.locate(path, p, kNoSuchFile, why)) return result(rc);
        if (!p.exists) return result(kNoSuchFile);
        if (p.isDir() || ::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) {
            why = p.isDir() ? p.path.text() + " is a folder" : errnoText();
            return result(kDeleteFailed);
        }
        if (p.isFile()) area.grew(-static_cast<int64_t>(p.st.st_size));
        return changed(p.dir.get());
    }

    // 16:118: removes a folder with everything in it.
    Reply removeDir(std::string_view path) const {
        FileArea::Place p;
        if (const int32_t rc = area.locate(path, p, kNoSuchPath, why)) return result(rc);
        if (p.path.parts.empty()) {
            why = "the file area itself cannot be removed";
            return result(kRemoveDirFailed);
        }
        if (!p.exists) return result(kNoSuchPath);
        uint64_t held = 0;
        if (p.isDir()) {
            const Fd tree = openPlaceDir(p);
            held = tree.ok() ? FileArea::treeBytes(tree.get(), true) : 0;
        }
        if (!p.isDir() || !removeTree(p.dir.get(), p.name, 0)) {
            why = p.isDir() ? errnoText() : p.path.text() + " is not a folder";
            if (p.isDir()) area.recount();  // some of it may be gone
            return result(kRemoveDirFailed);
        }
        area.grew(-static_cast<int64_t>(held));
        return changed(p.dir.get());
    }

    // 16:120: 0 for a file, 1 for a folder.
    Reply exists(std::string_view path) const {
        FileArea::Place p;
        if (const int32_t rc = area.locate(path, p, kNoSuchFile, why)) return result(rc);
        return result(p.isFile() ? 0 : p.isDir() ? 1 : kNoSuchFile);
    }

    // 16:125: Arg1 the offset, Arg2 the mode, Length bytes of data, a zero word.
    Reply write(const std::vector<uint8_t>& body) const {
        Reader b(body);
        std::string field;
        uint32_t offset = 0, mode = 0;
        int32_t length = 0;
        if (!proto::readText(b, 0, FileHead::path, field) ||
            !proto::readU32(b, 0, FileHead::offset, offset) ||
            !proto::readU32(b, 0, FileHead::mode, mode) ||
            !proto::readI32(b, 0, FileHead::length, length) || length < 0 ||
            b.size() - FileHead::layout.size != static_cast<size_t>(length) + 4 || mode > kAtOffset)
            return result(kBadArgument);
        FileArea::Place p;
        if (const int32_t rc = area.locate(field, p, kNoSuchPath, why)) return result(rc);
        if (p.name.empty() || (p.exists && !p.isFile())) {
            why = p.path.text() + " is not a file";
            return result(kWriteFailed);
        }
        const uint8_t* data = body.data() + FileHead::layout.size;
        const auto n = static_cast<size_t>(length);
        const auto refused = [&](uint64_t more) {
            why = area.overQuota(more);
            return result(kWriteFailed);
        };
        if (mode == kReplace) {
            const int64_t before = p.isFile() ? p.st.st_size : 0;
            const int64_t after = static_cast<int64_t>(n);
            if (!area.mayGrow(static_cast<uint64_t>(std::max<int64_t>(0, after - before))))
                return refused(static_cast<uint64_t>(after - before));
            if (!FileArea::replaceFile(p.dir.get(), p.name, data, n, sync)) {
                why = std::string("the write failed: ") + errnoText();
                return result(kWriteFailed);
            }
            area.grew(after - before);
            return result(length);
        }
        Fd f(::openat(
            p.dir.get(), p.name.c_str(),
            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == kAppend ? O_APPEND : 0), 0644));
        struct stat st {};
        if (!f.ok() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            why = std::string("the write failed: ") + errnoText();
            return result(kWriteFailed);
        }
        // What the file's size becomes: a write beyond the end counts up to where it ends,
        // the hole before it included.
        const int64_t before = st.st_size;
        const int64_t end = mode == kAppend
                                ? before + static_cast<int64_t>(n)
                                : static_cast<int64_t>(offset) + static_cast<int64_t>(n);
        if (!area.mayGrow(static_cast<uint64_t>(std::max<int64_t>(0, end - before)))) {
            // A file the write would have made is not left behind.
            if (!p.exists) ::unlinkat(p.dir.get(), p.name.c_str(), 0);
            return refused(static_cast<uint64_t>(end - before));
        }
        const bool ok =
            (mode == kAppend ? writeAll(f.get(), data, n)
                             : pwriteAll(f.get(), data, n, static_cast<off_t>(offset))) &&
            (!sync || ::fsync(f.get()) == 0) && ::fstat(f.get(), &st) == 0;
        if (!ok) {
            why = std::string("the write failed: ") + errnoText();
            area.recount();
            return result(kWriteFailed);
        }
        area.grew(st.st_size - before);
        if (sync && !p.exists) ::fsync(p.dir.get());  // the new file's name, too
        return result(static_cast<int32_t>(clampSize(st.st_size, INT32_MAX)));
    }

    // 16:126: Arg1 the offset, Length the most bytes; the reply is the file's size, the bytes
    // and a zero byte behind them (the library reads them as a text).
    Reply read(Reader b) const {
        std::string field;
        uint32_t offset = 0;
        int32_t most = 0;
        if (!proto::readText(b, 0, FileHead::path, field) ||
            !proto::readU32(b, 0, FileHead::offset, offset) ||
            !proto::readI32(b, 0, FileHead::length, most) || most < 0)
            return result(kBadArgument);
        FileArea::Place p;
        if (const int32_t rc = area.locate(field, p, kNoSuchFile, why)) return result(rc);
        if (!p.isFile()) {
            why = "no file " + p.path.text() + " in the file area";
            return result(kNoSuchFile);
        }
        Fd f(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!f.ok() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return result(kReadFailed);
        const int64_t left = std::max<int64_t>(0, st.st_size - static_cast<int64_t>(offset));
        const auto n = static_cast<size_t>(
            std::min<int64_t>({left, most, static_cast<int64_t>(maxReply) - 5}));
        Reply r;
        r.data.resize(4 + n + 1);
        wire::putU32le(r.data.data(), static_cast<uint32_t>(clampSize(st.st_size, UINT32_MAX)));
        size_t got = 0;
        while (got < n) {
            const ssize_t k = ::pread(f.get(), r.data.data() + 4 + got, n - got,
                                      static_cast<off_t>(offset + got));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return result(kReadFailed);
            if (k == 0) break;
            got += static_cast<size_t>(k);
        }
        r.data.resize(4 + got + 1);
        r.data[4 + got] = 0;
        r.result = static_cast<int32_t>(got);
        return r;
    }
};

}  // namespace

bool Service::openFiles(std::string& error) {
    fileArea_ = std::make_shared<FileArea>();
    fileArea_->setQuota(config_.maxFileAreaBytes);
    return fileArea_->open(config_.dataDir, error);
}

void Service::closeFiles() {
    if (fileArea_ != nullptr) fileArea_->close();
}

namespace files {
Reply serverFiles(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const uint16_t sub = req.sub();
    const bool writes = (sub >= 114 && sub <= 119) || sub == 125;
    RunControl* const run = service.runControl();
    const FileCommands files{*service.fileArea_, s.lastError, service.config_.fullSync,
                             service.config_.limits.maxReplyBytes,
                             [run] { return run == nullptr || !run->expired(); }};
    // Changes take turns, so that each is counted against the area's bound as it is.
    std::unique_lock<std::mutex> counting;
    if (writes) counting = service.fileArea_->changing();
    const Reader b(req.body);
    // The single-path commands send the path alone, without a terminator.
    const std::string_view path(reinterpret_cast<const char*>(req.body.data()), req.body.size());
    switch (sub) {
        case 0:
            return files.disk();
        case 1:
        case 2:
            return files.listing(sub, b);
        case 114:
        case 115:
        case 119: {
            // A copy of a large file or folder ends at the request's bounds, as a statement does
            // (nothing of it is left).
            Reply r = files.copyOrRename(sub, b);
            if (r.result < 0 && run != nullptr && run->reason != RunControl::kNone)
                r = result(service.stopped(s, kSqlError));
            return r;
        }
        case 116:
            return files.makeDir(path);
        case 117:
            return files.deleteFile(path);
        case 118:
            return files.removeDir(path);
        case 120:
            return files.exists(path);
        case 125:
            return files.write(req.body);
        case 126:
            return files.read(b);
        default:
            return result(kUnsupportedCommand);
    }
}
}  // namespace files

}  // namespace quirnd
