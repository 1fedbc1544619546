// Storage and index spaces: the data directory's one database file is the storage space `main`
// (quirn.db and its write-ahead log), and every table's full-text index is an index space of
// its own (`<table>$fts`). The figures are the real ones: the files' sizes, the free space of
// their file system (statvfs) and the pages of each table and index (SQLite's dbstat table).
#include <strings.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "commands/cluster.h"
#include "commands/command_checks.h"
#include "commands/handlers.h"
#include "proto/commands.h"
#include "proto/layouts.h"
#include "proto/results.h"

namespace quirnd {

using namespace quirn;

namespace {

namespace cmd = quirn::proto::cmd;

constexpr const char* kSpace = "main";
using SpaceInfo = proto::StorageSpaceWire;

uint64_t fileBytes(const std::string& path) {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

// The UTF-16 units of a UTF-8 text (a character beyond the first plane takes two).
int32_t utf16Units(const std::string& utf8) {
    int32_t units = 0;
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The pages and bytes of the b-trees whose table is one of those the condition names.
struct Pages {
    int64_t bytes = 0;
    int64_t trees = 0;
};
Pages pagesOf(Database& d, const std::string& condition, const std::string& name) {
    Pages p;
    Stmt q = d.prepare(
        "SELECT coalesce(sum(pgsize), 0), count(*) FROM dbstat WHERE aggregate = TRUE AND name "
        "IN (SELECT name FROM sqlite_schema WHERE " +
        condition + ")");
    if (!q) return p;
    q.bind(1, name);
    if (q.row()) {
        p.bytes = q.i64(0);
        p.trees = q.i64(1);
    }
    return p;
}

int64_t pragmaValue(Database& d, const char* pragma) {
    Stmt q = d.prepare(std::string("PRAGMA ") + pragma);
    return q && q.row() ? q.i64(0) : 0;
}

uint32_t kib(uint64_t bytes) {
    return static_cast<uint32_t>(std::min<uint64_t>((bytes + 1023) / 1024, UINT32_MAX));
}

std::string line(const std::string& key, uint64_t value) {
    return key + " " + std::to_string(value) + "\n";
}

// The reply of 99:0: two names, the short value, two bytes left zero, the value, the text's
// room in UTF-16 units with its terminator, and the text with its terminator.
Reply spaceInfo(const std::string& name1, const std::string& name2, uint16_t shortValue,
                uint32_t value, const std::string& text) {
    Writer w;
    proto::RecordWriter(w, SpaceInfo::layout)
        .text(SpaceInfo::name1, ansiFit(name1, SpaceInfo::name1.width - 1))
        .text(SpaceInfo::name2, ansiFit(name2, SpaceInfo::name2.width - 1))
        .u16(SpaceInfo::shortValue, shortValue)
        .u32(SpaceInfo::value, value)
        .i32(SpaceInfo::textUnits, utf16Units(text) + 1);
    w.raw(utf8ToAnsi(text));
    w.zeros(1);
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}

}  // namespace

namespace cluster {
Reply storageSpaces(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Database& d = service.db();
    const Reader b(req.body);
    const std::string dbPath =
        (std::filesystem::path(service.config_.dataDir) / "quirn.db").string();
    // Whether the table of that name has an index space; its name as the catalog has it.
    auto indexed = [&](const std::string& table, std::string& canonical) {
        TableDef def;
        if (!service.loadTable(table, def)) return false;
        canonical = def.name;
        Stmt q = d.prepare(
            "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ? AND sql LIKE 'CREATE "
            "VIRTUAL TABLE%'");
        q.bind(1, ftsName(def.name));
        return q.row();
    };

    if (req.main() == cmd::kGetStorageSpaceName.main) {
        uint32_t what = 0;
        std::string table;
        if (!b.u32(0, what) || !lastText(b, 4, table) || what > 1) return result(kBadArgument);
        TableDef def;
        if (!table.empty() && !service.loadTable(table, def)) {
            s.lastError = "no table " + table;
            return result(kStorageNameFailed);
        }
        if (what == 0) return joinedNames({kSpace});
        std::vector<std::string> files = {"quirn.db"};
        if (std::filesystem::exists(dbPath + "-wal")) files.push_back("quirn.db-wal");
        return joinedNames(files);
    }

    if (req.main() == cmd::kGetIndexSpaceName.main) {
        std::string table;
        if (!lastText(b, 0, table)) return result(kBadArgument);
        std::vector<std::string> names;
        if (!table.empty()) {
            std::string canonical;
            TableDef def;
            if (!service.loadTable(table, def)) {
                s.lastError = "no table " + table;
                return result(kIndexSpaceNameFailed);
            }
            if (indexed(table, canonical)) names.push_back(ftsName(canonical));
            return joinedNames(names);
        }
        Stmt q = d.prepare("SELECT name FROM quirn_tables ORDER BY name");
        std::vector<std::string> tables;
        while (q.row()) tables.push_back(q.text(0));
        q = Stmt();
        for (const auto& t : tables) {
            std::string canonical;
            if (indexed(t, canonical)) names.push_back(ftsName(canonical));
        }
        return joinedNames(names);
    }

    std::string first, second;
    size_t at = 0;
    if (!flaggedText(b, at, first) || !lastText(b, at, second)) return result(kBadArgument);
    // An index space named: the table it belongs to, if that table has one.
    auto indexTable = [&](const std::string& space, std::string& table) {
        const size_t n = kFullTextSuffix.size();
        if (space.size() <= n ||
            strcasecmp(space.c_str() + space.size() - n, kFullTextSuffix.data()) != 0)
            return false;
        return indexed(space.substr(0, space.size() - n), table);
    };

    if (req.main() == cmd::kGetIndexSpaceCol.main) {
        std::string table;
        if (!indexTable(first, table)) {
            s.lastError = "no index space " + first;
            return result(kIndexSpaceInfoFailed);
        }
        TableDef def;
        if (!service.loadTable(table, def)) return result(kIndexSpaceInfoFailed);
        Stmt q = d.prepare("SELECT name FROM pragma_table_info(?)");
        q.bind(1, ftsName(table));
        std::string text = "field\ttype\n";
        bool found = second.empty();
        while (q.row()) {
            const std::string field = q.text(0);
            if (!second.empty() && strcasecmp(field.c_str(), second.c_str()) != 0) continue;
            found = true;
            int type = 0;
            for (const auto& f : def.fields)
                if (f.name == field) type = f.type;
            text += field + "\t" + std::to_string(type) + "\n";
        }
        if (!found) {
            s.lastError = "the index space " + first + " has no field " + second;
            return result(kIndexSpaceInfoFailed);
        }
        return textReply(text);
    }

    // 99:0: the storage space, one table of it, or an index space.
    const int64_t pageSize = pragmaValue(d, "page_size");
    const int64_t pageCount = pragmaValue(d, "page_count");
    std::string table;
    if (indexTable(first, table)) {
        if (!second.empty()) return result(kBadArgument);
        const Pages p = pagesOf(d, "substr(tbl_name, 1, length(?1)) = ?1", ftsName(table) + "_");
        std::string text = "index " + ftsName(table) + "\n" +
                           line("bytes", static_cast<uint64_t>(p.bytes)) +
                           line("pages", static_cast<uint64_t>(pageSize ? p.bytes / pageSize : 0));
        return spaceInfo(ftsName(table), table, 0, kib(static_cast<uint64_t>(p.bytes)), text);
    }
    if (!first.empty() && strcasecmp(first.c_str(), kSpace) != 0) {
        s.lastError = "no storage space " + first;
        return result(kStorageInfoFailed);
    }
    const uint64_t spaceBytes = static_cast<uint64_t>(std::max<int64_t>(pageCount * pageSize, 0));
    if (!second.empty()) {
        TableDef def;
        if (!service.loadTable(second, def)) {
            s.lastError = "no table " + second;
            return result(kStorageInfoFailed);
        }
        // The record count is a query of the account's own: a table it may not read is refused.
        Stmt c;
        if (const int32_t e =
                service.prepareAsAccount(s, "SELECT count(*) FROM " + quoteIdent(def.name), c);
            e != kOk)
            return result(isRefusal(e) ? e : kStorageInfoFailed);
        const int64_t records = c.row() ? c.i64(0) : 0;
        c = Stmt();
        const Pages p = pagesOf(d, "tbl_name = ?1", def.name);
        const Pages index =
            pagesOf(d, "substr(tbl_name, 1, length(?1)) = ?1", ftsName(def.name) + "_");
        const auto bytes = static_cast<uint64_t>(p.bytes);
        const std::string text =
            "table " + def.name + "\n" + line("bytes", bytes) +
            line("pages", static_cast<uint64_t>(pageSize ? p.bytes / pageSize : 0)) +
            line("records", static_cast<uint64_t>(records)) +
            line("index bytes", static_cast<uint64_t>(index.bytes));
        const auto share = static_cast<uint16_t>(spaceBytes ? bytes * 100 / spaceBytes : 0);
        return spaceInfo(kSpace, def.name, share, kib(bytes), text);
    }
    const uint64_t file = fileBytes(dbPath), log = fileBytes(dbPath + "-wal");
    struct statvfs fs {};
    uint64_t diskFree = 0, diskSize = 0;
    if (statvfs(service.config_.dataDir.c_str(), &fs) == 0) {
        diskFree = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        diskSize = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    }
    Stmt t = d.prepare("SELECT count(*) FROM quirn_tables");
    const int64_t tables = t.row() ? t.i64(0) : 0;
    t = Stmt();
    const std::string text =
        line("file quirn.db", file) + line("log quirn.db-wal", log) +
        line("page size", static_cast<uint64_t>(pageSize)) +
        line("pages", static_cast<uint64_t>(pageCount)) +
        line("free pages", static_cast<uint64_t>(pragmaValue(d, "freelist_count"))) +
        line("tables", static_cast<uint64_t>(tables)) + line("disk free", diskFree) +
        line("disk size", diskSize);
    const auto used = static_cast<uint16_t>(
        diskSize ? (diskSize - std::min(diskFree, diskSize)) * 100 / diskSize : 0);
    return spaceInfo(kSpace, "quirn.db", used, kib(file + log), text);
}
}  // namespace cluster

}  // namespace quirnd
