// Record sets: the registry of a session's sets, their handles, and reading a record of one.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/ansi_text.h"
#include "base/server_log.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

int32_t Service::enter(Session& s, std::unique_ptr<RecordSet> set) {
    if (static_cast<int>(s.sets.size()) >= config_.limits.maxRecordSets) {
        s.lastError = "too many open record sets; close some";
        return kNoMemory;
    }
    if (s.heldBytes + set->bytes > config_.limits.maxSessionBytes) {
        s.lastError =
            "the session's record sets would hold more than the server allows "
            "(--max-session-bytes); close some";
        return kTooMuchData;
    }
    set->id = 0;
    if (getrandom(&set->check, sizeof set->check, 0) != sizeof set->check) set->check = 0;
    return s.keep(std::move(set));
}

void Service::putHandle(Writer& w, const RecordSet& set) {
    using Handle = proto::RecordSetHandleWire;
    proto::RecordWriter(w, Handle::layout)
        .i32(Handle::queryNo, set.id)
        .i32(Handle::recCount, static_cast<int32_t>(set.count()))
        .u32(Handle::check, set.check)
        .u32(Handle::shape, static_cast<uint32_t>(set.fields()) | (set.writable ? 0x10000u : 0u));
}

RecordSet* Service::findSet(Session& s, Reader key) {
    int32_t id;
    uint32_t check;
    if (!proto::readI32(key, 0, proto::QueryKeyWire::queryNo, id) ||
        !proto::readU32(key, 0, proto::QueryKeyWire::check, check))
        return nullptr;
    auto it = s.sets.find(id);
    if (it == s.sets.end() || it->second->check != check) return nullptr;
    return it->second.get();
}

bool Service::readRecord(RecordSet& set, size_t i, std::vector<Value>& values) {
    values.clear();
    if (i >= set.count()) return false;
    const size_t n = set.fields();
    if (!set.writable) {
        values.assign(set.values.begin() + static_cast<ptrdiff_t>(i * n),
                      set.values.begin() + static_cast<ptrdiff_t>((i + 1) * n));
        return true;
    }
    if (set.readSql.empty()) {
        std::string sql = "SELECT ";
        for (size_t c = 0; c < n; ++c) sql += (c ? ", " : "") + quoteIdent(set.origins[c]);
        sql += " FROM " + quoteIdent(set.table) + " WHERE rowid = ?";
        set.readSql = std::move(sql);
    }
    Stmt reader = db().cached(set.readSql);
    if (!reader) return false;
    reader.bind(1, set.rowids[i]);
    const bool found = reader.row();
    if (found)
        for (size_t c = 0; c < n; ++c)
            values.push_back(columnValue(reader.get(), static_cast<int>(c)));
    return found;
}

size_t Service::readRecords(RecordSet& set, size_t first, size_t n,
                            std::vector<std::vector<Value>>& rows) {
    const size_t fields = set.fields();
    n = first < set.count() ? std::min(n, set.count() - first) : 0;
    rows.resize(n);
    for (auto& row : rows) row.clear();
    if (n == 0) return 0;
    bool ascending = set.writable;
    for (size_t k = first + 1; ascending && k < first + n; ++k)
        ascending = set.rowids[k - 1] < set.rowids[k];
    const int64_t lo = set.writable ? set.rowids[first] : 0;
    const int64_t hi = set.writable ? set.rowids[first + n - 1] : 0;
    // The records of a writable set whose row ids ascend closely come from one scan of the
    // table's range; any other order reads them one by one.
    if (!ascending || static_cast<uint64_t>(hi - lo) > 4 * n + 64) {
        for (size_t k = 0; k < n; ++k)
            if (!readRecord(set, first + k, rows[k])) rows[k].assign(fields, Value{});
        return n;
    }
    if (set.rangeSql.empty()) {
        std::string sql = "SELECT rowid";
        for (size_t c = 0; c < fields; ++c) sql += ", " + quoteIdent(set.origins[c]);
        sql += " FROM " + quoteIdent(set.table) + " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid";
        set.rangeSql = std::move(sql);
    }
    Stmt q = db().cached(set.rangeSql);
    size_t k = 0;
    if (q) {
        q.bind(1, lo).bind(2, hi);
        while (k < n && q.row()) {
            const int64_t id = q.i64(0);
            while (k < n && set.rowids[first + k] < id) rows[k++].assign(fields, Value{});
            if (k < n && set.rowids[first + k] == id) {
                for (size_t c = 0; c < fields; ++c)
                    rows[k].push_back(columnValue(q.get(), static_cast<int>(c + 1)));
                ++k;
            }
        }
    }
    for (; k < n; ++k) rows[k].assign(fields, Value{});  // deleted since the set was made
    return n;
}

namespace records {
Reply closeSets(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    if (req.main() == 33) {
        RecordSet* set = service.findSet(s, b);
        if (set == nullptr) return result(kBadQueryId);
        if (set->locked) return result(kLockFailed);
        s.drop(set->id);
        return result(kOk);
    }
    int32_t n;
    constexpr size_t kHandle = proto::RecordSetHandleWire::layout.size;
    if (!b.i32(0, n) || n < 0 || !b.has(4, static_cast<size_t>(n) * kHandle))
        return result(kBadArgument);
    int32_t closed = 0;
    for (int32_t i = 0; i < n; ++i) {
        RecordSet* set = service.findSet(s, b.sub(4 + kHandle * static_cast<size_t>(i), kHandle));
        if (set != nullptr && !set->locked) {
            s.drop(set->id);
            ++closed;
        }
    }
    return result(closed);
}

Reply lockSet(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    RecordSet* set = service.findSet(s, Reader(req.body));
    if (set == nullptr) return result(kBadQueryId);
    const bool lock = req.sub() == 1;
    if (set->locked == lock) return result(lock ? kLockFailed : kUnlockFailed);
    set->locked = lock;
    return result(kOk);
}

Reply validateSet(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    return result(service.findSet(s, Reader(req.body)) ? kOk : kBadQueryId);
}

Reply paging(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    RecordSet* set = service.findSet(s, Reader(req.body));
    if (set == nullptr) return result(kBadQueryId);
    if (req.main() == 84) return result(1);  // the whole set is there: this is the last page
    if (req.main() == 82 && !set->sql.empty()) {
        Service::Outcome o = service.runStatement(s, set->sql);
        if (o.result < 0) return result(o.result);
        if (!o.set) return result(kBadQueryId);
        const int32_t id = set->id;
        o.set->id = id;
        o.set->check = set->check;
        o.set->locked = set->locked;
        o.set->sqlUtf8 = set->sqlUtf8;
        if (s.heldBytes - set->bytes + o.set->bytes > service.config_.limits.maxSessionBytes) {
            s.lastError =
                "the session's record sets would hold more than the server allows "
                "(--max-session-bytes); close some";
            return result(kTooMuchData);
        }
        s.keep(std::move(o.set));  // the old set ends here
        set = s.sets[id].get();
    }
    return result(static_cast<int32_t>(set->count()));
}
}  // namespace records

}  // namespace quirnd
