// Server information and control: the settings record, the logged-in users, pause and resume,
// dictionary reload, the engine and replication settings, and the pass-through commands of
// the connection family (16:8, 104:0, 34952:0).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/server_log.h"
#include "commands/control.h"
#include "commands/handlers.h"
#include "core/observe.h"
#include "core/service.h"
#include "proto/commands.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "quirn/version.h"
#include "sql/rights.h"

namespace quirnd {

using namespace quirn;

namespace {

// Packs the version into one decimal number, two digits each for minor and patch: 2.3.4 gives 2 *
// 10000 + 3 * 100 + 4 = 20304. Numbers keep the order of versions only while minor and patch stay
// below 100.
constexpr int32_t kVersionNumber =
    QUIRN_VERSION_MAJOR * 10000 + QUIRN_VERSION_MINOR * 100 + QUIRN_VERSION_PATCH;
using Info = proto::SystemInfoWire;
using InfoEx = proto::SystemInfoExWire;
using Online = proto::OnlineUserWire;
// engineConfig holds both directions to this size: a read fills the stored value up to it with
// zero bytes, a write of another length is refused.
constexpr size_t kEngineConfigBytes = 128;
// The code word that opens a client command (16:8), agreed with the library.
constexpr uint16_t kClientCommandCodeWord = 0x5143;

// Takes an unsigned value, so a caller with a signed difference must floor it at 0 first: -1
// turned into uint64_t would come out as INT32_MAX. A count of 3000000000 answers 2147483647.
int32_t clampI32(uint64_t v) {
    return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX));
}

// A folder of the server as an absolute path, for administrators; empty for anyone else.
std::string folderFor(bool admin, const std::string& path, size_t room) {
    // Empty text instead of a refusal: the record keeps its layout and the other members still
    // reach an ordinary account.
    if (!admin) return {};
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    // room is the full width of the record's text member, of which one byte is kept back. If the
    // path cannot be made absolute, it is sent as configured.
    return ansiFit(ec ? path : p.string(), room - 1);
}

// A steady clock does not jump when the system time is set, so differences of its readings serve
// for uptime and idle time. A single reading is no date and must not be mixed with unixNow().
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Prepares what the control and backup commands rely on: the backup folder, cleared of unfinished
// parts, and the table that setting() and storeSetting() use. It returns false, with error filled,
// when the folder or the table cannot be made.
bool Service::openControl(std::string& error) {
    backupDir_ = (std::filesystem::path(config_.dataDir) / kBackupFolder).string();
    std::error_code ec;
    std::filesystem::create_directories(backupDir_, ec);
    // A folder that exists already is no error for create_directories, so a restart passes here.
    if (ec) {
        error = "cannot create the backup folder " + backupDir_ + ": " + ec.message();
        return false;
    }
    // replace drops the group's and others' bits too, so a folder made earlier with wider
    // permissions is narrowed again at each start.
    std::filesystem::permissions(backupDir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    // A backup that a stop cut short left its part behind, under a name no request can give.
    for (std::filesystem::directory_iterator it(backupDir_, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Both marks are needed: ".daily.part-3" is removed, while "daily.part-3" has no leading
        // dot, could be a finished backup's name, and stays.
        const std::string n = it->path().filename().string();
        // A separate error code: a file that cannot be examined or removed must not set ec, which
        // would end the loop before the remaining files.
        std::error_code rm;
        if (n.size() > 1 && n[0] == '.' && n.find(".part-") != std::string::npos &&
            it->is_regular_file(rm))
            std::filesystem::remove(it->path(), rm);
    }
    if (!accounts_.exec("CREATE TABLE IF NOT EXISTS quirn_control_settings("
                        "key TEXT PRIMARY KEY, value BLOB NOT NULL)")) {
        error = "cannot create the table of the server's settings: " + accounts_.lastError();
        return false;
    }
    return true;
}

// Returns the stored bytes unchanged, zero bytes included. An unknown key and an empty value both
// give an empty string, so callers check the size before they decode.
std::string Service::setting(const std::string& key) {
    Stmt q = db().cached("SELECT value FROM quirn_control_settings WHERE key = ?");
    q.bind(1, key);
    if (!q.row()) return {};
    const std::vector<uint8_t> v = q.blob(0);
    return std::string(v.begin(), v.end());
}

// Inserts the key or replaces its whole value; the primary key on key raises the conflict that
// turns the insert into an update. The bytes carry no type, so writer and reader must agree on the
// form.
bool Service::storeSetting(const std::string& key, const void* p, size_t n) {
    Stmt q = db().cached(
        "INSERT INTO quirn_control_settings(key, value) VALUES(?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    q.bind(1, key).bindBlob(2, p, n);
    return q.run();
}

namespace {

// The counts of the settings record that come from the catalog.
struct CatalogCounts {
    int32_t tables = 0;
    int32_t views = 0;
};

// A count that cannot be read stays 0, so a failed query does not cost the client the whole
// settings record.
CatalogCounts catalogCounts(Database& d) {
    CatalogCounts c;
    Stmt t = d.cached("SELECT count(*) FROM quirn_tables");
    if (t.row()) c.tables = clampI32(static_cast<uint64_t>(t.i64(0)));
    // Only one row was taken from the first statement; dropping it here ends that read before the
    // next statement is obtained.
    t = Stmt();
    Stmt v = d.cached("SELECT count(*) FROM quirn_views");
    if (v && v.row()) c.views = clampI32(static_cast<uint64_t>(v.i64(0)));
    return c;
}

}  // namespace

namespace control {
// Serves the plain and the extended command: the base record is built once, then either sent alone
// or copied whole into the larger one. A member added to the base layout therefore reaches both
// replies.
Reply systemInfo(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const CatalogCounts counts = catalogCounts(service.db());
    int32_t logDays = 0;
    const std::string stored = service.setting("logDays");
    // Only a value of exactly 4 bytes is decoded, so a key never stored, which reads as empty,
    // leaves logDays at 0.
    if (stored.size() == 4)
        logDays =
            static_cast<int32_t>(wire::getU32le(reinterpret_cast<const uint8_t*>(stored.data())));
    const ServiceFacts f = service.facts();
    const auto& l = service.config_.limits;
    // Where the server keeps its files is for administrators only.
    const bool admin = isAdmin(s.role);

    // Large figures are shifted into bigger units before they are clamped: databaseBytes >> 10
    // turns 3 GiB into 3145728, which fits an int32, as the byte count would not.
    Writer info;
    proto::RecordWriter(info, Info::layout)
        .text(Info::text1, "quirnd")
        .i32(Info::value1, kVersionNumber)
        .i32(Info::value2, l.maxSessions)
        .i32(Info::value3, f.sessions)
        .i32(Info::value4, l.connections)
        .i32(Info::value5, l.statementTimeoutMs / 1000)
        .i32(Info::value6, l.sessionIdleSeconds)
        .i32(Info::value7, l.maxRecordSets)
        .i32(Info::value8, clampI32(service.config_.maxMemory >> 20))
        .i32(Info::value9, clampI32(static_cast<uint64_t>(
                               std::max<int64_t>(0, steadyMs() - service.upSinceMs_) / 1000)))
        .i32(Info::tableCount, counts.tables)
        .i32(Info::viewCount, counts.views)
        .i32(Info::value12, clampI32(l.maxResultRows))
        .i32(Info::value13, clampI32(f.databaseBytes >> 10))
        .u8(Info::byte1, service.paused() ? 1 : 0)
        .i32(Info::logDays, logDays)
        .i32(Info::value15, service.config_.fullSync ? 1 : 0)
        .i32(Info::value16, l.sql.maxValueBytes)
        .i32(Info::value17, l.sql.maxSqlBytes)
        .text(Info::text2, folderFor(admin, service.config_.dataDir, Info::text2.width))
        .text(Info::text3, QUIRN_VERSION_TEXT);
    // The sub number alone tells the two forms apart here. The bytes of info are moved out only in
    // the branch that returns, so the extended form below can still copy them.
    const bool extended = req.sub() == quirn::proto::cmd::kGetSystemInfoEx.sub;
    if (!extended) {
        Reply r;
        r.data = std::move(info.bytes());
        return r;
    }
    Writer w;
    proto::RecordWriter(w, InfoEx::layout)
        .u32(InfoEx::sizeWord, InfoEx::layout.size)
        .bytes(InfoEx::base, info.bytes().data(), info.size())
        .i32(InfoEx::value18, clampI32(l.maxReplyBytes >> 20))
        .i32(InfoEx::value19, clampI32(l.maxSessionBytes >> 20))
        .text(InfoEx::text4, "SQLite")
        .text(InfoEx::text5, sqlite3_libversion())
        .text(InfoEx::text6, "WAL")
        .text(InfoEx::text7, service.config_.fullSync ? "full" : "normal")
        .text(InfoEx::text8, ansiFit(service.config_.adminUser, InfoEx::text8.width - 1))
        .text(InfoEx::text9, folderFor(admin, service.backupDir_, InfoEx::text9.width));
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}

// Expects a full settings record as the body, though it takes one member from it; a client can
// send back the record it read with logDays changed.
Reply setSystemInfo(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t logDays;
    if (b.size() < Info::layout.size || !proto::readI32(b, 0, Info::logDays, logDays))
        return result(kBadArgument);
    if (logDays < 0 || logDays > 36500) {
        s.lastError = "logDays must be 0 to 36500";
        return result(kBadArgument);
    }
    // The other members are the server's figures and its command line's; they are read only.
    uint8_t v[4];
    // Four little-endian bytes, the form systemInfo checks for and decodes: 30 is stored as 1E 00
    // 00 00.
    wire::putU32le(v, static_cast<uint32_t>(logDays));
    if (!service.storeSetting("logDays", v, sizeof v)) return result(kAlterFailed);
    return result(kOk);
}

// Works in two passes: the visible sessions are first copied into rows, then sorted and written.
// The count ahead of the records is thus exact, and a role or last use changing meanwhile cannot
// alter a row.
Reply onlineUsers(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    struct Row {
        uint32_t number;
        int role;
        int64_t loginTime, lastUsed;
        bool own;
        std::string user, peer, clientAddress;
    };
    std::vector<Row> rows;
    for (const auto& o : service.sessionList()) {
        // Administrators see every session; anyone else the sessions of their account.
        // Sessions without a number are the server's own (scheduled events).
        if (o->number == 0 || (!isAdmin(s.role) && o->user != s.user)) continue;
        rows.push_back({o->number, o->role.load(), o->loginTime, o->lastUsed.load(), o.get() == &s,
                        o->user, o->peer, o->clientAddress});
    }
    // The reply is ordered by session number, whatever order sessionList() yields.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.number < b.number; });
    // One reading serves all rows, so their idle times compare with each other. Whole seconds are
    // sent: 95400 ms of idling gives 95.
    const int64_t now = steadyMs();
    Writer w;
    // The record size and the number of records come first, so a reader can step through by the
    // size sent.
    w.u32(Online::layout.size);
    w.i32(static_cast<int32_t>(rows.size()));
    for (const Row& r : rows) {
        proto::RecordWriter(w, Online::layout)
            .u32(Online::number, r.number)
            .i32(Online::role, r.role)
            .u32(Online::loginTime, static_cast<uint32_t>(r.loginTime))
            .i32(Online::idleSeconds,
                 clampI32(static_cast<uint64_t>(std::max<int64_t>(0, now - r.lastUsed) / 1000)))
            .i32(Online::own, r.own ? 1 : 0)
            .text(Online::user, ansiFit(r.user, Online::user.width - 1))
            .text(Online::peer, ansiFit(r.peer, Online::peer.width - 1))
            .text(Online::clientAddress, ansiFit(r.clientAddress, Online::clientAddress.width - 1));
    }
    Reply out;
    out.data = std::move(w.bytes());
    return out;
}

Reply kickOut(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    uint32_t number;
    if (!Reader(req.body).u32(0, number)) return result(kBadArgument);
    // Number 0 marks the server's own sessions, which onlineUsers leaves out as well; to a client
    // they do not exist.
    if (number == 0) return result(kNotFound);
    if (number == s.number) return result(kRemoveSelf);
    std::string user;
    // Also fills in user, which the log line needs once the session has ended.
    if (!service.endSessionNumbered(number, user)) return result(kNotFound);
    logLine("session " + std::to_string(number) + " of " + user + " ended by " + s.user);
    return result(kOk);
}

Reply pauseResume(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    if (req.main() == quirn::proto::cmd::kPause.main &&
        req.sub() == quirn::proto::cmd::kPause.sub) {
        // The flag has to be set before the lock is awaited. The other way round, a write could
        // pass its check after the lock was released and commit after the answer.
        service.paused_ = true;
        // A write that passed the check before the flag was set still holds the database's
        // write lock; taking it here means that none of them commits after this answer.
        Database::Transaction wait(service.db());
        logLine("paused by " + s.user + ": writes are refused until 16:105");
    } else {
        // Nothing has to be waited for here: no earlier write must be finished before writes are
        // accepted again.
        service.paused_ = false;
        logLine("continued by " + s.user);
    }
    return result(kOk);
}

Reply reloadDict(Request&) {
    // The dictionaries are read when they are used; there is nothing held to reload.
    return result(kOk);
}

Reply engineConfig(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    if (req.main() == quirn::proto::cmd::kGetMoravelConfigParam.main) {
        std::string v = service.setting("engine");
        // Fills up with zero bytes, so the reply has its full 128 bytes even when nothing was ever
        // stored.
        v.resize(kEngineConfigBytes, '\0');
        Reply r;
        r.data.assign(v.begin(), v.end());
        return r;
    }
    if (req.body.size() != kEngineConfigBytes) return result(kBadArgument);
    return result(service.storeSetting("engine", req.body.data(), req.body.size())
                      ? kOk
                      : kEngineConfigFailed);
}

Reply replicationConfig(Request&) {
    return textReply(
        "replication off\n"
        "quirnd has no replication: it keeps every change in its one data directory and sends "
        "none to another server\n");
}

Reply clientCommand(Request& rq) {
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    // The code word, the client's local date (yyyymmdd, not used), then the command word.
    if (b.size() < 6 || wire::getU16le(b.data()) != kClientCommandCodeWord)
        return result(kBadArgument);
    std::string text;
    const int32_t rc =
        session::commandText(rq, std::string(req.body.begin() + 6, req.body.end()), text);
    // commandText's own code goes back unchanged; text is sent only on kOk.
    if (rc != kOk) return result(rc);
    return textReply(text);
}

// Tells whether the session could do something with a table, without doing it. The verdict is
// worked out first but given last, so a system table or an unknown table is reported ahead of a
// missing right.
Reply sessionAccess(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    // A table name, two zero bytes, then the access asked: read, write or manage.
    const std::string body(req.body.begin(), req.body.end());
    const size_t cut = body.find('\0');
    // Refuses an empty name and a single zero byte. For "orders", cut is 6, bytes 6 and 7 must be
    // zero, and the access word starts at 8.
    if (cut == std::string::npos || cut == 0 || body.size() < cut + 2 || body[cut + 1] != '\0')
        return result(kBadArgument);
    const std::string table = ansiToUtf8(body.substr(0, cut));
    const std::string access = Reader(req.body).textFrom(cut + 2);
    // The role, and the grants of the account on the table (what its request runs under); a
    // session whose grants are not known is granted nothing.
    const int granted =
        s.rights != nullptr ? s.rights->on(table) : (isAdmin(s.role) ? kRightsAll : 0);
    int32_t refused;
    bool allowed;
    if (access == "read") {
        allowed = (granted & kRightRead) != 0;
        refused = kNoReadRight;
    } else if (access == "write") {
        // The role must allow writing, and any one of the three grants is enough: an account that
        // may only delete passes. A refusal is reported as the missing add right, whichever grants
        // are lacking.
        allowed = mayWrite(s.role) && (granted & (kRightAdd | kRightUpdate | kRightDelete)) != 0;
        refused = kNoAddRight;
    } else if (access == "manage") {
        // Managing depends on the role alone; grants on the table play no part.
        allowed = mayManageTables(s.role);
        refused = kNoManageRight;
    } else {
        s.lastError = "the access asked is read, write or manage";
        return result(kBadArgument);
    }
    if (isSystemTable(table)) return result(kSystemTable);
    TableDef def;
    if (!service.loadTable(table, def)) return result(kNoTable);
    return result(allowed ? kOk : refused);
}

Reply serverConn(Request& rq) {
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    uint32_t value;
    // The number must be followed by at least one more byte. A body that passes is still answered
    // with kNoSuchExtension, so a malformed request and an absent module get different codes.
    if (!b.u32(0, value) || b.size() == 4) return result(kBadArgument);
    s.lastError = "quirnd has no extension modules";
    return result(kNoSuchExtension);
}
}  // namespace control

}  // namespace quirnd
