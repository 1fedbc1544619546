// Table changes: a new structure for a table that keeps its records (fields added, dropped,
// renamed and retyped), packing, imports of record text from the file area, and moves.
//
// A table is changed by making it anew: the new table is made beside the old one under a
// working name, takes the records with their row ids, and replaces the old table; the AUTO
// triggers and the full-text index are made again over the records. Everything happens in one
// transaction, so a change that fails anywhere leaves the table, its stored definition and its
// index as they were.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "commands/command_checks.h"
#include "commands/file_area.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/results.h"
#include "wire/record_format.h"
#include "wire/table_record.h"

namespace quirnd {

using namespace quirn;

namespace {

using namespace table_record;

// The extra items of 78:0.
using ModifyItem = quirn::proto::ModifyItemWire;
constexpr size_t kItemSize = ModifyItem::layout.size;

int fieldNamed(const std::vector<TableDef::Field>& fields, const std::string& name) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (strcasecmp(fields[i].name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
    return -1;
}

// The stored definition of a changed table: the definition as it came, under the table's own
// name, with the size word holding its real length.
std::vector<uint8_t> storedDefinition(Reader b, size_t length, const std::string& table) {
    std::vector<uint8_t> out(b.data(), b.data() + length);
    setName(out, table);
    quirn::wire::putU32le(out.data() + kSizeWordAt, static_cast<uint32_t>(length));
    return out;
}

// The two texts of 16392:0 and 16393:0: the first without its zero and followed by two zero
// bytes, the second with its zero.
bool twoTexts(Reader b, std::string& first, std::string& second) {
    first = b.textFrom(0);
    const size_t at = first.size();
    if (!b.has(at, 2) || b.data()[at] != 0 || b.data()[at + 1] != 0) return false;
    second = b.textFrom(at + 2);
    first = ansiToUtf8(first);
    second = ansiToUtf8(second);
    return true;
}

}  // namespace

int32_t Service::rebuildTable(Session& s, const TableDef& old,
                              const std::vector<uint8_t>& structure,
                              const std::vector<TableDef::Field>& fields, const FieldSources& from,
                              int64_t& records) {
    if (isRemoteTable(old.name.c_str())) {
        s.lastError = old.name + " is a remote table: its records and structure are the far side's";
        return kAlterFailed;
    }
    std::string columns;
    std::vector<std::string> textColumns;
    if (const int32_t e = columnsFor(fields, columns, textColumns); e != kOk) {
        s.lastError = e == kBadFieldName ? "a field name is not valid or is given twice"
                                         : "a field type is not one of the known types";
        return e == kBadFieldName ? e : kAlterFailed;
    }
    bool words = false;
    if (indexForm(fields, words) != kOk) {
        s.lastError = "the fields ask for two forms of the one full-text index";
        return kAlterFailed;
    }
    auto failed = [&](const std::string& what) {
        s.lastError = what + ": " + failureText(db());
        return stopped(s, kAlterFailed);
    };
    // The views that read the database now must read it after the change as well: a view left
    // broken would also stop every later rename, which has SQLite check the views.
    std::vector<std::string> views;
    {
        Stmt q = db().prepare("SELECT name FROM sqlite_schema WHERE type = 'view'");
        while (q.row()) views.push_back(q.text(0));
    }
    auto readable = [&](const std::string& view) {
        return static_cast<bool>(db().prepare("SELECT * FROM " + quoteIdent(view) + " LIMIT 0"));
    };
    std::erase_if(views, [&](const std::string& v) { return !readable(v); });
    const std::string table = quoteIdent(old.name);
    const std::string work = quoteIdent(old.name + "$new");
    const std::string create = "CREATE TABLE " + work + " (" + columns + ")";
    if (!db().exec(create.c_str())) return failed("the new structure cannot be made");
    // The records keep their row ids: the index, AUTO fields and open record sets name them.
    std::string into = "rowid", select = "rowid";
    for (size_t i = 0; i < fields.size(); ++i) {
        into += ", " + quoteIdent(fields[i].name);
        std::string source = from[i] >= 0
                                 ? quoteIdent(old.fields[static_cast<size_t>(from[i])].name)
                                 : std::string("NULL");
        if (fields[i].type == kAuto) source.insert(0, "coalesce(").append(", rowid)");
        select += ", " + source;
    }
    const std::string copy =
        "INSERT INTO " + work + " (" + into + ") SELECT " + select + " FROM " + table;
    if (!db().exec(copy.c_str())) return failed("the records do not fit the new structure");
    records = sqlite3_changes64(db().handle());
    // The old table goes with its triggers and index. Union tables over it name it and not the
    // working name, so the rename must not rewrite (or check) the views that read it: they
    // read the new table under the old name once it is in place.
    const std::string dropIndex = "DROP TABLE IF EXISTS " + quoteIdent(ftsName(old.name));
    const std::string drop = "DROP TABLE " + table;
    if (!db().exec(dropIndex.c_str()) || !db().exec(drop.c_str()))
        return failed("the old structure cannot be taken away");
    sqlite3* h = db().handle();
    sqlite3_db_config(h, SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, 1, nullptr);
    const std::string rename = "ALTER TABLE " + work + " RENAME TO " + table;
    const bool renamed = db().exec(rename.c_str());
    sqlite3_db_config(h, SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, 0, nullptr);
    if (!renamed) return failed("the new structure cannot take the table's name");
    if (!finishTable(old.name, fields, records > 0))
        return failed("the index cannot be built over the records");
    for (const std::string& v : views) {
        if (readable(v)) continue;
        s.lastError = "view " + v + " would no longer read the table: " + db().lastError();
        return kAlterFailed;
    }
    Stmt up = db().prepare("UPDATE quirn_tables SET structure = ? WHERE id = ?");
    up.bindBlob(1, structure.data(), structure.size()).bind(2, old.id);
    if (!up.run()) return failed("the definition cannot be stored");
    return kOk;
}

namespace tables {
Reply modifyTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    std::string name;
    std::vector<TableDef::Field> fields;
    if (const int32_t e = Service::readDefinition(b, name, fields); e != kOk)
        return result(e == kCreateFailed ? kAlterFailed : e);
    size_t at = kHeadSize + kFieldSize * fields.size();
    const size_t definitionBytes = at;
    // 78:0: the items, each a field of the new definition and the old field it takes its
    // values from.
    struct Item {
        std::string field, source;
    };
    std::vector<Item> items;
    if (req.main() == 78) {
        int32_t n;
        if (!b.i32(at, n) || n < 0 || !b.has(at + 4, kItemSize * static_cast<size_t>(n)))
            return result(kBadArgument);
        at += 4;
        for (int32_t i = 0; i < n; ++i, at += kItemSize) {
            Item it;
            quirn::proto::readText(b, at, ModifyItem::field, it.field);
            quirn::proto::readText(b, at, ModifyItem::source, it.source);
            items.push_back({ansiToUtf8(it.field), ansiToUtf8(it.source)});
        }
    }
    int32_t listCount;
    if (!b.i32(at, listCount) || listCount < 0 ||
        b.size() - at - 4 != 4 * static_cast<uint64_t>(listCount))
        return result(kBadArgument);
    TableDef def;
    if (!service.loadTable(name, def)) return result(kNoTable);
    if (const int32_t u = service.unionGuard(s, def, false); u != Service::kNotUnion)
        return result(u);

    // Where each new field takes its values from: without a list, the old field of the same
    // name; with one, the old field at the position it gives (-1: none).
    Service::FieldSources from(fields.size(), -1);
    if (listCount == 0) {
        for (size_t i = 0; i < fields.size(); ++i) from[i] = fieldNamed(def.fields, fields[i].name);
    } else if (static_cast<size_t>(listCount) != fields.size()) {
        s.lastError = "the list gives " + std::to_string(listCount) + " sources for " +
                      std::to_string(fields.size()) + " fields";
        return result(kBadArgument);
    } else {
        for (size_t i = 0; i < fields.size(); ++i) {
            int32_t v = -2;
            b.i32(at + 4 + 4 * i, v);
            if (v < -1 || v >= static_cast<int32_t>(def.fields.size())) {
                s.lastError = "field " + fields[i].name + ": no field " + std::to_string(v) +
                              " in the table's structure";
                return result(kBadArgument);
            }
            from[i] = v;
        }
    }
    for (const Item& it : items) {
        const int to = fieldNamed(fields, it.field);
        const int source = it.source.empty() ? -1 : fieldNamed(def.fields, it.source);
        if (to < 0 || (!it.source.empty() && source < 0)) {
            s.lastError = to < 0 ? "no field " + it.field + " in the new structure"
                                 : "no field " + it.source + " in table " + def.name;
            return result(kBadFieldName);
        }
        from[static_cast<size_t>(to)] = source;
    }

    // The change makes the table anew, which no statement of the account's could do, so its
    // grants are held to it here: the values it moves are read by a query of the account's
    // own (every old field a new field takes values from must be readable, so that none moves
    // into a field the account may read), and changing the table's records needs the update
    // right. A remote table is refused below before anything is read.
    if (!service.isRemoteTable(def.name.c_str())) {
        std::string reads = "rowid";
        for (const int source : from)
            if (source >= 0)
                reads += ", " + quoteIdent(def.fields[static_cast<size_t>(source)].name);
        Stmt check;
        if (const int32_t e = service.prepareAsAccount(
                s, "SELECT " + reads + " FROM " + quoteIdent(def.name), check);
            e != kOk)
            return result(isRefusal(e) ? e : kAlterFailed);
        if (const int32_t e = firstMissingRight(s.rights->on(def.name), kRightUpdate); e != kOk) {
            s.lastError = "not allowed: changing the structure of " + def.name +
                          " changes its records, which needs the update right";
            return result(e);
        }
    }
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kAlterFailed));
    Service::SchemaTouch touched{&service};
    int64_t records = 0;
    const std::vector<uint8_t> structure = storedDefinition(b, definitionBytes, def.name);
    if (const int32_t e = service.rebuildTable(s, def, structure, fields, from, records); e != kOk)
        return result(e);
    if (!tx.commit()) return result(service.stopped(s, kAlterFailed));
    return wordReply(static_cast<int32_t>(std::min<int64_t>(records, INT32_MAX)));
}

Reply packTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    TableDef def;
    if (!service.loadTable(ansiToUtf8(Reader(req.body).textFrom(0)), def)) return result(kNoTable);
    // A union table holds nothing of its own: packing it packs its members.
    std::vector<TableDef> tables;
    const std::vector<std::string> members = service.unionMembers(def.name);
    for (const std::string& m : members) {
        TableDef member;
        if (service.loadTable(m, member)) tables.push_back(std::move(member));
    }
    if (members.empty()) tables.push_back(std::move(def));
    // The answer is the records' count, which a query of the account's own must be allowed to
    // read: the read right on each table packed.
    for (const TableDef& t : tables) {
        if (service.isRemoteTable(t.name.c_str())) continue;  // refused below, nothing read
        Stmt check;
        if (const int32_t e =
                service.prepareAsAccount(s, "SELECT count(*) FROM " + quoteIdent(t.name), check);
            e != kOk)
            return result(isRefusal(e) ? e : kAlterFailed);
    }
    // The table is written anew, densely, with its index: its freed pages go back to the
    // database for later writes. (A VACUUM would give row ids anew, which the index, AUTO
    // fields and open record sets hold.) Readers go on reading what was there until the
    // commit.
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kAlterFailed));
    Service::SchemaTouch touched{&service};
    int64_t total = 0;
    for (const TableDef& t : tables) {
        Service::FieldSources same(t.fields.size());
        for (size_t i = 0; i < same.size(); ++i) same[i] = static_cast<int>(i);
        int64_t records = 0;
        if (const int32_t e = service.rebuildTable(s, t, t.structure, t.fields, same, records);
            e != kOk)
            return result(e);
        total += records;
    }
    if (!tx.commit()) return result(service.stopped(s, kAlterFailed));
    return wordReply(static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX)));
}

Reply importTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    std::string table, file;
    const bool named = req.main() == 16392;
    if (named) {
        if (!twoTexts(Reader(req.body), table, file)) return result(kBadArgument);
    } else {
        table = ansiToUtf8(Reader(req.body).textFrom(0));
        file = table + ".rec";
    }
    TableDef def;
    if (!service.loadTable(table, def)) return result(kNoTable);
    // The file is found in the file area as its own commands find theirs (no link followed on
    // the way), opened without waiting on a pipe, and must be a plain file.
    if (file.empty()) {
        s.lastError = "no file name";
        return result(kBadArgument);
    }
    FileArea::Place place;
    const int32_t missing = named ? kNoSuchFile : kNothingToImport;
    if (const int32_t found =
            service.fileArea_->locate(utf8ToAnsi(file), place, missing, s.lastError);
        found != kOk)
        return result(found);
    const int fd = place.exists ? ::openat(place.dir.get(), place.name.c_str(),
                                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                                : -1;
    if (fd < 0) {
        s.lastError = "no file " + file + " in the file area";
        return result(!place.exists || errno == ENOENT ? missing : kReadFailed);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        s.lastError = "the file " + file + " is not a plain file";
        return result(kReadFailed);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > service.config_.limits.maxResultBytes) {
        s.lastError = "the file " + file + " is larger than one import may be (" +
                      std::to_string(service.config_.limits.maxResultBytes) + " bytes)";
        return result(kTooMuchData);
    }
    Reservation held(service.budget_, size);
    if (!held.ok()) {
        s.lastError = "the server holds as much as it may for its clients (--max-memory)";
        return result(kServerBusy);
    }
    std::string text(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    // Record text in UTF-8 (a byte-order mark is dropped) or in the ANSI code page.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    const int32_t n = service.insertRecords(s, def.name, text, isValidUtf8(text));
    if (n < 0) {
        s.lastError = "file " + file + ": " + s.lastError + "; nothing was imported";
        return result(n == kAddRecordFailed ? kImportFailed : n);
    }
    return result(n);
}

Reply moveTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    std::string table, database;
    if (!twoTexts(Reader(req.body), table, database)) return result(kBadArgument);
    TableDef def;
    if (!service.loadTable(table, def)) return result(kNoTable);
    // The server keeps one database; a table is where it is asked to be.
    if (database.empty() || strcasecmp(database.c_str(), "main") == 0) return result(kOk);
    s.lastError = "no database " + database + ": the server keeps one database, main";
    return result(kMoveFailed);
}
}  // namespace tables

}  // namespace quirnd
