// The server's own log read back by clients (its daily files, their lines), and the tables
// behind the records of a record set.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/ansi_text.h"
#include "base/server_log.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

namespace {

// The UTF-16 units of a UTF-8 text (a character beyond the basic plane takes two).
size_t utf16Units(std::string_view s) {
    size_t n = 0;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
    }
    return n;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

namespace files {
Reply serverLogs(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string folder = service.config_.dataDir + "/logs";
    if (req.sub() == 140) {
        // The daily files, oldest first, as a name list.
        std::vector<std::string> names;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (isLogFileName(e->d_name)) names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::string list;
        for (const auto& n : names) list += (list.empty() ? "" : ";") + n;
        return textReply(list);
    }
    // 16:6: the first line wanted (from 0), the caller's room in UTF-16 units, the day.
    using Lines = proto::LogLinesRequestWire;
    Reader b(req.body);
    uint32_t first = 0, day = 0;
    int32_t room = 0;
    if (!proto::readU32(b, 0, Lines::first, first) || !proto::readI32(b, 0, Lines::room, room) ||
        !proto::readU32(b, 0, Lines::day, day) || room < 1)
        return result(kBadArgument);
    if (day == 0) day = static_cast<uint32_t>(logToday());
    if (day < 19700101 || day > 99991231) {
        s.lastError = "the day is a number YYYYMMDD, or 0 for today";
        return result(kBadArgument);
    }
    const std::string path = folder + "/" + logFileName(static_cast<int>(day));
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::unique_ptr<FILE, FileCloser> f(fd >= 0 ? ::fdopen(fd, "r") : nullptr);
    if (!f) {
        if (fd >= 0) ::close(fd);
        s.lastError = "no log of the day " + std::to_string(day);
        return result(kNoSuchFile);
    }
    // Whole lines from the first that fit the room with the terminator, both as the reply's
    // bytes and as the caller's UTF-16 units; a line still being written (no line end yet) is
    // not counted.
    const auto most = static_cast<size_t>(room) - 1;
    std::string text;
    size_t units = 0;
    uint32_t lines = 0;
    bool full = false, firstMissed = false;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&buf, &cap, f.get())) > 0) {
        if (buf[n - 1] != '\n') break;
        if (lines++ < first || full) continue;
        const std::string line = utf8ToAnsi(std::string_view(buf, static_cast<size_t>(n)));
        const size_t u = utf16Units(std::string_view(buf, static_cast<size_t>(n)));
        if (text.size() + line.size() > most || units + u > most) {
            full = true;
            firstMissed = text.empty();
            continue;
        }
        text += line;
        units += u;
    }
    std::free(buf);
    if (firstMissed) {
        s.lastError = "the line does not fit the room given";
        return result(kBufferTooSmall);
    }
    Reply r;
    Writer w;
    w.u32(lines);
    w.i32(text.empty() ? 0 : static_cast<int32_t>(units + 1));
    w.raw(text);
    w.raw("\0", 1);
    r.data = std::move(w.bytes());
    return r;
}

Reply tablesOfRecord(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t current = 0;
    if (!b.has(0, 24) || !b.i32(12, current)) return result(kBadArgument);
    RecordSet* set = service.findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    if (current < 0 || static_cast<size_t>(current) >= set->count())
        return result(kBadRecordPosition);
    // The tables the fields come from, in the order of the fields: for a set of rows of one
    // table that table; otherwise what SQLite says of each result column when the statement
    // is prepared again (a full-text index stands for its table).
    std::vector<std::string> from;
    if (set->writable) {
        from.push_back(set->table);
    } else {
        Stmt st;
        const int32_t rc = service.prepareAsAccount(s, set->sql, st);
        // A set the server made of its own tables (the catalog's record sets) has none of
        // the client's behind it.
        if (rc != kOk) return result(kNoTable);
        for (int c = 0; c < sqlite3_column_count(st.get()); ++c) {
            const char* t = sqlite3_column_table_name(st.get(), c);
            if (t == nullptr) continue;
            std::string name = t;
            if (name.size() > kFullTextSuffix.size() && name.ends_with(kFullTextSuffix))
                name.resize(name.size() - kFullTextSuffix.size());
            from.push_back(std::move(name));
        }
    }
    // Each once, as the catalog spells it; what is not a table of the catalog is left out.
    std::vector<std::string> names;
    for (const auto& t : from) {
        Stmt q = service.db().cached("SELECT name FROM quirn_tables WHERE name = ?");
        q.bind(1, t);
        if (!q.row()) continue;
        const std::string name = q.text(0);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (names.empty()) {
        s.lastError = "the records of the set come from no table";
        return result(kNoTable);
    }
    Writer w;
    w.u32(0);
    w.i32(static_cast<int32_t>(names.size()));
    for (const auto& n : names) w.fixedText(ansiFit(n, 255), 256);
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}
}  // namespace files

}  // namespace quirnd
