// Indexing, checking, backing up and restoring. The full-text index of a table is its FTS5
// table "<name>$fts": rebuilt, optimised and checked by FTS5's own commands. A backup is a copy
// of the whole database made with SQLite's online backup API from one read snapshot, so that
// writers go on while it is taken; a table is restored out of any backup under a name that is
// not taken, so a restore never overwrites a table that someone may be using.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/server_log.h"
#include "commands/command_checks.h"
#include "commands/control.h"
#include "commands/file_area.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/commands.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "wire/record_format.h"
#include "wire/table_record.h"

namespace quirnd {

using namespace quirn;
namespace fs = std::filesystem;

namespace {

namespace cmd = quirn::proto::cmd;

// Wire layouts of the requests.
using TableBackup = proto::TableBackupRequestWire;
using Backup = proto::BackupRequestWire;
using FileTable = proto::FileTableRequestWire;
constexpr int kBackupStepPages = 256;  // pages copied between two looks at the request's bounds

enum IndexWork { kRebuild = 0, kOptimize = 1, kQuickCheck = 2, kFullCheck = 3 };

// A failure carries no word.
Reply answer(int32_t rc, int32_t value) {
    return rc >= 0 ? wordReply(value, rc) : result(rc);
}

bool hasTable(Database& d, const std::string& name) {
    Stmt q = d.cached("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?");
    q.bind(1, name);
    return q.row();
}

// An SQLite file opened by the server for a backup or a restore, closed when this goes.
struct File {
    sqlite3* db = nullptr;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (db != nullptr) sqlite3_close(db);
    }
    bool open(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            return false;
        // A file in the backup folder may come from anywhere: its schema runs nothing.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        return true;
    }
    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == 0; }
};

std::string utcText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The grants a backup holds for one of its tables (table rights and field grants), given to
// the table restored from it under its name here, in the caller's transaction. Grants of
// accounts and groups that are gone since are left out (they went with them). A backup whose
// grants cannot be read fails the restore: its table must not come back readable by all.
bool restoreGrants(sqlite3* backup, const std::string& from, const std::string& to, Database& d) {
    struct Kind {
        const char *read, *write;
    };
    static constexpr Kind kKinds[] = {
        {"SELECT kind, who, mask FROM quirn_rights WHERE object = ?1",
         "INSERT OR REPLACE INTO quirn_rights(kind, who, object, mask) SELECT ?1, ?2, ?3, ?4 "
         "WHERE EXISTS (SELECT 1 FROM quirn_users WHERE ?1 = 0 AND name = ?2) OR EXISTS "
         "(SELECT 1 FROM quirn_groups WHERE ?1 = 1 AND name = ?2)"},
        {"SELECT kind, who, fields FROM quirn_field_rights WHERE tbl = ?1",
         "INSERT OR REPLACE INTO quirn_field_rights(kind, who, tbl, fields) SELECT ?1, ?2, ?3, "
         "?4 WHERE EXISTS (SELECT 1 FROM quirn_users WHERE ?1 = 0 AND name = ?2) OR EXISTS "
         "(SELECT 1 FROM quirn_groups WHERE ?1 = 1 AND name = ?2)"},
    };
    for (const Kind& k : kKinds) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(backup, k.read, -1, &q, nullptr);
        Stmt rows(q);
        Stmt put = d.prepare(k.write);
        if (!rows || !put) return false;
        rows.bind(1, from);
        int step;
        while ((step = rows.step()) == SQLITE_ROW) {
            put.reset();
            sqlite3_bind_value(put.get(), 1, sqlite3_column_value(rows.get(), 0));
            sqlite3_bind_value(put.get(), 2, sqlite3_column_value(rows.get(), 1));
            put.bind(3, to);
            sqlite3_bind_value(put.get(), 4, sqlite3_column_value(rows.get(), 2));
            if (!put.run()) return false;
        }
        if (step != SQLITE_DONE) return false;
    }
    return true;
}

}  // namespace

bool isBackupName(std::string_view name) {
    if (name.empty() || name.size() > 127 || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

int32_t Service::placeIn(const std::string& folder, const std::string& name, std::string& path) {
    if (!isBackupName(name)) return kBadArgument;
    const fs::path p = fs::path(folder) / name;
    // Only plain files are read or written: a link or a folder of that name is refused.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return kBadArgument;
    path = p.string();
    return kOk;
}

int32_t Service::indexWork(Session& s, const std::string& table, int what, int32_t& answer) {
    TableDef def;
    if (!loadTable(table, def)) return kNoTable;
    const std::string fts = ftsName(def.name);
    const std::string q = quoteIdent(fts);
    if (what == kRebuild || what == kOptimize) {
        if (hasTable(db(), fts)) {
            const std::string sql = "INSERT INTO " + q + "(" + q + ") VALUES('" +
                                    (what == kRebuild ? "rebuild" : "optimize") + "')";
            Database::Transaction tx(db());
            if (!tx.ok() || !db().exec(sql.c_str()) || !tx.commit()) {
                s.lastError =
                    "the index of " + def.name + " could not be made: " + db().lastError();
                return stopped(s, kReindexFailed);
            }
        }
        return kOk;
    }
    // A check: FTS5's own, of the index's structure. It runs as a write (FTS5 takes the write
    // lock for it) that is never committed, so it also runs while the server is paused.
    if (hasTable(db(), fts)) {
        const std::string sql = "INSERT INTO " + q + "(" + q + ") VALUES('integrity-check')";
        Database::Transaction check(db());
        if (!check.ok()) return stopped(s, kReindexFailed);
        if (!db().exec(sql.c_str())) {
            ++answer;
            s.lastError += "the index of " + def.name + ": " + db().lastError() + "\n";
        }
    }
    return kOk;
}

namespace maintenance {
Reply indexTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    std::string table;
    if (req.main() == cmd::kIndexTableByCol.main) {
        // A list of field positions that carries its own length, then the table name.
        int32_t n;
        if (!b.i32(0, n) || n < 1 || !b.has(0, static_cast<size_t>(n) * 4))
            return result(kBadArgument);
        table = ansiToUtf8(b.textFrom(static_cast<size_t>(n) * 4));
        TableDef def;
        if (!service.loadTable(table, def)) return result(kNoTable);
        for (int32_t i = 1; i < n; ++i) {
            int32_t field = -1;
            b.i32(static_cast<size_t>(i) * 4, field);
            if (field < 0 || static_cast<size_t>(field) >= def.fields.size()) {
                s.lastError = "no field " + std::to_string(field) + " in " + def.name;
                return result(kBadArgument);
            }
        }
    } else {
        table = ansiToUtf8(b.textFrom(0));
    }
    // The answer is the table's record count: a query of the account's own, which needs the
    // read right on the table (and is refused before any work is done).
    TableDef def;
    if (!service.loadTable(table, def)) return result(kNoTable);
    Stmt count;
    if (const int32_t e =
            service.prepareAsAccount(s, "SELECT count(*) FROM " + quoteIdent(def.name), count);
        e != kOk)
        return result(isRefusal(e) ? e : kReindexFailed);
    int32_t unused = 0;
    const int what = req.main() == cmd::kOptimizeTable.main ? kOptimize : kRebuild;
    if (const int32_t rc = service.indexWork(s, def.name, what, unused); rc < 0) return result(rc);
    const int32_t n =
        count.row() ? static_cast<int32_t>(std::min<int64_t>(count.i64(0), INT32_MAX)) : 0;
    return answer(kOk, n);
}

Reply reindexTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t handle, what;
    if (!b.i32(0, handle) || !b.i32(4, what) || what < kRebuild || what > kFullCheck)
        return result(kBadArgument);
    std::vector<std::string> tables;
    {
        Stmt q = service.db().prepare(handle == 0 ? "SELECT name FROM quirn_tables ORDER BY name"
                                                  : "SELECT name FROM quirn_tables WHERE id = ?");
        if (handle != 0) q.bind(1, handle);
        while (q.row()) tables.push_back(q.text(0));
    }
    if (handle != 0 && tables.empty()) return result(kNoTable);
    int32_t done = 0, problems = 0;
    if (what >= kQuickCheck) s.lastError.clear();
    for (const auto& t : tables) {
        int32_t n = 0;
        const int32_t rc = service.indexWork(s, t, what, what >= kQuickCheck ? problems : n);
        if (rc < 0) return result(rc);
        ++done;
    }
    if (what < kQuickCheck) return answer(kOk, done);
    // And the database itself: its pages, records and indexes.
    Stmt check = service.db().prepare(what == kFullCheck ? "PRAGMA integrity_check(100)"
                                                         : "PRAGMA quick_check(100)");
    int rc = SQLITE_ROW;
    while (check && (rc = check.step()) == SQLITE_ROW) {
        const std::string line = check.text(0);
        if (line == "ok") continue;
        ++problems;
        s.lastError += line + "\n";
    }
    if (!check || rc != SQLITE_DONE) {
        s.lastError += "the check did not finish: " + service.db().lastError() + "\n";
        return result(service.stopped(s, kReindexFailed));
    }
    if (problems == 0) s.lastError = "no problems found";
    return answer(kOk, problems);
}
}  // namespace maintenance

int32_t Service::onlineBackup(Session& s, const std::string& name, const std::string& countTable,
                              int32_t* counted) {
    std::string path;
    if (const int32_t rc = backupPath(name, path); rc != kOk) {
        s.lastError = "a backup name is a plain file name (letters, digits, _ - .)";
        return rc;
    }
    // The copy is made under a name no request can give, and takes the backup's name only
    // when it is whole.
    uint32_t tag = 0;
    if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) tag = 0;
    const std::string part = (fs::path(backupDir_) / ("." + fs::path(path).filename().string() +
                                                      ".part-" + std::to_string(tag)))
                                 .string();
    struct Remove {
        const std::string& p;
        ~Remove() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } cleanup{part};
    {
        File dest;
        if (!dest.open(part, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
            s.lastError = "cannot create the backup file";
            return kWriteFailed;
        }
        // Every step reads the same snapshot: the read transaction stays open between them,
        // and writers of other connections go on beside it.
        Database::Transaction snapshot(db(), false);
        Stmt start = db().prepare("SELECT count(*) FROM " +
                                  (countTable.empty() ? "sqlite_schema" : quoteIdent(countTable)));
        if (!snapshot.ok() || !start || !start.row()) return stopped(s, kReadFailed);
        if (counted != nullptr)
            *counted = static_cast<int32_t>(std::min<int64_t>(start.i64(0), INT32_MAX));
        start = Stmt();
        sqlite3_backup* b = sqlite3_backup_init(dest.db, "main", db().handle(), "main");
        if (b == nullptr) {
            s.lastError = std::string("the backup could not start: ") + sqlite3_errmsg(dest.db);
            return kWriteFailed;
        }
        int step;
        RunControl* run = db().run();
        while ((step = sqlite3_backup_step(b, kBackupStepPages)) == SQLITE_OK ||
               step == SQLITE_BUSY || step == SQLITE_LOCKED) {
            if (run != nullptr && run->expired()) break;
            if (step != SQLITE_OK) sqlite3_sleep(5);
        }
        sqlite3_backup_finish(b);
        if (step != SQLITE_DONE) {
            s.lastError = std::string("the backup did not finish: ") + sqlite3_errstr(step);
            return stopped(s, kWriteFailed);
        }
    }
    {
        // The copy carries the database's log mode; as a file of its own it keeps a plain
        // journal, so that it can be read without a log beside it.
        File copy;
        if (!copy.open(part, SQLITE_OPEN_READWRITE) || !copy.exec("PRAGMA journal_mode=DELETE"))
            return kWriteFailed;
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec) {
        s.lastError = "cannot name the backup: " + ec.message();
        return kWriteFailed;
    }
    logLine("backup " + name + " made by " + s.user);
    clusterEvent(ClusterEvent::kBackup, s.user, name);
    return kOk;
}

namespace maintenance {
Reply backupTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    // A backup holds every table, and a restore makes one from it: both are beyond the
    // grants of any one account, so they are an administrator's.
    Reader b(req.body);
    std::string table, name;
    if (b.size() < TableBackup::layout.size || !proto::readText(b, 0, TableBackup::table, table) ||
        !proto::readText(b, 0, TableBackup::name, name))
        return result(kBadArgument);
    TableDef def;
    if (!service.loadTable(ansiToUtf8(table), def)) return result(kNoTable);
    int32_t count = 0;
    const int32_t rc = service.onlineBackup(s, name, def.name, &count);
    return answer(rc, count);
}

Reply backupAll(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    std::string name;
    if (b.size() < Backup::layout.size || !proto::readText(b, 0, Backup::name, name))
        return result(kBadArgument);
    return result(service.onlineBackup(s, name));
}

Reply restoreTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    // A backup holds every table, and a restore makes one from it: both are beyond the
    // grants of any one account, so they are an administrator's.
    Reader b(req.body);
    std::string tables, name, path;
    if (b.size() < TableBackup::layout.size || !proto::readText(b, 0, TableBackup::table, tables) ||
        !proto::readText(b, 0, TableBackup::name, name))
        return result(kBadArgument);
    if (const int32_t rc = service.backupPath(name, path); rc != kOk) return result(rc);
    // "table" or "table;new name": the table of the backup, and the name it gets here.
    tables = ansiToUtf8(tables);
    const size_t semi = tables.find(';');
    const std::string from = tables.substr(0, semi);
    const std::string to = semi == std::string::npos ? from : tables.substr(semi + 1);
    if (!isValidName(from, 255)) return result(kBadTableName);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return result(kNoSuchFile);

    File backup;
    if (!backup.open(path, SQLITE_OPEN_READONLY)) return result(kReadFailed);
    sqlite3_limit(backup.db, SQLITE_LIMIT_LENGTH, service.config_.limits.sql.maxValueBytes);
    std::vector<uint8_t> structure;
    {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(backup.db, "SELECT structure FROM quirn_tables WHERE name = ?", -1, &q,
                           nullptr);
        Stmt own(q);
        if (!own) {
            s.lastError = "not a backup of this server";
            return result(kReadFailed);
        }
        own.bind(1, from);
        if (!own.row()) {
            s.lastError = "the backup holds no table " + from;
            return result(kNoTable);
        }
        structure = own.blob(0);
    }
    // Never over a table that is there: the restore makes a new one.
    {
        Stmt e = service.db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE");
        e.bind(1, to);
        if (e.row()) {
            s.lastError = "a table " + to +
                          " exists: restore under a new name (table;new name) or drop it first";
            return result(kTableExists);
        }
    }
    if (structure.size() < table_record::kNameSize) return result(kReadFailed);
    table_record::setName(structure, to);
    if (const int32_t rc = service.createTableFrom(Reader(structure)); rc != kOk) return result(rc);

    TableDef def;
    service.loadTable(to, def);
    std::string columns, marks;
    for (const auto& f : def.fields) {
        columns += ", " + quoteIdent(f.name);
        marks += ", ?";
    }
    int32_t copied = 0;
    int32_t rc = kReadFailed;
    {
        Database::Transaction tx(service.db());
        sqlite3_stmt* q = nullptr;
        const std::string read = "SELECT rowid" + columns + " FROM " + quoteIdent(from);
        sqlite3_prepare_v2(backup.db, read.c_str(), -1, &q, nullptr);
        Stmt rows(q);
        Stmt ins = service.db().prepare("INSERT INTO " + quoteIdent(def.name) + "(rowid" + columns +
                                        ") VALUES(?" + marks + ")");
        const int n = static_cast<int>(def.fields.size()) + 1;
        int step = SQLITE_ERROR;
        if (tx.ok() && rows && ins) {
            rc = kOk;
            while ((step = rows.step()) == SQLITE_ROW) {
                for (int i = 0; i < n; ++i)
                    sqlite3_bind_value(ins.get(), i + 1, sqlite3_column_value(rows.get(), i));
                if (!ins.run()) {
                    s.lastError = "a record of the backup was refused: " + service.db().lastError();
                    rc = kAddRecordFailed;
                    break;
                }
                ins.reset();
                ++copied;
            }
            if (rc == kOk && step != SQLITE_DONE) {
                s.lastError =
                    std::string("the backup could not be read: ") + sqlite3_errmsg(backup.db);
                rc = kReadFailed;
            }
        }
        ins = Stmt();
        rows = Stmt();
        if (rc == kOk && !restoreGrants(backup.db, from, def.name, service.db())) {
            s.lastError = "the grants of " + from +
                          " could not be read from the backup: " + sqlite3_errmsg(backup.db);
            rc = kReadFailed;
        }
        if (rc == kOk && !tx.commit()) rc = service.stopped(s, kReadFailed);
    }
    if (rc == kOk) service.rightsChanged();
    if (rc != kOk) {
        // The new table goes again: a restore is whole or nothing.
        RequestMessage drop;
        const std::string ansi = ansiFit(to, table_record::kNameSize - 1);
        drop.body.assign(ansi.begin(), ansi.end());
        Request dropping{service, s, drop};
        catalog::dropTable(dropping);
        return result(rc);
    }
    logLine("table " + def.name + " restored from backup " + name + " by " + s.user);
    return answer(kOk, copied);
}

Reply restoreAll(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    std::string name, path;
    if (b.size() < Backup::layout.size || !proto::readText(b, 0, Backup::name, name))
        return result(kBadArgument);
    if (const int32_t rc = service.backupPath(name, path); rc != kOk) return result(rc);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return result(kNoSuchFile);
    if (service.paused()) return result(kServerPaused);
    // Everything is replaced, so nobody else may be using anything.
    if (const int others = service.sessionCount() - 1; others > 0) {
        s.lastError = "other sessions are logged in (" + std::to_string(others) +
                      "); a whole restore needs the server to itself";
        return result(kServerBusy);
    }
    File backup;
    if (!backup.open(path, SQLITE_OPEN_READONLY)) return result(kReadFailed);
    {
        // Only a sound backup of this server replaces the database.
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(backup.db,
                           "SELECT (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                           "name IN ('quirn_users', 'quirn_tables')), "
                           "(SELECT quick_check FROM pragma_quick_check(1))",
                           -1, &q, nullptr);
        Stmt check(q);
        if (!check || !check.row() || check.i64(0) != 2 || check.text(1) != "ok") {
            s.lastError = "not a sound backup of this server";
            return result(kReadFailed);
        }
    }
    if (!service.writerTurn().take(service.db().run()))
        return result(service.stopped(s, kServerBusy));
    sqlite3_backup* copy = sqlite3_backup_init(service.db().handle(), "main", backup.db, "main");
    int step = SQLITE_ERROR;
    if (copy != nullptr) {
        RunControl* run = service.db().run();
        while ((step = sqlite3_backup_step(copy, kBackupStepPages)) == SQLITE_OK ||
               step == SQLITE_BUSY || step == SQLITE_LOCKED) {
            if (run != nullptr && run->expired()) break;
            if (step != SQLITE_OK) sqlite3_sleep(5);
        }
        sqlite3_backup_finish(copy);
    }
    service.writerTurn().give();
    // The grants are the backup's now, with everything else.
    service.schemaChanged();
    service.rightsChanged();
    if (step != SQLITE_DONE) {
        s.lastError = "the restore did not finish: " + service.db().lastError();
        return result(service.stopped(s, kReadFailed));
    }
    logLine("database restored from backup " + name + " by " + s.user);
    return result(kOk);
}

Reply backupList(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t most;
    if (!b.i32(0, most)) return result(kBadArgument);
    const std::string prefix = b.textFrom(4);
    struct Entry {
        std::time_t when;
        std::string name;
    };
    std::vector<Entry> found;
    std::error_code ec;
    for (fs::directory_iterator it(service.backupDir_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (!isBackupName(n) || n.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({st.st_mtime, n});
    }
    std::sort(found.begin(), found.end(), [](const Entry& x, const Entry& y) {
        return x.when != y.when ? x.when > y.when : x.name < y.name;
    });
    if (most > 0 && found.size() > static_cast<size_t>(most))
        found.resize(static_cast<size_t>(most));
    std::string list;
    for (const auto& e : found) {
        if (!list.empty()) list += ';';
        list += utcText(e.when) + " " + e.name;
    }
    return textReply(list);
}

Reply dataFile(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    std::string table, name, path;
    if (b.size() < FileTable::layout.size || !proto::readText(b, 0, FileTable::table, table) ||
        !proto::readText(b, 0, FileTable::name, name))
        return result(kBadArgument);
    const std::string folder = (fs::path(service.config_.dataDir) / kFileArea).string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (const int32_t rc = Service::placeIn(folder, name, path); rc != kOk) {
        s.lastError = "a data file is named by a plain file name (letters, digits, _ - .)";
        return result(rc);
    }
    TableDef def;
    if (!service.loadTable(ansiToUtf8(table), def)) return result(kNoTable);
    const uint64_t most = service.config_.limits.maxReplyBytes;

    if (b.size() == FileTable::layout.size) {
        // Appending the file's records (record text in UTF-8) to the table.
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) return result(kNoSuchFile);
        const uintmax_t size = fs::file_size(path, ec);
        if (ec) return result(kReadFailed);
        if (size > most) {
            s.lastError = "the data file is larger than the server reads at once";
            return result(kTooMuchData);
        }
        Reservation held(service.budget_, size);
        if (!held.ok()) return result(kServerBusy);
        std::string text(size, '\0');
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return result(kReadFailed);
        const size_t got = std::fread(text.data(), 1, text.size(), f);
        std::fclose(f);
        if (got != text.size()) return result(kReadFailed);
        if (!isValidUtf8(text)) {
            s.lastError = "a data file is record text in UTF-8";
            return result(kRecordFormat);
        }
        const int32_t n = service.insertRecords(s, def.name, text, true);
        return answer(n < 0 ? n : kOk, n);
    }

    // Writing the table out: the fields listed by position (none: all of them).
    int32_t count;
    if (!b.i32(FileTable::layout.size, count) || count < 0 ||
        !b.has(FileTable::layout.size + 4, static_cast<size_t>(count) * 4))
        return result(kBadArgument);
    std::vector<size_t> pick;
    for (int32_t i = 0; i < count; ++i) {
        int32_t field = -1;
        b.i32(FileTable::layout.size + 4 + static_cast<size_t>(i) * 4, field);
        if (field < 0 || static_cast<size_t>(field) >= def.fields.size()) {
            s.lastError = "no field " + std::to_string(field) + " in " + def.name;
            return result(kBadArgument);
        }
        pick.push_back(static_cast<size_t>(field));
    }
    if (pick.empty())
        for (size_t i = 0; i < def.fields.size(); ++i) pick.push_back(i);
    std::string columns, text;
    for (size_t k = 0; k < pick.size(); ++k) {
        columns += (k ? ", " : "") + quoteIdent(def.fields[pick[k]].name);
        text += (k ? "\t" : "") + def.fields[pick[k]].name;
    }
    text += '\n';
    int32_t rows = 0;
    {
        Database::Transaction snapshot(service.db(), false);
        Stmt q;
        {
            // What the account may not read does not go into a file either.
            PrincipalScope guard(service.db(), s.role, s.rights);
            q = service.db().prepare("SELECT " + columns + " FROM " + quoteIdent(def.name));
            if (!q) {
                s.lastError = "not allowed: " + service.db().lastError();
                return result(guard.p.denied != 0 ? guard.p.denied : kReadFailed);
            }
        }
        std::vector<Value> values(pick.size());
        std::vector<size_t> all(pick.size());
        for (size_t k = 0; k < all.size(); ++k) all[k] = k;
        int step = SQLITE_ERROR;
        while (q && (step = q.step()) == SQLITE_ROW) {
            for (size_t k = 0; k < pick.size(); ++k)
                values[k] = columnValue(q.get(), static_cast<int>(k));
            appendLine(text, values, all);
            if (text.size() > most) {
                s.lastError = "the table's records are more than the server writes at once";
                return result(kTooMuchData);
            }
            ++rows;
        }
        if (!q || step != SQLITE_DONE) return result(service.stopped(s, kReadFailed));
    }
    // The file lands in the file area, and counts in its bound as every file there does.
    const auto counting = service.fileArea_->changing();
    if (!service.fileArea_->mayGrow(text.size())) {
        s.lastError = service.fileArea_->overQuota(text.size());
        return result(kWriteFailed);
    }
    // A new file only: what is there is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        s.lastError = errno == EEXIST ? "a file of that name exists" : "cannot create the file";
        return result(kWriteFailed);
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool whole = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!whole) {
        fs::remove(path, ec);
        return result(kWriteFailed);
    }
    service.fileArea_->grew(static_cast<int64_t>(text.size()));
    return answer(kOk, rows);
}
}  // namespace maintenance

}  // namespace quirnd
