// quirnd's file area, configuration files and its own log through the library: every way out of
// the area a hostile client tries, files written and read in pieces, listings, copies, renames
// and deletes, the rights of the weakest accounts, two sessions, a restart, entries of a
// configuration file edited in place, the log's days and lines, and the tables of a record.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"
#include "quirn/tov_server_files.h"

namespace quirn::test {
namespace {

namespace fs = std::filesystem;

void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

std::vector<uint8_t> fileBlock(const std::u16string& path, const std::string& data,
                               uint32_t arg1 = 0, uint32_t arg2 = 0) {
    std::vector<uint8_t> b(sizeof(FileBlock) + data.size());
    auto* f = reinterpret_cast<FileBlock*>(b.data());
    setText(f->Path, path);
    f->Arg1 = arg1;
    f->Arg2 = arg2;
    f->Length = static_cast<int32_t>(data.size());
    if (!data.empty()) std::memcpy(f->Data, data.data(), data.size());
    return b;
}

// Arg2 of a write: replace the file, append to it, write at the offset Arg1.
enum : uint32_t { kReplace = 0, kAppend = 1, kAtOffset = 2 };

int32_t writeFile(TOV_HCONN h, const std::u16string& path, const std::string& data,
                  uint32_t mode = kReplace, uint32_t offset = 0) {
    const auto b = fileBlock(path, data, offset, mode);
    return TOV_WriteFile(h, reinterpret_cast<const FileBlock*>(b.data()));
}

// Reads at most `most` bytes from the offset; *text gets them (as UTF-8), *size the file's size.
int32_t readFile(TOV_HCONN h, const std::u16string& path, uint32_t offset, int32_t most,
                 std::string* text = nullptr, uint32_t* size = nullptr, int32_t room = -1) {
    FileBlock req{};
    setText(req.Path, path);
    req.Arg1 = offset;
    req.Length = most;
    if (room < 0) room = most + 5;  // the size word, the bytes and a zero byte
    std::vector<char16_t> buf(static_cast<size_t>(room) + 4, u'\xAAAA');
    int32_t len = room;
    const int32_t r = TOV_ReadFile(h, buf.data(), &len, &req);
    if (r >= 0) {
        if (size) std::memcpy(size, buf.data(), 4);
        if (text) *text = len > 0 ? utf8(std::u16string(buf.data() + 2)) : "";
    }
    return r;
}

PathPair pathPair(const std::u16string& from, const std::u16string& to) {
    PathPair p{};
    setText(p.Source, from);
    setText(p.Target, to);
    return p;
}

struct Entry {
    std::u16string name;
    uint32_t value;
    bool operator==(const Entry&) const = default;
};

int32_t listDir(TOV_HCONN h, const std::u16string& path, std::vector<Entry>& out,
                uint32_t first = 0, uint32_t filter = 0, int32_t room = 64) {
    std::vector<DirEntry> list(static_cast<size_t>(room));
    int32_t n = room;
    const int32_t r = TOV_GetServerDirList(h, list.data(), &n, path.c_str(), first, filter);
    out.clear();
    if (r == 0)
        for (size_t i = 0; i < static_cast<size_t>(n); ++i)
            out.push_back({std::u16string(list[i].Name), list[i].Value});
    return r;
}

std::vector<uint8_t> iniEntry(const std::u16string& file, const std::u16string& section,
                              const std::u16string& key, const std::u16string& value,
                              int32_t length = -1) {
    std::vector<uint8_t> b(sizeof(IniEntry) + (value.size() + 1) * 2 + 8, 0);
    auto* e = reinterpret_cast<IniEntry*>(b.data());
    setText(e->File, file);
    setText(e->Section, section);
    setText(e->Key, key);
    e->Length = length >= 0 ? length : static_cast<int32_t>(value.size() * 3 + 1);
    std::memcpy(e->Value, value.data(), value.size() * 2);
    return b;
}

int32_t iniWrite(TOV_HCONN h, const std::u16string& file, const std::u16string& section,
                 const std::u16string& key, const std::u16string& value, bool structured = false) {
    const auto b = iniEntry(file, section, key, value);
    const auto* e = reinterpret_cast<const IniEntry*>(b.data());
    return structured ? TOV_INIWriteStruct(h, e) : TOV_INIWriteString(h, e);
}

int32_t iniRead(TOV_HCONN h, const std::u16string& file, const std::u16string& section,
                const std::u16string& key, std::u16string* value = nullptr,
                bool structured = false) {
    const auto b = iniEntry(file, section, key, u"", 4);
    const auto* e = reinterpret_cast<const IniEntry*>(b.data());
    TOV_WCHAR out[512] = {};
    int32_t bytes = sizeof out;
    const int32_t r =
        structured ? TOV_INIReadStruct(h, out, &bytes, e) : TOV_INIReadString(h, out, &bytes, e);
    if (value) *value = out;
    return r;
}

std::string logList(TOV_HCONN h, int32_t* result = nullptr) {
    TOV_WCHAR out[4096] = {};
    int32_t bytes = sizeof out;
    const int32_t r = TOV_GetServerLogList(h, out, &bytes);
    if (result) *result = r;
    return utf8(out);
}

// Lines of a day's log from the first; *count gets the server's N.
int32_t logLines(TOV_HCONN h, uint32_t day, uint32_t first, int32_t room, std::string& text,
                 int32_t* count = nullptr) {
    std::vector<TOV_WCHAR> buf(static_cast<size_t>(room) + 1, 0);
    int32_t len = room;
    const int32_t r = TOV_GetServerLogLines(h, buf.data(), &len, day, first);
    text = r == 0 && len > 0 ? utf8(std::u16string(buf.data())) : "";
    if (count) *count = len;
    return r;
}

size_t lineCount(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

class Files : public QuirndTest {
  protected:
    Files() : QuirndTest({"--log-requests"}) {}
    fs::path area() const { return server->dir() / "files"; }
};

TEST_F(Files, EveryWayOutOfTheAreaIsRefused) {
    // Outside the area: a folder with a file, and the database beside it. Inside: links out
    // to the folder and to the file, and one that points back into the area (refused too:
    // the area follows no link at all).
    const fs::path outside = server->dir() / "outside";
    fs::create_directories(outside);
    spit(outside / "victim.txt", "keep");
    fs::create_directory_symlink(outside, area() / "link");
    fs::create_symlink(outside / "victim.txt", area() / "flink");
    fs::create_directory_symlink(".", area() / "loop");
    ASSERT_EQ(writeFile(h, u"ok.txt", "inside"), 6);
    ASSERT_EQ(TOV_MakeDir(h, u"sub"), 0);

    std::u16string absolute;
    for (char c : (outside / "victim.txt").string()) absolute += static_cast<char16_t>(c);
    const std::u16string paths[] = {
        u"../outside/victim.txt",
        u"..\\outside\\victim.txt",
        u"sub/../../outside/victim.txt",
        u"./../quirn.db",
        u"sub\\..\\..\\quirn.db",
        absolute,
        u"/etc/passwd",
        u"\\outside\\victim.txt",
        u"C:\\outside\\victim.txt",
        u"c:victim.txt",
        u"link/victim.txt",
        u"link",
        u"flink",
        u"loop/ok.txt",
        u"loop",
        // In code page 936 the second byte of 乗 is 0x5C, a backslash: split after the
        // conversion it is one name, and the ".." that follows is refused as itself.
        u"乗\\..\\..\\outside\\victim.txt",
        u"bad\x01name",
        u".quirnd-0000",
    };
    struct Call {
        const char* name;
        std::function<int32_t(const std::u16string&)> run;
    };
    const std::vector<Call> calls = {
        {"exists", [&](const std::u16string& p) { return TOV_FileIsExist(h, p.c_str()); }},
        {"read", [&](const std::u16string& p) { return readFile(h, p, 0, 100); }},
        {"write", [&](const std::u16string& p) { return writeFile(h, p, "x"); }},
        {"append", [&](const std::u16string& p) { return writeFile(h, p, "x", kAppend); }},
        {"delete", [&](const std::u16string& p) { return TOV_DeleteFiles(h, p.c_str()); }},
        {"mkdir", [&](const std::u16string& p) { return TOV_MakeDir(h, (p + u"/new").c_str()); }},
        {"rmdir", [&](const std::u16string& p) { return TOV_RemoveDir(h, p.c_str()); }},
        {"count", [&](const std::u16string& p) { return TOV_GetServerDirCount(h, p.c_str()); }},
        {"list",
         [&](const std::u16string& p) {
             std::vector<Entry> e;
             return listDir(h, p, e);
         }},
        {"rename from",
         [&](const std::u16string& p) {
             const PathPair pp = pathPair(p, u"got");
             return TOV_FileRename(h, &pp);
         }},
        {"rename to",
         [&](const std::u16string& p) {
             const PathPair pp = pathPair(u"ok.txt", p);
             return TOV_FileRename(h, &pp);
         }},
        {"copy to",
         [&](const std::u16string& p) {
             const PathPair pp = pathPair(u"ok.txt", p);
             return TOV_CopyFiles(h, &pp);
         }},
        {"copy from",
         [&](const std::u16string& p) {
             const PathPair pp = pathPair(p, u"got");
             return TOV_CopyFiles(h, &pp);
         }},
        {"copy dir",
         [&](const std::u16string& p) {
             const PathPair pp = pathPair(p, u"got");
             return TOV_CopyDir(h, &pp);
         }},
        {"ini write", [&](const std::u16string& p) { return iniWrite(h, p, u"s", u"k", u"v"); }},
        {"ini read", [&](const std::u16string& p) { return iniRead(h, p, u"s", u"k"); }},
    };
    for (const auto& p : paths)
        for (const auto& c : calls) EXPECT_EQ(c.run(p), -1100) << c.name << " " << utf8(p);

    // Very long names and paths: through the commands that send the path as it is, and a
    // name that fills the write's 260-byte field.
    const std::u16string longName(300, u'a');
    const std::u16string longPath = [] {
        std::u16string s;
        for (int i = 0; i < 300; ++i) s += u"abcdefg/";
        return s;
    }();
    for (const auto& p : {longName, longPath, u"sub/" + longName}) {
        EXPECT_EQ(TOV_FileIsExist(h, p.c_str()), -1100);
        EXPECT_EQ(TOV_MakeDir(h, p.c_str()), -1100);
        EXPECT_EQ(TOV_DeleteFiles(h, p.c_str()), -1100);
        EXPECT_EQ(TOV_RemoveDir(h, p.c_str()), -1100);
    }
    EXPECT_EQ(writeFile(h, std::u16string(258, u'b'), "x"), -1100);

    // Bytes no library call sends: a zero inside, bytes that are not text in the code page,
    // and the overlong form of "." (two GBK characters here, so one harmless name).
    const struct {
        std::string bytes;
        int32_t code;
    } raw[] = {
        {std::string("ok.txt\0/../../quirn.db", 22), -1100},
        {"\xFF\xFF/x", -1100},
        {"\x81", -1100},
        {"\xC0\xAE\xC0\xAE/quirn.db", -3409},
        {"%2e%2e/outside/victim.txt", -3409},
        {"..%2fquirn.db", -3409},
    };
    for (const auto& r : raw) EXPECT_EQ(command(h, 16, 120, bytesOf(r.bytes)), r.code) << r.bytes;

    // Nothing outside changed, nothing was made there, the links are still links.
    EXPECT_EQ(fileText(outside / "victim.txt"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(server->dir() / "got"));
    EXPECT_TRUE(fs::is_symlink(area() / "link"));
    EXPECT_TRUE(fs::is_symlink(area() / "flink"));
    std::string text;
    ASSERT_EQ(readFile(h, u"ok.txt", 0, 100, &text), 6);
    EXPECT_EQ(text, "inside");
    // 乗 alone is one name of the area.
    EXPECT_EQ(writeFile(h, u"乗", "x"), 1);
    EXPECT_TRUE(fs::is_regular_file(area() / "乗"));
    EXPECT_EQ(TOV_FileIsExist(h, u"乗"), 0);
}

TEST_F(Files, FilesAreWrittenAndReadInPiecesListedCopiedRenamedAndDeleted) {
    ASSERT_EQ(TOV_MakeDir(h, u"docs\\2024"), 0);  // the folders above are made too
    EXPECT_EQ(TOV_MakeDir(h, u"docs/2024"), 0);   // and one that is there is fine
    const std::u16string report = u"docs/2024/报告.txt";
    ASSERT_EQ(writeFile(h, report, "Hello "), 6);
    ASSERT_EQ(writeFile(h, report, "world", kAppend), 11);
    ASSERT_EQ(writeFile(h, report, "J", kAtOffset, 0), 11);
    ASSERT_EQ(writeFile(h, report, utf8(u"，地震"), kAppend), 11 + 9);
    EXPECT_EQ(fileText(area() / "docs/2024/报告.txt"), utf8(u"Jello world，地震"));

    // In pieces of 5 bytes until a read returns none; every piece names the file's size.
    std::string all;
    uint32_t offset = 0, size = 0;
    for (int i = 0; i < 10; ++i) {
        // The read form: path, offset, Arg2, the most bytes, zeros.
        const auto request =
            cat({field(ansi(report), 260), u32le(offset), u32le(0), u32le(5), zeros(60)});
        std::vector<uint8_t> out;
        const int32_t r = command(h, 16, 126, request, &out);
        ASSERT_GE(r, 0);
        if (r == 0) break;
        ASSERT_EQ(out.size(), 4u + static_cast<size_t>(r) + 1);
        EXPECT_EQ(out.back(), 0);
        size = wire::getU32le(out.data());
        all.append(reinterpret_cast<const char*>(out.data()) + 4, static_cast<size_t>(r));
        offset += static_cast<uint32_t>(r);
    }
    EXPECT_EQ(all, utf8(u"Jello world，地震"));
    EXPECT_EQ(size, 20u);
    // Through TOV_ReadFile the piece comes back as wide text, converted from the code page.
    std::string text;
    ASSERT_EQ(writeFile(h, u"docs/plain.txt", ansi(u"Jello world，地震")), 17);
    ASSERT_EQ(readFile(h, u"docs/plain.txt", 6, 100, &text, &size), 11);
    EXPECT_EQ(text, utf8(u"world，地震"));
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(readFile(h, u"docs/plain.txt", 100, 100, &text), 0);  // past the end: nothing
    EXPECT_EQ(readFile(h, u"docs/plain.txt", 0, 100, nullptr, nullptr, 10), -1107);  // no room
    EXPECT_EQ(readFile(h, u"docs/none.txt", 0, 10), -3409);
    EXPECT_EQ(readFile(h, u"docs", 0, 10), -3409);

    // Listings: sorted by name, files with their size, folders as 0xFFFFFFFF, in pages.
    for (const char16_t* n : {u"docs/c.txt", u"docs/a.txt", u"docs/b.txt"})
        ASSERT_EQ(writeFile(h, n, "abc"), 3);
    std::vector<Entry> e;
    ASSERT_EQ(listDir(h, u"docs", e), 0);
    const std::vector<Entry> whole = {
        {u"2024", 0xFFFFFFFFu}, {u"a.txt", 3}, {u"b.txt", 3}, {u"c.txt", 3}, {u"plain.txt", 17}};
    EXPECT_EQ(e, whole);
    EXPECT_EQ(TOV_GetServerDirCount(h, u"docs"), 5);
    EXPECT_EQ(TOV_GetServerDirCount(h, u""), 1);  // the area itself
    ASSERT_EQ(listDir(h, u"docs", e, 1, 0, 2), 0);
    EXPECT_EQ(e, std::vector<Entry>(whole.begin() + 1, whole.begin() + 3));
    ASSERT_EQ(listDir(h, u"docs", e, 4, 0, 2), 0);
    EXPECT_EQ(e, std::vector<Entry>(whole.begin() + 4, whole.end()));
    ASSERT_EQ(listDir(h, u"docs", e, 9, 0, 2), 0);
    EXPECT_TRUE(e.empty());
    ASSERT_EQ(listDir(h, u"docs", e, 0, 2), 0);  // folders only
    EXPECT_EQ(e, std::vector<Entry>(whole.begin(), whole.begin() + 1));
    ASSERT_EQ(listDir(h, u"docs", e, 0, 1), 0);  // files only
    EXPECT_EQ(e, std::vector<Entry>(whole.begin() + 1, whole.end()));
    EXPECT_EQ(listDir(h, u"docs/a.txt", e), -3400);
    EXPECT_EQ(listDir(h, u"nowhere", e), -3400);
    EXPECT_EQ(listDir(h, u"docs", e, 0, 3), -1100);

    // Exists: 0 a file, 1 a folder, -3409 nothing.
    EXPECT_EQ(TOV_FileIsExist(h, u"docs/a.txt"), 0);
    EXPECT_EQ(TOV_FileIsExist(h, u"docs"), 1);
    EXPECT_EQ(TOV_FileIsExist(h, u"docs/z.txt"), -3409);
    EXPECT_EQ(TOV_FileIsExist(h, u"nowhere/z.txt"), -3409);

    // Copies: a file to a name, into a folder, over a file; a folder with all in it.
    const struct {
        int32_t (*call)(TOV_HCONN, const PathPair*);
        std::u16string from, to;
        int32_t code;
    } moves[] = {
        {TOV_CopyFiles, u"docs/a.txt", u"a-copy.txt", 0},
        {TOV_CopyFiles, u"docs/plain.txt", u"docs/2024", 0},      // into the folder
        {TOV_CopyFiles, u"docs/b.txt", u"a-copy.txt", 0},         // over a file
        {TOV_CopyFiles, u"docs/none.txt", u"x.txt", -3409},       // no source
        {TOV_CopyFiles, u"docs", u"x.txt", -3409},                // a folder is no file
        {TOV_CopyFiles, u"docs/a.txt", u"nowhere/x.txt", -3406},  // no folder there
        {TOV_CopyDir, u"docs", u"backup", 0},
        {TOV_CopyDir, u"docs", u"backup", -3401},        // the target is there
        {TOV_CopyDir, u"docs", u"docs/2024/in", -3401},  // into itself
        {TOV_CopyDir, u"nowhere", u"x", -3400},
        {TOV_FileRename, u"a-copy.txt", u"docs/moved.txt", 0},
        {TOV_FileRename, u"docs/moved.txt", u"docs/a.txt", -3408},  // never over another
        {TOV_FileRename, u"a-copy.txt", u"again.txt", -3400},       // gone already
        {TOV_FileRename, u"backup", u"backup2", 0},                 // a folder too
        {TOV_FileRename, u"backup2", u"backup2/inside", -3408},
    };
    for (const auto& m : moves) {
        const PathPair pp = pathPair(m.from, m.to);
        EXPECT_EQ(m.call(h, &pp), m.code) << utf8(m.from) << " -> " << utf8(m.to);
    }
    EXPECT_EQ(fileText(area() / "docs/moved.txt"), "abc");
    EXPECT_EQ(fileText(area() / "docs/2024/plain.txt"), ansi(u"Jello world，地震"));
    EXPECT_EQ(fileText(area() / "backup2/2024/报告.txt"), utf8(u"Jello world，地震"));
    EXPECT_EQ(TOV_GetServerDirCount(h, u"backup2"), 5);

    // Deletes: a file, not a folder; a folder with everything in it, not the area.
    EXPECT_EQ(TOV_DeleteFiles(h, u"docs/moved.txt"), 0);
    EXPECT_EQ(TOV_DeleteFiles(h, u"docs/moved.txt"), -3409);
    EXPECT_EQ(TOV_DeleteFiles(h, u"docs"), -3407);
    EXPECT_EQ(TOV_RemoveDir(h, u"docs/a.txt"), -3402);
    EXPECT_EQ(TOV_RemoveDir(h, u"backup2"), 0);
    EXPECT_EQ(TOV_RemoveDir(h, u"backup2"), -3400);
    EXPECT_EQ(TOV_RemoveDir(h, u""), -3402);
    EXPECT_EQ(TOV_RemoveDir(h, u"."), -3402);
    EXPECT_FALSE(fs::exists(area() / "backup2"));
    EXPECT_TRUE(fs::exists(area() / "docs/2024/报告.txt"));
    EXPECT_EQ(TOV_MakeDir(h, u"docs/a.txt"), -3403);  // a file has the name

    // A write that lies about its length, or asks for an unknown mode.
    for (const auto& [length, mode] : {std::pair{1000, 0u}, {-1, 0u}, {4, 7u}}) {
        std::vector<uint8_t> b =
            cat({field("docs/lie.txt", 260), u32le(0), u32le(mode),
                 u32le(static_cast<uint32_t>(length)), bytesOf("abcd"), zeros(4)});
        EXPECT_EQ(command(h, 16, 125, b), -1100) << length << " " << mode;
    }
    EXPECT_EQ(command(h, 16, 125, zeros(100)), -1100);
    EXPECT_EQ(command(h, 16, 2, zeros(100)), -1100);
    EXPECT_FALSE(fs::exists(area() / "docs/lie.txt"));

    // The one disk: sizes in MiB and the block size.
    DiskInfo disks[128];
    int32_t n = 128;
    ASSERT_EQ(TOV_GetServerDiskInfo(h, disks, &n), 0);
    ASSERT_EQ(n, 1);
    const uint32_t total = wire::getU32le(disks[0].abData),
                   avail = wire::getU32le(disks[0].abData + 4);
    EXPECT_GT(total, 0u);
    EXPECT_LE(avail, total);
    EXPECT_GE(wire::getU32le(disks[0].abData + 8), 512u);
    const fs::space_info space = fs::space(area());
    EXPECT_EQ(total, static_cast<uint32_t>(space.capacity >> 20));
}

TEST_F(Files, TheWeakestAccountsReadButDoNotChangeAndOnlyAdministratorsReadTheLog) {
    ASSERT_EQ(command(h, 17, 4, userRecord("reader", "pw", 1)), 0);
    ASSERT_EQ(command(h, 17, 4, userRecord("user", "pw", 0)), 0);
    ASSERT_EQ(command(h, 17, 4, userRecord("manager", "pw", 2)), 0);
    ASSERT_EQ(writeFile(h, u"a.txt", "abc"), 3);
    ASSERT_EQ(iniWrite(h, u"app.ini", u"main", u"k", u"v"), 0);
    TOV_HCONN r = 0, u = 0, m = 0;
    ASSERT_EQ(openConn(server->port(), r, u"reader", u"pw"), 0);
    ASSERT_EQ(openConn(server->port(), u, u"user", u"pw"), 0);
    ASSERT_EQ(openConn(server->port(), m, u"manager", u"pw"), 0);
    struct Case {
        const char* name;
        std::function<int32_t(TOV_HCONN)> run;
        int32_t reader, manager;  // a user gets what a reader gets
    };
    const PathPair copy = pathPair(u"a.txt", u"b.txt"), back = pathPair(u"b.txt", u"a.txt"),
                   tree = pathPair(u"d", u"e");
    const Case cases[] = {
        {"exists", [](TOV_HCONN c) { return TOV_FileIsExist(c, u"a.txt"); }, 0, 0},
        {"read", [](TOV_HCONN c) { return readFile(c, u"a.txt", 0, 10); }, 3, 3},
        {"list",
         [](TOV_HCONN c) {
             std::vector<Entry> e;
             return listDir(c, u"", e);
         },
         0, 0},
        {"ini read", [](TOV_HCONN c) { return iniRead(c, u"app.ini", u"main", u"k"); }, 0, 0},
        {"disk",
         [](TOV_HCONN c) {
             DiskInfo d[1];
             int32_t n = 1;
             return TOV_GetServerDiskInfo(c, d, &n);
         },
         0, 0},
        {"write", [](TOV_HCONN c) { return writeFile(c, u"a.txt", "xyz"); }, -3205, 3},
        {"mkdir", [](TOV_HCONN c) { return TOV_MakeDir(c, u"d"); }, -3205, 0},
        {"copy", [&](TOV_HCONN c) { return TOV_CopyFiles(c, &copy); }, -3205, 0},
        {"copy dir", [&](TOV_HCONN c) { return TOV_CopyDir(c, &tree); }, -3205, 0},
        {"rename", [&](TOV_HCONN c) { return TOV_FileRename(c, &back); }, -3205, -3408},
        {"delete", [](TOV_HCONN c) { return TOV_DeleteFiles(c, u"b.txt"); }, -3205, 0},
        {"rmdir", [](TOV_HCONN c) { return TOV_RemoveDir(c, u"e"); }, -3205, 0},
        {"ini write", [](TOV_HCONN c) { return iniWrite(c, u"app.ini", u"main", u"k", u"w"); },
         -3205, 0},
        {"ini struct",
         [](TOV_HCONN c) { return iniWrite(c, u"app.ini", u"main", u"s", u"w", true); }, -3205, 0},
        {"log list",
         [](TOV_HCONN c) {
             int32_t rc = 0;
             logList(c, &rc);
             return rc;
         },
         -3205, -3205},
        {"log lines",
         [](TOV_HCONN c) {
             std::string t;
             return logLines(c, 0, 0, 1000, t);
         },
         -3205, -3205},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(r), c.reader) << "reader: " << c.name;
        EXPECT_EQ(c.run(u), c.reader) << "user: " << c.name;
    }
    EXPECT_EQ(fileText(area() / "a.txt"), "abc");  // nothing the weak accounts sent changed it
    for (const auto& c : cases) EXPECT_EQ(c.run(m), c.manager) << "manager: " << c.name;
    TOV_CloseConn(r);
    TOV_CloseConn(u);
    TOV_CloseConn(m);
}

TEST_F(Files, ConfigurationEntriesAreEditedInPlaceKeepingCommentsAndOrder) {
    const std::string original =
        "; the application's settings\r\n"
        "[Main]\r\n"
        "Title = 旧的标题   ; not a comment: part of the value\r\n"
        "  # indented comment\r\n"
        "Port=4409\r\n"
        "\r\n"
        "[Paths]\r\n"
        "Data = ./data\r\n"
        "junk line without equals\r\n"
        "[main]\r\n"
        "Later = in the same section\r\n";
    ASSERT_EQ(writeFile(h, u"app.ini", original), static_cast<int32_t>(original.size()));
    std::u16string v;
    ASSERT_EQ(iniRead(h, u"app.ini", u"MAIN", u"title", &v), 0);  // names without case
    EXPECT_EQ(v, u"旧的标题   ; not a comment: part of the value");
    ASSERT_EQ(iniRead(h, u"app.ini", u"main", u"later", &v), 0);  // a section in two parts
    EXPECT_EQ(v, u"in the same section");
    EXPECT_EQ(iniRead(h, u"app.ini", u"Main", u"None"), -3400);
    EXPECT_EQ(iniRead(h, u"app.ini", u"None", u"Port"), -3400);
    EXPECT_EQ(iniRead(h, u"none.ini", u"Main", u"Port"), -3409);

    // Setting a value to what it is leaves the file byte for byte.
    ASSERT_EQ(iniWrite(h, u"app.ini", u"Main", u"Port", u"4409"), 0);
    EXPECT_EQ(fileText(area() / "app.ini"), original);

    ASSERT_EQ(iniWrite(h, u"app.ini", u"main", u"TITLE", u"新标题"), 0);  // in its line
    ASSERT_EQ(iniWrite(h, u"app.ini", u"Paths", u"Logs", u"./logs"), 0);  // behind Data
    ASSERT_EQ(iniWrite(h, u"app.ini", u"New", u"Key", u"a = b"), 0);      // a new section
    ASSERT_EQ(iniWrite(h, u"app.ini", u"Main", u"Extra", u"1"), 0);       // behind Port
    EXPECT_EQ(fileText(area() / "app.ini"),
              "; the application's settings\r\n"
              "[Main]\r\n"
              "Title = 新标题\r\n"
              "  # indented comment\r\n"
              "Port=4409\r\n"
              "Extra=1\r\n"
              "\r\n"
              "[Paths]\r\n"
              "Data = ./data\r\n"
              "Logs=./logs\r\n"
              "junk line without equals\r\n"
              "[main]\r\n"
              "Later = in the same section\r\n"
              "\r\n"
              "[New]\r\n"
              "Key=a = b\r\n");
    ASSERT_EQ(iniRead(h, u"app.ini", u"new", u"key", &v), 0);
    EXPECT_EQ(v, u"a = b");

    // A new file; structured entries are stored in hexadecimal with a sum and read back.
    ASSERT_EQ(iniWrite(h, u"fresh.ini", u"S", u"K", u"v"), 0);
    ASSERT_EQ(iniWrite(h, u"fresh.ini", u"S", u"Blob", u" 数据 ", true), 0);
    ASSERT_EQ(iniRead(h, u"fresh.ini", u"S", u"Blob", &v, true), 0);
    EXPECT_EQ(v, u" 数据 ");
    EXPECT_EQ(iniRead(h, u"fresh.ini", u"S", u"K", &v, true), -3405);  // not structured
    EXPECT_EQ(fileText(area() / "fresh.ini").substr(0, 10), "[S]\nK=v\nBl");

    // What the grammar cannot hold is refused, and nothing changes.
    const std::string before = fileText(area() / "fresh.ini");
    const struct {
        std::u16string section, key, value;
    } bad[] = {
        {u"S", u"a=b", u"v"}, {u"S]", u"k", u"v"}, {u"", u"k", u"v"},      {u"S", u"", u"v"},
        {u"S", u";k", u"v"},  {u"S", u"[k", u"v"}, {u"S", u"k", u" lead"}, {u"S", u"k", u"a\nb"},
        {u" S", u"k", u"v"},  {u"S", u"k ", u"v"},
    };
    for (const auto& b : bad)
        EXPECT_EQ(iniWrite(h, u"fresh.ini", b.section, b.key, b.value), -1100)
            << utf8(b.section) << "/" << utf8(b.key) << "/" << utf8(b.value);
    EXPECT_EQ(fileText(area() / "fresh.ini"), before);
    // A request shorter than its length says.
    std::vector<uint8_t> wireForm =
        cat({field("fresh.ini", 260), field("S", 32), field("K", 32), u32le(16), bytesOf("v")});
    EXPECT_EQ(command(h, 16, 121, wireForm), -1100);
    EXPECT_EQ(command(h, 16, 123, zeros(100)), -1100);
    EXPECT_EQ(iniWrite(h, u"nowhere/x.ini", u"S", u"K", u"v"), -3400);
    EXPECT_EQ(iniWrite(h, u"", u"S", u"K", u"v"), -3404);
}

TEST_F(Files, TwoSessionsShareTheAreaAndEditOneFileWithoutLosingEntries) {
    TOV_HCONN other = 0;
    ASSERT_EQ(openConn(server->port(), other), 0);
    ASSERT_EQ(writeFile(h, u"shared.txt", "from one"), 8);
    std::string text;
    ASSERT_EQ(readFile(other, u"shared.txt", 0, 100, &text), 8);
    EXPECT_EQ(text, "from one");
    // Both edit one configuration file at once, each its own keys: none is lost.
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    for (const auto& [c, prefix] : {std::pair{h, u'a'}, {other, u'b'}}) {
        threads.emplace_back([c = c, prefix = prefix] {
            for (int i = 0; i < kEach; ++i) {
                const std::u16string key = {prefix, static_cast<char16_t>(u'A' + i % 26),
                                            static_cast<char16_t>(u'0' + i / 26)};
                EXPECT_EQ(iniWrite(c, u"both.ini", u"S", key, u"v"), 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    const std::string both = fileText(area() / "both.ini");
    EXPECT_EQ(lineCount(both), 1u + 2 * kEach) << both;
    TOV_CloseConn(other);
}

TEST_F(Files, TheLogsDaysAndLinesAreReadBackAlsoAfterARestart) {
    ASSERT_EQ(writeFile(h, u"kept.txt", "still here"), 10);
    ASSERT_EQ(iniWrite(h, u"kept.ini", u"S", u"K", u"v"), 0);
    // A first run, stopped.
    const fs::path dir = server->dir();
    ASSERT_NO_FATAL_FAILURE(restart({"--log-requests"}));

    // The files of the first run are there.
    std::string text;
    ASSERT_EQ(readFile(h, u"kept.txt", 0, 100, &text), 10);
    EXPECT_EQ(text, "still here");
    std::u16string v;
    ASSERT_EQ(iniRead(h, u"kept.ini", u"S", u"K", &v), 0);
    EXPECT_EQ(v, u"v");

    // The log: one file a day, and its lines, the first run's included.
    int32_t rc = 0;
    const std::string list = logList(h, &rc);
    ASSERT_EQ(rc, 0);
    const std::string today = list.substr(list.size() - 14);
    EXPECT_EQ(today.substr(0, 2), "qd");
    EXPECT_EQ(today.substr(10), ".txt");
    const std::string onDisk = fileText(dir / "logs" / today);
    int32_t n = 0;
    std::string lines;
    ASSERT_EQ(logLines(h, 0, 0, 1 << 16, lines, &n), 0);
    ASSERT_FALSE(lines.empty());
    // The file may have grown by the lines of the requests since.
    const size_t common = std::min(onDisk.size(), lines.size());
    EXPECT_EQ(onDisk.substr(0, common), lines.substr(0, common));
    EXPECT_GE(lines.size(), common);
    EXPECT_EQ(n, static_cast<int32_t>(lines.size()) + 1);  // its UTF-16 units and the terminator
    EXPECT_NE(lines.find("quirnd: stopped\n"), std::string::npos);  // the end of the first run
    EXPECT_NE(lines.find("quirnd: request session 1 account admin command 16:125 TOV_WriteFile"),
              std::string::npos);
    // By the day's number, the same.
    const uint32_t day = static_cast<uint32_t>(std::stoul(today.substr(2, 8)));
    std::string same;
    ASSERT_EQ(logLines(h, day, 0, 1 << 16, same), 0);
    EXPECT_EQ(same.substr(0, lines.size()), lines);

    // Line by line with a room that holds only a few: the pieces add up to the whole.
    std::string pieces;
    uint32_t first = 0;
    for (int i = 0; i < 10000; ++i) {
        std::string piece;
        int32_t count = 0;
        ASSERT_EQ(logLines(h, day, first, 400, piece, &count), 0);
        if (count == 0) break;
        ASSERT_FALSE(piece.empty());
        EXPECT_LE(count, 400);
        pieces += piece;
        first += static_cast<uint32_t>(lineCount(piece));
        if (pieces.size() >= lines.size()) break;
    }
    EXPECT_EQ(pieces.substr(0, lines.size()), lines);
    EXPECT_EQ(logLines(h, day, 1000000, 400, same, &n), 0);
    EXPECT_EQ(n, 0);                                 // past the end: nothing
    EXPECT_EQ(logLines(h, day, 0, 5, same), -1107);  // not even one line fits
    EXPECT_EQ(logLines(h, 19990101, 0, 400, same), -3409);
    EXPECT_EQ(logLines(h, 123, 0, 400, same), -1100);
    EXPECT_EQ(command(h, 16, 6, zeros(4)), -1100);
}

TEST_F(Files, AServerKilledWhileReplacingAFileLeavesTheOldOrTheNewOneWhole) {
    constexpr size_t kSize = 1 << 20;
    ASSERT_EQ(writeFile(h, u"big.txt", std::string(kSize, 'a')), static_cast<int32_t>(kSize));
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i < 1000; ++i) {
            const std::string data(kSize, static_cast<char>('a' + i % 26));
            if (writeFile(h, u"big.txt", data) != static_cast<int32_t>(kSize)) break;
            ++written;
        }
        done = true;
    });
    while (written < 3 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->stop(SIGKILL);
    writer.join();
    ASSERT_NO_FATAL_FAILURE(restart());
    std::string text;
    uint32_t size = 0;
    ASSERT_EQ(readFile(h, u"big.txt", 0, static_cast<int32_t>(kSize), &text, &size),
              static_cast<int32_t>(kSize));
    EXPECT_EQ(size, kSize);
    EXPECT_EQ(text, std::string(kSize, text[0]));  // one write's bytes, all of them
    // A write cut short leaves no file a client can see.
    std::vector<Entry> e;
    ASSERT_EQ(listDir(h, u"", e), 0);
    EXPECT_EQ(e, (std::vector<Entry>{{u"big.txt", static_cast<uint32_t>(kSize)}}));
}

TEST_F(Files, TheTablesBehindARecordComeFromTheCatalog) {
    ASSERT_EQ(command(h, 44, 137, tableDefinition("News", {{"title", 1030}, {"day", 1025}})), 0);
    ASSERT_EQ(command(h, 44, 137, tableDefinition("dict", {{"word", 1031}})), 0);
    RecordTextBuf news(u"News", u"title\tday\n四川发生地震\t2024-05-12\nMarkets\t2024-06-01\n");
    ASSERT_EQ(TOV_AddRecord(h, news.get()), 2);
    RecordTextBuf dict(u"dict", u"word\n地震\n");
    ASSERT_EQ(TOV_AddRecord(h, dict.get()), 1);
    auto tables = [&](const std::u16string& sql, TOV_HCONN c, std::vector<std::u16string>* names,
                      int32_t room = 4, int32_t current = 0) {
        RecordSetHandle rs{};
        const int32_t q = TOV_ExecSql(h, &rs, sql.c_str(), 0, 30, 1);
        EXPECT_GE(q, 0) << utf8(sql);
        rs.iCurRec = current;
        std::vector<TOV_WCHAR> out(256 * static_cast<size_t>(room), 0);
        int32_t n = room;
        const int32_t r = TOV_GetTableNameByRecord(c, out.data(), &n, &rs);
        if (names) {
            names->clear();
            for (int32_t i = 0; r == 0 && i < n; ++i) names->emplace_back(out.data() + 256 * i);
        }
        return r;
    };
    std::vector<std::u16string> names;
    ASSERT_EQ(tables(u"SELECT title FROM news", h, &names), 0);  // as the catalog spells it
    EXPECT_EQ(names, std::vector<std::u16string>{u"News"});
    ASSERT_EQ(tables(u"SELECT n.title, d.word FROM news n JOIN dict d ON n.title LIKE '%' || "
                     u"d.word || '%'",
                     h, &names),
              0);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"News", u"dict"}));
    ASSERT_EQ(tables(u"SELECT title FROM \"news$fts\" WHERE \"news$fts\" MATCH '地震'", h, &names),
              0);
    EXPECT_EQ(names, std::vector<std::u16string>{u"News"});
    ASSERT_EQ(tables(u"SELECT upper(title), day FROM news", h, &names, 4, 1), 0);
    EXPECT_EQ(names, std::vector<std::u16string>{u"News"});
    EXPECT_EQ(tables(u"SELECT 1", h, nullptr), -3000);
    EXPECT_EQ(tables(u"SELECT title FROM news", h, nullptr, 4, 2), -6012);  // no such record
    EXPECT_EQ(tables(u"SELECT title FROM news", h, nullptr, 4, -1), -6012);
    // Two names where the caller has room for one: the reply does not fit.
    EXPECT_EQ(tables(u"SELECT n.title, d.word FROM news n, dict d", h, nullptr, 1), -1107);
    // Another session's set, and a handle that was never issued.
    TOV_HCONN other = 0;
    ASSERT_EQ(openConn(server->port(), other), 0);
    EXPECT_EQ(tables(u"SELECT title FROM news", other, nullptr), -1104);
    TOV_CloseConn(other);
    RecordSetHandle forged{};
    forged.iQueryNo = 77;
    TOV_WCHAR out[256];
    int32_t n = 1;
    EXPECT_EQ(TOV_GetTableNameByRecord(h, out, &n, &forged), -1104);
    EXPECT_EQ(command(h, 39, 0, zeros(8)), -1100);
}

}  // namespace
}  // namespace quirn::test
