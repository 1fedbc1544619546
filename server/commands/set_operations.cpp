// Operations on record sets: statements that close or narrow other sets (96, 108, 109), a
// record's row id (105), random subsets (95), the counts of paged sets (107, 34955, 34956),
// records written to a text file (67:1), bulk updates (91) and field maps (16395, 16396).
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

#include "base/ansi_text.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

namespace {

// A reply of a count, as its result and as its one word (at most the largest result).
Reply countReply(uint64_t count) {
    const auto n = static_cast<int32_t>(std::min<uint64_t>(count, INT32_MAX));
    return wordReply(n, n);
}

using Handle = proto::RecordSetHandleWire;
using Export = proto::ExportHeadWire;
using ExportNames = proto::ExportNamesWire;

constexpr size_t kHandleSize = Handle::layout.size;
// Where the numbers that follow a record set's key start.
constexpr size_t kAfterKey = proto::QueryKeyWire::layout.size;
constexpr size_t kMaxBulkStatements = 1000;

// Where the block after the SQL of 96, 108 and 109 starts: the SQL ends at its first zero
// byte, which is the first of the two the library puts behind it.
bool afterSql(Reader b, size_t& at) {
    if (b.size() == 0) return false;  // (an empty body may have no bytes at all to look at)
    const void* z = std::memchr(b.data(), 0, b.size());
    if (z == nullptr) return false;
    at = static_cast<size_t>(static_cast<const uint8_t*>(z) - b.data()) + 2;
    return at <= b.size();
}

// A file name of the export folder: 1 to 255 bytes, no path, nothing hidden.
bool isExportName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    });
}

// Writes all of a text to a descriptor; false when the disk refused.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The record sets a request lists (count at `at`, then 24 bytes each).
bool handleList(Reader b, size_t countAt, size_t listAt, int32_t& n) {
    return b.i32(countAt, n) && n >= 0 && b.has(listAt, static_cast<size_t>(n) * kHandleSize);
}

}  // namespace

int32_t Service::onlyQuery(Session& s, const std::string& sql) {
    Stmt st;
    const int32_t code = prepareAsAccount(s, sql, st);
    if (code != kOk) return code;
    if (!sqlite3_stmt_readonly(st.get())) {
        s.lastError = "only a query reads records for this command; it changes none";
        return kSqlUnsupported;
    }
    return kOk;
}

Reply Service::setReply(Session& s, Outcome o) {
    Reply r;
    Writer w;
    if (o.set) {
        const int32_t count = static_cast<int32_t>(o.set->count());
        const int32_t id = enter(s, std::move(o.set));
        if (id < 0) return result(id);
        putHandle(w, *s.sets[id]);
        r.result = count;
    } else {
        proto::RecordWriter(w, Handle::layout)
            .i32(Handle::queryNo, -1)  // no record set
            .i32(Handle::recCount, o.result);
        r.result = o.result;
    }
    r.data = std::move(w.bytes());
    return r;
}

namespace output {
Reply execSqlClosing(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    size_t at = 0;
    int32_t n = 0;
    if (!afterSql(b, at) || !handleList(b, at, at + 4, n)) return result(kBadArgument);
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    const size_t room = Service::replyRoom(req.sub(), service.config_.limits.maxReplyBytes);
    const bool utf8 = sqlIsUtf8(req.body, req.sub());
    Service::Outcome o = service.runStatement(s, sql, room, utf8);
    if (o.result < 0) return result(o.result);  // the old sets stay open
    if (o.set) o.set->sqlUtf8 = utf8;
    // The old sets make room for the new one (those locked stay).
    for (int32_t i = 0; i < n; ++i) {
        RecordSet* old =
            service.findSet(s, b.sub(at + 4 + kHandleSize * static_cast<size_t>(i), kHandleSize));
        if (old != nullptr && !old->locked) s.drop(old->id);
    }
    return service.firstRecordsReply(s, std::move(o), room, utf8);
}

Reply execSqlWithin(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    size_t at = 0;
    int32_t n = 0;
    uint32_t flags = 0, lenA = 0;
    if (!afterSql(b, at) || !handleList(b, at, at + 12, n) || !b.u32(at + 4, flags) ||
        !b.u32(at + 8, lenA) || !b.has(at + 12 + static_cast<size_t>(n) * kHandleSize, lenA))
        return result(kBadArgument);
    std::vector<RecordSet*> within;
    for (int32_t i = 0; i < n; ++i) {
        RecordSet* set =
            service.findSet(s, b.sub(at + 12 + kHandleSize * static_cast<size_t>(i), kHandleSize));
        if (set == nullptr) return result(kBadQueryId);
        within.push_back(set);
    }
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    // Records are found within other sets by a query, which is looked at before it runs: a
    // change made before the sets turned out not to fit would stay.
    if (!within.empty())
        if (const int32_t code = service.onlyQuery(s, sql); code != kOk) return result(code);
    // Sets found within others are rows of a table, so only a query without them may answer
    // its records straight from the statement.
    const size_t room = Service::replyRoom(req.sub(), service.config_.limits.maxReplyBytes);
    const bool utf8 = sqlIsUtf8(req.body, req.sub());
    Service::Outcome o = service.runStatement(s, sql, within.empty() ? room : 0, utf8);
    if (o.result < 0) return result(o.result);
    if (o.set && !within.empty()) {
        // Records are the same when they are the same row of the same table.
        RecordSet& fresh = *o.set;
        for (const RecordSet* w : within)
            if (!fresh.writable || !w->writable ||
                strcasecmp(w->table.c_str(), fresh.table.c_str()) != 0) {
                s.lastError =
                    "only the records of one table's rows can be found within other record sets "
                    "of that table";
                return result(kBadArgument);
            }
        std::vector<std::set<int64_t>> rows;
        rows.reserve(within.size());
        for (const RecordSet* w : within) rows.emplace_back(w->rowids.begin(), w->rowids.end());
        const bool outside = flags & 1;
        std::vector<int64_t> kept;
        for (int64_t id : fresh.rowids) {
            bool inAll = true, inAny = false;
            for (const auto& r : rows) {
                const bool in = r.count(id) != 0;
                inAll = inAll && in;
                inAny = inAny || in;
            }
            if (outside ? !inAny : inAll) kept.push_back(id);
        }
        fresh.rowids = std::move(kept);
        fresh.sql.clear();  // a refresh would find the records outside the others again
    } else if (o.set) {
        o.set->sqlUtf8 = utf8;
    }
    if (req.main() == 109) {
        // By number: a set listed twice is closed once.
        std::vector<int32_t> ids;
        ids.reserve(within.size());
        for (const RecordSet* w : within)
            if (!w->locked) ids.push_back(w->id);
        for (int32_t id : ids) s.drop(id);
    }
    return service.firstRecordsReply(s, std::move(o), room, utf8);
}

Reply rowNativeId(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    RecordSet* set = service.findSet(s, b);
    uint32_t rec = 0;
    if (set == nullptr) return result(kBadQueryId);
    if (!b.u32(kAfterKey, rec) || rec >= set->count()) return result(kBadArgument);
    if (!set->writable) {
        s.lastError = "the records of this set are not rows of one table";
        return result(kBadArgument);
    }
    const int64_t id = set->rowids[rec];
    if (id < 0 || id > INT32_MAX) {
        s.lastError = "the row id " + std::to_string(id) + " does not fit the 32-bit result";
        return result(kTooMuchData);
    }
    return result(static_cast<int32_t>(id));
}

Reply randomSubset(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    RecordSet* set = service.findSet(s, b);
    int32_t nValues = 0;
    if (set == nullptr) return result(kBadQueryId);
    if (!b.i32(kAfterKey, nValues) || nValues < 0 ||
        !b.has(kAfterKey + 4, static_cast<size_t>(nValues) * 4))
        return result(kBadArgument);
    const size_t count = set->count();
    int32_t want = static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
    if (nValues >= 1) b.i32(kAfterKey + 4, want);
    if (want < 0) return result(kBadArgument);
    uint64_t seed = 0;
    if (nValues >= 2) {
        uint32_t given = 0;
        b.u32(kAfterKey + 8, given);
        seed = given;
    } else if (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
        seed = static_cast<uint64_t>(std::random_device{}());
    }
    std::mt19937_64 rng(seed);
    // Selection sampling: each record is taken with the chance that leaves exactly `want` of
    // them, so the subset keeps the set's order.
    const size_t k = std::min(count, static_cast<size_t>(want));
    auto sub = std::make_unique<RecordSet>();
    sub->budget = &service.budget_;
    sub->names = set->names;
    sub->declared = set->declared;
    sub->writable = set->writable;
    sub->table = set->table;
    sub->origins = set->origins;
    sub->sqlUtf8 = set->sqlUtf8;
    const size_t fields = set->fields();
    uint64_t bytes = 0;
    size_t taken = 0;
    for (size_t i = 0; i < count && taken < k; ++i) {
        if (std::uniform_int_distribution<size_t>(0, count - i - 1)(rng) >= k - taken) continue;
        ++taken;
        if (set->writable) {
            sub->rowids.push_back(set->rowids[i]);
            bytes += sizeof(int64_t);
        } else {
            for (size_t c = 0; c < fields; ++c) {
                const Value& v = set->values[i * fields + c];
                sub->values.push_back(v);
                bytes += sizeof(Value) + v.s.size();
            }
        }
    }
    if (!sub->hold(bytes)) {
        s.lastError =
            "the server holds as much as it may for its clients (--max-memory); try again later";
        return result(kServerBusy);
    }
    const int32_t id = service.enter(s, std::move(sub));
    if (id < 0) return result(id);
    Writer w;
    Service::putHandle(w, *s.sets[id]);
    Reply r;
    r.data.assign(w.bytes().begin(), w.bytes().begin() + kAfterKey);  // the new set's key
    r.result = static_cast<int32_t>(k);
    return r;
}

Reply pagedCounts(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    RecordSet* set = service.findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    const auto count = static_cast<int32_t>(std::min<size_t>(set->count(), INT32_MAX));
    if (req.main() == 107) {
        // The whole set is there already: it has as many records as it can grow to.
        int32_t to = 0;
        if (!b.i32(kAfterKey, to) || to < 0) return result(kBadArgument);
        return result(count);
    }
    if (req.main() == 34955) {
        // Every record comes from the one database, main.
        const std::string name = b.textFrom(kAfterKey);
        return result(name.empty() || strcasecmp(name.c_str(), "main") == 0 ? count : 0);
    }
    return result(count);  // 34956: the most it will hold is what it holds
}

Reply exportRecords(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t size = 0;
    uint32_t most = 0, flags = 0;
    std::string name, ignored;
    const size_t names = Export::names.offset;
    if (!proto::readI32(b, 0, Export::size, size) ||
        size < static_cast<int32_t>(Export::layout.size) || !b.has(0, static_cast<size_t>(size)) ||
        !proto::readText(b, names, ExportNames::name, name) ||
        !proto::readText(b, names, ExportNames::text2, ignored) ||
        !proto::readU32(b, names, ExportNames::most, most) ||
        !proto::readU32(b, names, ExportNames::flags, flags))
        return result(kBadArgument);
    if (!mayManageTables(s.role)) return result(kNoRight);
    name = ansiToUtf8(name);
    if (!isExportName(name)) {
        s.lastError = "an export is named by a plain file name (letters, digits, _ - .)";
        return result(kBadArgument);
    }
    const std::vector<uint8_t> body(b.data() + Export::layout.size, b.data() + size);
    const std::string sql = sqlText(body, 0);
    const std::string head = ansiToUtf8(b.textFrom(static_cast<size_t>(size)));
    if (sql.empty()) return result(kBadArgument);
    if (const int32_t code = service.onlyQuery(s, sql); code != kOk) return result(code);
    Service::Outcome o = service.runStatement(s, sql);
    if (o.result < 0) return result(o.result);
    if (!o.set) return result(kSqlUnsupported);
    RecordSet& set = *o.set;
    const size_t count = most == 0 ? set.count() : std::min<size_t>(set.count(), most);
    // A first line of the caller's, or the field names; then the records as record text.
    std::string text;
    if (!head.empty()) {
        text = head + "\n";
    } else {
        for (size_t k = 0; k < set.fields(); ++k) {
            if (k) text += '\t';
            appendEscaped(text, set.names[k]);
        }
        text += '\n';
    }
    std::vector<size_t> pick(set.fields());
    for (size_t k = 0; k < pick.size(); ++k) pick[k] = k;
    std::vector<std::vector<Value>> batch;
    {
        Database::Transaction snapshot(service.db(), false);
        for (size_t i = 0; i < count;) {
            const size_t got = service.readRecords(set, i, std::min<size_t>(256, count - i), batch);
            if (got == 0) break;
            for (size_t k = 0; k < got; ++k) appendLine(text, batch[k], pick);
            i += got;
        }
    }
    if ((flags & 2) == 0) text = utf8ToAnsi(text);
    // A new file replaces the old one whole (written beside it, then renamed over it); an
    // append adds to it. Neither follows a link.
    const std::filesystem::path dir = std::filesystem::path(service.config_.dataDir) / "exports";
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    const std::string target = (dir / name).string();
    const bool append = flags & 1;
    uint32_t tag = 0;
    if (getrandom(&tag, sizeof tag, 0) != sizeof tag) tag = static_cast<uint32_t>(::getpid());
    const std::string path = append ? target : target + ".part" + std::to_string(tag);
    const int fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    bool ok = fd >= 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (ok && !append) ok = ::rename(path.c_str(), target.c_str()) == 0;
    if (!ok) {
        s.lastError = "cannot write the export " + name + ": " +
                      std::error_code(errno, std::generic_category()).message();
        if (!append) ::unlink(path.c_str());
        return result(kWriteFailed);
    }
    return countReply(count);
}

Reply bulkUpdate(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string sql = sqlText(req.body, 0);
    Database& d = service.db();
    // Where each statement ends, as SQLite reads them (preparing them here runs nothing); each
    // is then prepared again as the account's own statement, under its role and grants, and
    // only those run.
    std::vector<std::string> parts;
    for (const char *at = sql.c_str(), *end = at + sql.size(); at < end;) {
        const char* tail = nullptr;
        int rc = SQLITE_OK;
        Stmt st = d.prepare(std::string_view(at, static_cast<size_t>(end - at)), &tail, &rc);
        if (rc != SQLITE_OK) {
            s.lastError = d.lastError();
            return result(kSqlSyntax);
        }
        if (st) parts.emplace_back(at, static_cast<size_t>(tail - at));
        if (parts.size() > kMaxBulkStatements) {
            s.lastError = "more than " + std::to_string(kMaxBulkStatements) + " statements";
            return result(kBadArgument);
        }
        if (tail == nullptr || tail <= at) break;
        at = tail;
    }
    if (parts.empty()) return result(kBadArgument);
    std::vector<Stmt> statements;
    for (const auto& part : parts) {
        Stmt st;
        const int32_t code = service.prepareAsAccount(s, part, st);
        if (code != kOk) return result(code);
        if (sqlite3_stmt_readonly(st.get())) {
            s.lastError = "a bulk update changes records; it runs no queries";
            return result(kSqlUnsupported);
        }
        statements.push_back(std::move(st));
    }
    // All of them or none.
    int64_t changed = 0;
    Database::Transaction tx(d);
    if (!tx.ok()) return result(service.stopped(s, kDataFileUpdateFailed));
    for (auto& st : statements) {
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            s.lastError = failureText(d);
            Principal none;
            return result(service.stopped(
                s, rc == SQLITE_INTERRUPT ? kSqlError : sqlFailure(d, none, false)));
        }
        changed += sqlite3_changes64(d.handle());
    }
    statements.clear();
    if (!tx.commit()) return result(service.stopped(s, kDataFileUpdateFailed));
    return countReply(static_cast<uint64_t>(changed));
}

Reply fieldMap(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    constexpr size_t kEntry = 32;
    Database& d = service.db();
    if (req.main() == 16395) {
        std::string name;
        uint32_t n = 0;
        if (!b.fixedText(0, 64, name) || !b.u32(64, n) || n > (b.size() - 68) / kEntry)
            return result(kBadArgument);
        name = ansiToUtf8(name);
        if (name.empty()) return result(kBadArgument);
        if (!mayWrite(s.role)) return result(kNoRight);
        Stmt q = d.cached("INSERT OR REPLACE INTO quirn_field_maps(name, entries) VALUES (?, ?)");
        if (!q) return result(kSqlError);
        q.bind(1, name).bindBlob(2, b.data() + 68, size_t{n} * kEntry);
        Database::Transaction tx(d);
        if (!tx.ok() || !q.run()) return result(service.stopped(s, kSqlError));
        q = Stmt();
        if (!tx.commit()) return result(service.stopped(s, kSqlError));
        return result(kOk);
    }
    int32_t room = 0;
    if (!b.i32(0, room) || room < 0) return result(kBadArgument);
    const std::string name = ansiToUtf8(b.textFrom(4));
    Stmt q = d.cached("SELECT entries FROM quirn_field_maps WHERE name = ?");
    if (!q) return result(kSqlError);
    q.bind(1, name);
    if (!q.row()) {
        s.lastError = "no field map " + name;
        return result(kBadArgument);
    }
    const std::vector<uint8_t> entries = q.blob(0);
    const size_t count = entries.size() / kEntry;
    const size_t sent = std::min(count, static_cast<size_t>(room));
    Reply r;
    Writer w;
    w.i32(static_cast<int32_t>(std::min<size_t>(count, INT32_MAX)));
    w.raw(entries.data(), sent * kEntry);
    r.data = std::move(w.bytes());
    r.result = static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
    return r;
}
}  // namespace output

bool Service::openOutput(std::string& error) {
    if (!accounts_.exec("CREATE TABLE IF NOT EXISTS quirn_field_maps(name TEXT PRIMARY KEY, "
                        "entries BLOB NOT NULL)")) {
        error = "cannot make the table of field maps: " + accounts_.lastError();
        return false;
    }
    return true;
}

}  // namespace quirnd
