// More of the record sets: statements that close or narrow other sets (96, 108, 109), a
// record's row id (105), random subsets (95), the counts of paged sets (107, 34955, 34956),
// bulk updates (91) and field maps (16395, 16396).
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "ansi_text.h"
#include "proto/results.h"
#include "record_format.h"
#include "service.h"

namespace quirnd {

using namespace quirn;

namespace {

constexpr size_t kHandleSize = 24;
// A request may hold exactly this many statements; the next one refuses it.
constexpr size_t kMaxBulkStatements = 1000;

// Where the block after the SQL of 96, 108 and 109 starts: the SQL ends at its first zero
// byte, which is the first of the two the library puts behind it.
bool afterSql(Reader b, size_t& at) {
    // For the body "SELECT 1" and two zero bytes, the first zero is at 8 and the block starts at
    // 10. The end check fails a body that has just one zero, at its very end.
    const void* z = std::memchr(b.data(), 0, b.size());
    if (z == nullptr) return false;
    at = static_cast<size_t>(static_cast<const uint8_t*>(z) - b.data()) + 2;
    return at <= b.size();
}

// The record sets a request lists (count at `at`, then 24 bytes each).
bool handleList(Reader b, size_t countAt, size_t listAt, int32_t& n) {
    // A negative count is refused before the cast, which would turn it into a huge size. Three
    // handles need 72 bytes from listAt.
    return b.i32(countAt, n) && n >= 0 && b.has(listAt, static_cast<size_t>(n) * kHandleSize);
}

}  // namespace

// Takes over the outcome's record set, if there is one, and enters it in the session. The result
// is then the record count, otherwise the statement's own result.
Reply Service::setReply(Session& s, Outcome o) {
    Reply r;
    Writer w;
    if (o.set) {
        // Read before the set is moved into the session, since o.set is empty afterwards.
        const int32_t count = static_cast<int32_t>(o.set->count());
        const int32_t id = enter(s, std::move(o.set));
        if (id < 0) return result(id);
        putHandle(w, *s.sets[id]);
        r.result = count;
    } else {
        // The six 32-bit values fill 24 bytes, the size of a handle, so a client reads the same
        // layout with or without a set.
        w.i32(-1);  // no record set
        w.i32(o.result);
        for (int k = 0; k < 4; ++k) w.u32(0);
        r.result = o.result;
    }
    r.data = std::move(w.bytes());
    return r;
}

// Runs the new statement first and drops the listed sets only once it has succeeded, so a failed
// statement costs the client nothing it had open.
Reply Service::execSqlClosing(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    size_t at = 0;
    int32_t n = 0;
    if (!afterSql(b, at) || !handleList(b, at, at + 4, n)) return result(kBadArgument);
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    Outcome o = runStatement(s, sql);
    if (o.result < 0) return result(o.result);  // the old sets stay open
    if (o.set) o.set->sqlUtf8 = sqlIsUtf8(req.body, req.sub());
    // The old sets make room for the new one (those locked stay).
    for (int32_t i = 0; i < n; ++i) {
        // Each handle is looked up afresh, so one that is unknown, or listed twice and already
        // dropped, is passed over.
        RecordSet* old = findSet(s, b.sub(at + 4 + kHandleSize * static_cast<size_t>(i), 24));
        if (old != nullptr && !old->locked) s.drop(old->id);
    }
    return setReply(s, std::move(o));
}

// Runs the SQL, then keeps those of its records that lie in all the listed sets or, with bit 0 of
// the flags, in none of them. The block after the SQL holds the count, the flags, a length, the
// handles and then as many bytes as that length says.
Reply Service::execSqlWithin(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    size_t at = 0;
    int32_t n = 0;
    uint32_t flags = 0, lenA = 0;
    if (!afterSql(b, at) || !handleList(b, at, at + 12, n) || !b.u32(at + 4, flags) ||
        !b.u32(at + 8, lenA) || !b.has(at + 12 + static_cast<size_t>(n) * kHandleSize, lenA))
        return result(kBadArgument);
    std::vector<RecordSet*> within;
    for (int32_t i = 0; i < n; ++i) {
        RecordSet* set = findSet(s, b.sub(at + 12 + kHandleSize * static_cast<size_t>(i), 24));
        // An unknown handle refuses the request before the SQL runs, unlike in execSqlClosing,
        // because leaving a set out would change which records are kept.
        if (set == nullptr) return result(kBadQueryId);
        within.push_back(set);
    }
    const std::string sql = sqlText(req.body, req.sub());
    if (sql.empty()) return result(kBadArgument);
    Outcome o = runStatement(s, sql);
    if (o.result < 0) return result(o.result);
    // With an empty list there is nothing to compare with, and the new set goes back whole.
    if (o.set && !within.empty()) {
        // Records are the same when they are the same row of the same table.
        RecordSet& fresh = *o.set;
        // Row ids say that two records are the same only within one table, so each set must be
        // writable, which here means made of row ids, and come from the same table.
        for (const RecordSet* w : within)
            if (!fresh.writable || !w->writable ||
                strcasecmp(w->table.c_str(), fresh.table.c_str()) != 0) {
                s.lastError =
                    "only the records of one table's rows can be found within other record sets "
                    "of that table";
                return result(kBadArgument);
            }
        std::vector<std::set<int64_t>> rows;
        for (const RecordSet* w : within) rows.emplace_back(w->rowids.begin(), w->rowids.end());
        const bool outside = flags & 1;
        std::vector<int64_t> kept;
        // For new rows 1, 2, 3, 4 and the sets {1, 2} and {2, 3}, the plain form keeps 2 and the
        // outside form keeps 4. Rows 1 and 3 are in one set but not in both, so neither form keeps
        // them. The order of the new set is preserved.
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
        o.set->sqlUtf8 = sqlIsUtf8(req.body, req.sub());
    }
    if (req.main() == 109)
        for (RecordSet* w : within)
            if (!w->locked) s.drop(w->id);
    return setReply(s, std::move(o));
}

// Record numbers start at 0. The row id travels as the result itself, where negative values mean
// errors, so an id that is negative or above INT32_MAX is refused.
Reply Service::rowNativeId(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    RecordSet* set = findSet(s, b);
    uint32_t rec = 0;
    if (set == nullptr) return result(kBadQueryId);
    if (!b.u32(12, rec) || rec >= set->count()) return result(kBadArgument);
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

// Up to two values may follow the handle: how many records to take, then a seed. Without the first
// the whole set is copied; with the same seed, set and size the same records are chosen again.
Reply Service::randomSubset(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    RecordSet* set = findSet(s, b);
    int32_t nValues = 0;
    if (set == nullptr) return result(kBadQueryId);
    if (!b.i32(12, nValues) || nValues < 0 || !b.has(16, static_cast<size_t>(nValues) * 4))
        return result(kBadArgument);
    const size_t count = set->count();
    int32_t want = static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
    // Can't fail: the length check above covers all nValues values, this one and the seed at 20.
    if (nValues >= 1) b.i32(16, want);
    if (want < 0) return result(kBadArgument);
    uint64_t seed = 0;
    if (nValues >= 2) {
        uint32_t given = 0;
        b.u32(20, given);
        seed = given;
    } else if (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
        seed = static_cast<uint64_t>(std::random_device{}());
    }
    std::mt19937_64 rng(seed);
    // Selection sampling: each record is taken with the chance that leaves exactly `want` of
    // them, so the subset keeps the set's order.
    const size_t k = std::min(count, static_cast<size_t>(want));
    // The subset gets its own copy of the description and records, so it does not depend on the
    // source set staying open.
    auto sub = std::make_unique<RecordSet>();
    sub->budget = &budget_;
    sub->names = set->names;
    sub->blobColumn = set->blobColumn;
    sub->writable = set->writable;
    sub->table = set->table;
    sub->origins = set->origins;
    sub->sqlUtf8 = set->sqlUtf8;
    const size_t fields = set->fields();
    uint64_t bytes = 0;
    size_t taken = 0;
    for (size_t i = 0; i < count && taken < k; ++i) {
        // The draw covers the records still left, this one included. Taking 2 of 5, the first is
        // taken on a draw of 0 or 1 out of 0 to 4. Once as many are needed as are left, every draw
        // is below the limit, so the subset can't come up short.
        if (std::uniform_int_distribution<size_t>(0, count - i - 1)(rng) >= k - taken) continue;
        ++taken;
        if (set->writable) {
            sub->rowids.push_back(set->rowids[i]);
            bytes += sizeof(int64_t);
        } else {
            for (size_t c = 0; c < fields; ++c) {
                // Values lie record after record: with 3 fields, field 1 of record 2 is at 2 * 3 +
                // 1 = 7. A writable set stores just row ids instead.
                const Value& v = set->values[i * fields + c];
                sub->values.push_back(v);
                bytes += sizeof(Value) + v.s.size();
            }
        }
    }
    // The memory is claimed from the shared budget before the set enters the session, so a refusal
    // leaves no set behind.
    if (!sub->hold(bytes)) {
        s.lastError =
            "the server holds as much as it may for its clients (--max-memory); try again later";
        return result(kServerBusy);
    }
    const int32_t id = enter(s, std::move(sub));
    if (id < 0) return result(id);
    Writer w;
    putHandle(w, *s.sets[id]);
    Reply r;
    r.data.assign(w.bytes().begin(), w.bytes().begin() + 12);  // the new set's key
    r.result = static_cast<int32_t>(k);
    return r;
}

Reply Service::pagedCounts(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    RecordSet* set = findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    const auto count = static_cast<int32_t>(std::min<size_t>(set->count(), INT32_MAX));
    if (req.main() == 107) {
        // The whole set is there already: it has as many records as it can grow to.
        int32_t to = 0;
        if (!b.i32(12, to) || to < 0) return result(kBadArgument);
        return result(count);
    }
    if (req.main() == 34955) {
        // Every record comes from the one database, main.
        const std::string name = b.textFrom(12);
        // An empty name or "main" in any case gives the full count; another name gives 0 and no
        // error.
        return result(name.empty() || strcasecmp(name.c_str(), "main") == 0 ? count : 0);
    }
    return result(count);  // 34956: the most it will hold is what it holds
}

// Works in three passes: split the text, prepare each piece with the client's rights, then run
// them all in one transaction. A syntax error or a missing right in the last statement is thus
// found before the first one has changed anything.
Reply Service::bulkUpdate(Session& s, const RequestMessage& req) {
    const std::string sql = sqlText(req.body, 0);
    Database& d = db();
    // Where each statement ends, as SQLite reads them; they are checked one by one below.
    std::vector<std::string> parts;
    for (const char *at = sql.c_str(), *end = at + sql.size(); at < end;) {
        const char* tail = nullptr;
        int rc = SQLITE_OK;
        // SQLite finds the end of the statement, so a semicolon inside a string or comment does
        // not split it. This statement is never stepped.
        Stmt st = d.prepare(std::string_view(at, static_cast<size_t>(end - at)), &tail, &rc);
        if (rc != SQLITE_OK) {
            s.lastError = d.lastError();
            return result(kSqlSyntax);
        }
        // Blank or comment-only text prepares without an error but gives no statement, so it is
        // not counted.
        if (st) parts.emplace_back(at, static_cast<size_t>(tail - at));
        if (parts.size() > kMaxBulkStatements) {
            s.lastError = "more than " + std::to_string(kMaxBulkStatements) + " statements";
            return result(kBadArgument);
        }
        // Without progress the loop would read the same text for ever.
        if (tail == nullptr || tail <= at) break;
        at = tail;
    }
    if (parts.empty()) return result(kBadArgument);
    std::vector<Stmt> statements;
    for (const auto& part : parts) {
        Principalled guard(d, s.role);
        Stmt st;
        const int32_t code = prepareClient(s, part, guard.p, st);
        if (code != kOk) return result(code);
        // Checked on the prepared statement and not on its first word, so a query that starts with
        // WITH is caught as well.
        if (sqlite3_stmt_readonly(st.get())) {
            s.lastError = "a bulk update changes records; it runs no queries";
            return result(kSqlUnsupported);
        }
        statements.push_back(std::move(st));
    }
    // All of them or none.
    int64_t changed = 0;
    Database::Transaction tx(d);
    if (!tx.ok()) return result(stopped(s, kServer3608));
    for (auto& st : statements) {
        int rc;
        // Rows that a RETURNING clause produces are discarded; the statement has to be stepped to
        // its end to finish.
        while ((rc = st.step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            s.lastError = failureText(d);
            Principal none;
            return result(
                stopped(s, rc == SQLITE_INTERRUPT ? kSqlError : sqlFailure(d, none, false)));
        }
        // Read right after its own statement, because the next one that changes rows overwrites
        // the number.
        changed += sqlite3_changes64(d.handle());
    }
    // The statements are finalized before the commit, so none of them is still open on the
    // connection then.
    statements.clear();
    if (!tx.commit()) return result(stopped(s, kServer3608));
    const auto n = static_cast<int32_t>(std::min<int64_t>(changed, INT32_MAX));
    Reply r;
    Writer w;
    w.i32(n);
    r.data = std::move(w.bytes());
    r.result = n;
    return r;
}

// Stores a named block of 32-byte entries (16395) or reads one back (the other command). The
// entries are kept as one blob and not interpreted; storing under an existing name replaces the
// old map.
Reply Service::fieldMap(Session& s, const RequestMessage& req) {
    Reader b(req.body);
    constexpr size_t kEntry = 32;
    Database& d = db();
    if (req.main() == 16395) {
        std::string name;
        uint32_t n = 0;
        // A successful read at 64 proves the body has at least 68 bytes, so the subtraction can't
        // wrap. Dividing avoids an overflow that n * 32 could have: a body of 132 bytes allows
        // (132 - 68) / 32 = 2 entries.
        if (!b.fixedText(0, 64, name) || !b.u32(64, n) || n > (b.size() - 68) / kEntry)
            return result(kBadArgument);
        name = ansiToUtf8(name);
        if (name.empty()) return result(kBadArgument);
        if (!mayWrite(s.role)) return result(kNoRight);
        Stmt q = d.cached("INSERT OR REPLACE INTO quirn_field_maps(name, entries) VALUES (?, ?)");
        if (!q) return result(kSqlError);
        q.bind(1, name).bindBlob(2, b.data() + 68, size_t{n} * kEntry);
        Database::Transaction tx(d);
        if (!tx.ok() || !q.run()) return result(stopped(s, kSqlError));
        // Gives the borrowed statement back to the cache before the commit.
        q = Stmt();
        if (!tx.commit()) return result(stopped(s, kSqlError));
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
    // The full count is reported even when fewer entries fit: with 5 stored and room for 2, the
    // reply says 5 and carries 2. A client can ask with room 0 to learn the size first.
    const size_t sent = std::min(count, static_cast<size_t>(room));
    Reply r;
    Writer w;
    w.i32(static_cast<int32_t>(std::min<size_t>(count, INT32_MAX)));
    w.raw(entries.data(), sent * kEntry);
    r.data = std::move(w.bytes());
    r.result = static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
    return r;
}

}  // namespace quirnd
