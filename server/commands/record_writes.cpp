// Writes: records added to a table, fields set and records deleted through a record set, BLOBs.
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

namespace {

// Why a set's fields cannot be written: only a set whose every field is a column of one table
// writes through to its rows.
constexpr const char* kNotRowsOfOneTable =
    "the fields of this record set cannot be set: only a set whose every field is a column of "
    "one table writes to its rows, and this one has a computed field or fields of several "
    "tables";

using Key = proto::QueryKeyWire;
using Handle = proto::RecordSetHandleWire;
using Blob = proto::BlobHeadWire;
using TextHead = proto::RecordTextHeadWire;

// The code of a write that SQLite refused: a value above the server's length limit is too
// much data; anything else (a declared field length, a constraint) is the command's failure.
int32_t writeFailure(Database& d, int32_t otherwise) {
    // The low byte of an SQLite code is its primary code, so extended codes are judged by their
    // family: SQLITE_CONSTRAINT_UNIQUE is 2067, 2067 & 0xFF is 19 (SQLITE_CONSTRAINT), and the
    // caller's own code is returned. The connection keeps only its latest error, so this must run
    // before another SQLite call replaces it.
    return (sqlite3_errcode(d.handle()) & 0xFF) == SQLITE_TOOBIG ? kTooMuchData : otherwise;
}

// Positions in a list of record positions (count, then the positions).
bool recList(Reader b, size_t at, std::vector<uint32_t>& out, size_t& end) {
    int32_t n;
    // The count is held against the bytes really present before it sizes the vector, so a huge
    // count in a short body is refused instead of allocated. That check also covers the reads in
    // the loop below, whose results are therefore not tested.
    if (!b.i32(at, n) || n < 0 || !b.has(at + 4, static_cast<size_t>(n) * 4)) return false;
    out.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        b.u32(at + 4 + 4 * static_cast<size_t>(i), out[static_cast<size_t>(i)]);
    // The offset just past the list, where the caller goes on reading: a list of 3 positions at
    // offset 0 ends at 4 + 3 * 4 = 16.
    end = at + 4 + static_cast<size_t>(n) * 4;
    return true;
}

}  // namespace

namespace records {
// Replaces one field of one record, or extends it, with the bytes that follow the fixed head. On
// success the result is the length of the whole new value, not of the part sent; otherwise it is a
// failure code.
Reply blobWrite(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    uint32_t rec, field, flags;
    int32_t len;
    // The sign of len is tested before the cast to size_t, where a negative length would turn into
    // an enormous one.
    if (!proto::readU32(b, 0, Blob::rec, rec) || !proto::readU32(b, 0, Blob::field, field) ||
        !proto::readU32(b, 0, Blob::arg3, flags) || !proto::readI32(b, 0, Blob::length, len) ||
        len < 0 || !b.has(Blob::layout.size, static_cast<size_t>(len)))
        return result(kBadArgument);
    RecordSet* set = service.findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    if (!set->writable) {
        s.lastError = kNotRowsOfOneTable;
        return result(kWriteFieldFailed);
    }
    // Both positions index vectors further down (origins, rowids and the values read back), so
    // they must be in range from here on.
    if (field >= set->fields() || rec >= set->count()) return result(kWriteFieldFailed);
    std::string data(reinterpret_cast<const char*>(b.data()) + Blob::layout.size,
                     static_cast<size_t>(len));
    const bool blob = set->blobColumn(field);
    // Bit 2 of the flags says that the text is already UTF-8; without it, text is converted from
    // the ANSI code page. Bytes for a BLOB column are never converted, whatever the flag says.
    const bool utf8 = flags & 2;
    if (!blob && !utf8) data = ansiToUtf8(data);
    // Bit 1 appends: the present value is read back and put in front, and the UPDATE then writes
    // the joined value whole. With abc in the field and de sent, abcde is stored. The conversion
    // comes first, so that only the new bytes go through it.
    if (flags & 1) {
        std::vector<Value> values;
        if (!service.readRecord(*set, rec, values)) return result(kWriteFieldFailed);
        data = plainValue(values[field]) + data;
    }
    // The new length, counted as the caller sent the data.
    Value now;
    now.kind = blob ? Value::kBlob : Value::kText;
    now.s = data;
    const size_t length = valueBytes(now, utf8).size();
    // Prepared before the writers' turn is taken, which it holds no longer than it must.
    PrincipalScope guard(service.db(), s.role, s.rights);
    Stmt q = service.db().prepare("UPDATE " + quoteIdent(set->table) + " SET " +
                                  quoteIdent(set->origins[field]) + " = ? WHERE rowid = ?");
    if (!q) return result(sqlFailure(service.db(), guard.p, true));
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kWriteFieldFailed));
    if (blob)
        q.bindBlob(1, data.data(), data.size());
    else
        q.bind(1, data);
    q.bind(2, set->rowids[rec]);
    // The result is worked out before the locals are destroyed, so the error text and code are
    // read ahead of any cleanup. The locals then go in reverse order: transaction, statement,
    // principal scope. A denial noted in the scope takes precedence over SQLite's own code.
    if (!q.run()) {
        s.lastError = failureText(service.db());
        return result(guard.p.denied
                          ? guard.p.denied
                          : service.stopped(s, writeFailure(service.db(), kWriteFieldFailed)));
    }
    // Assigning an empty statement lets go of the UPDATE, so it is no longer open on the
    // connection when the transaction commits.
    q = Stmt();
    if (!tx.commit()) return result(service.stopped(s, kWriteFieldFailed));
    return result(static_cast<int32_t>(std::min<size_t>(length, INT32_MAX)));
}
}  // namespace records

// Adds one row per line of a record text whose first line names the fields. The return value is
// either the number of rows added or a failure code, with details in lastError for some of the
// failures. The commit is reached only after every line has been inserted.
int32_t Service::insertRecords(Session& s, const std::string& table, std::string_view ansiText,
                               bool utf8) {
    TableDef def;
    if (!loadTable(table, def)) return kNoTable;
    std::vector<ParsedLine> lines;
    size_t bad = 0;
    if (!parseRecordText(utf8 ? std::string(ansiText) : ansiToUtf8(ansiText), lines, bad)) {
        s.lastError = "record text, line " + std::to_string(bad) + ": broken escape";
        return kRecordFormat;
    }
    if (lines.empty()) {
        s.lastError = "record text without a line of field names";
        return kRecordFormat;
    }
    std::string cols, marks;
    for (const auto& f : lines[0]) {
        // The first line holds names, so a null or a BLOB there cannot stand for a column.
        if (f.isNull || f.isBlob) return kBadFieldName;
        const TableDef::Field* found = nullptr;
        // Names match without regard to ASCII case, and the statement uses the table's own
        // spelling. Only names found in the definition reach the SQL text; the values are bound.
        for (const auto& d : def.fields)
            if (strcasecmp(d.name.c_str(), f.bytes.c_str()) == 0) found = &d;
        if (found == nullptr) {
            s.lastError = "no field " + f.bytes + " in table " + def.name;
            return kBadFieldName;
        }
        cols += (cols.empty() ? "" : ", ") + quoteIdent(found->name);
        // One placeholder per named field, in the same order as cols: three names give "?, ?, ?",
        // and field k of a line is bound to parameter k + 1.
        marks += marks.empty() ? "?" : ", ?";
    }
    // Prepared before the writers' turn is taken, which it holds no longer than it must.
    PrincipalScope guard(db(), s.role, s.rights);
    Stmt q = db().prepare("INSERT INTO " + quoteIdent(def.name) + " (" + cols + ") VALUES (" +
                          marks + ")");
    if (!q) return sqlFailure(db(), guard.p, true);
    Database::Transaction tx(db());
    if (!tx.ok()) return kAddRecordFailed;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Equal counts mean that each placeholder is bound anew for every line, so no value of the
        // line before can carry over.
        if (lines[i].size() != lines[0].size()) {
            s.lastError = "record text, line " + std::to_string(i + 1) + ": " +
                          std::to_string(lines[i].size()) + " fields where the first line names " +
                          std::to_string(lines[0].size());
            return kRecordFormat;
        }
        for (size_t k = 0; k < lines[i].size(); ++k) {
            const ParsedField& f = lines[i][k];
            const int c = static_cast<int>(k + 1);
            if (f.isNull)
                q.bindNull(c);
            else if (f.isBlob)
                q.bindBlob(c, f.bytes.data(), f.bytes.size());
            else
                q.bind(c, f.bytes);
        }
        if (!q.run()) {
            s.lastError = "record text, line " + std::to_string(i + 1) + ": " + failureText(db());
            return guard.p.denied ? guard.p.denied
                                  : stopped(s, writeFailure(db(), kAddRecordFailed));
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // must come before the next line is bound.
        q.reset();
    }
    q = Stmt();
    if (!tx.commit()) return kAddRecordFailed;
    // The line of names is not a record: a text of 4 lines gives 3, and a text of names alone
    // gives 0.
    return static_cast<int32_t>(lines.size() - 1);
}

namespace records {
Reply addRecords(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    std::string table;
    int32_t len;
    if (!proto::readText(b, 0, TextHead::table, table) ||
        !proto::readI32(b, 0, TextHead::length, len) || len < 0 ||
        !b.has(TextHead::layout.size, static_cast<size_t>(len)))
        return result(kBadArgument);
    const std::string text = b.sub(TextHead::layout.size, static_cast<size_t>(len)).textFrom(0);
    const int32_t n = service.insertRecords(s, ansiToUtf8(table), text);
    // Only a positive result is added to the session's tally, and only when the request names the
    // table that appendRecords opened, in whatever case.
    if (req.main() == 38 && n > 0 &&
        strcasecmp(ansiToUtf8(table).c_str(), s.appendTable.c_str()) == 0)
        s.appended += n;
    return result(n);
}

Reply appendRecords(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    // Subcommand 1 is handed over before the body is read as a name, because its body is a head
    // followed by record text. Subcommand 0 starts a tally for a table, and any other subcommand
    // ends it and returns the count.
    if (req.sub() == 1) return addRecords(rq);
    const std::string name = ansiToUtf8(std::string(req.body.begin(), req.body.end()));
    if (req.sub() == 0) {
        TableDef def;
        // An unknown table returns before the session is touched, so a tally already running stays
        // as it was.
        if (!service.loadTable(name, def)) return result(kNoTable);
        s.appendTable = def.name;
        s.appended = 0;
        return result(kOk);
    }
    // The tally is copied before it is cleared. It is kept in 64 bits and capped at INT32_MAX for
    // the reply.
    const int64_t n = s.appended;
    s.appendTable.clear();
    s.appended = 0;
    return result(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
}

Reply setFields(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    std::vector<uint32_t> recs, fields;
    size_t at = 0, end = 0;
    // The body is a record list, the set's key, a field list, a byte count and the text. With 2
    // records and 1 field the key starts at 4 + 8 = 12, the field list follows the key and takes 8
    // bytes, and the text begins 4 bytes after that list.
    if (!recList(b, 0, recs, at) || !recList(b, at + Key::layout.size, fields, end))
        return result(kBadArgument);
    int32_t nBytes;
    if (!b.i32(end, nBytes) || nBytes < 0 || !b.has(end + 4, static_cast<size_t>(nBytes)))
        return result(kBadArgument);
    RecordSet* set = service.findSet(s, b.sub(at, Key::layout.size));
    if (set == nullptr) return result(kBadQueryId);
    if (!set->writable) {
        s.lastError = kNotRowsOfOneTable;
        return result(kBulkSetFailed);
    }
    // All positions are checked before the test for empty lists, so a bad position is refused even
    // when the other list is empty and nothing would be written.
    for (uint32_t f : fields)
        if (f >= set->fields()) return result(kBadArgument);
    for (uint32_t r : recs)
        if (r >= set->count()) return result(kBadArgument);
    if (fields.empty() || recs.empty()) return result(0);
    std::vector<ParsedLine> lines;
    size_t bad = 0;
    const std::string text(reinterpret_cast<const char*>(b.data()) + end + 4,
                           static_cast<size_t>(nBytes));
    if (!parseRecordText(ansiToUtf8(text), lines, bad)) {
        s.lastError = "record data, line " + std::to_string(bad) + ": broken escape";
        return result(kRecordFormat);
    }
    if (lines.empty()) lines.push_back(ParsedLine(1));  // an empty text sets one empty value
    if ((lines.size() != 1 && lines.size() != recs.size())) {
        s.lastError = "record data: one line, or one line per record";
        return result(kRecordFormat);
    }
    std::string sets;
    for (uint32_t f : fields)
        sets += (sets.empty() ? "" : ", ") + quoteIdent(set->origins[f]) + " = ?";
    // Prepared before the writers' turn is taken, which it holds no longer than it must.
    PrincipalScope guard(service.db(), s.role, s.rights);
    Stmt q = service.db().prepare("UPDATE " + quoteIdent(set->table) + " SET " + sets +
                                  " WHERE rowid = ?");
    if (!q) return result(sqlFailure(service.db(), guard.p, true));
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(kBulkSetFailed);
    for (size_t i = 0; i < recs.size(); ++i) {
        // A single line serves every record; otherwise line i belongs to recs[i]. Three records
        // with one line all get the same values, with three lines each gets its own, and two lines
        // were refused above.
        const ParsedLine& line = lines.size() == 1 ? lines[0] : lines[i];
        // The one empty value made for an empty text passes here only when a single field is being
        // set.
        if (line.size() != fields.size()) {
            s.lastError = "record data: " + std::to_string(line.size()) + " values for " +
                          std::to_string(fields.size()) + " fields";
            return result(kRecordFormat);
        }
        for (size_t k = 0; k < line.size(); ++k) {
            const int c = static_cast<int>(k + 1);
            // Null is tested first, so a BLOB column can be set to null too. A value for a BLOB
            // column is bound as bytes even if the text did not mark it as one.
            if (line[k].isNull)
                q.bindNull(c);
            else if (line[k].isBlob || set->blobColumn(fields[k]))
                q.bindBlob(c, line[k].bytes.data(), line[k].bytes.size());
            else
                q.bind(c, line[k].bytes);
        }
        // The row id takes the placeholder after the fields: with 2 fields it is parameter 3.
        q.bind(static_cast<int>(fields.size() + 1), set->rowids[recs[i]]);
        if (!q.run()) {
            s.lastError = failureText(service.db());
            return result(guard.p.denied
                              ? guard.p.denied
                              : service.stopped(s, writeFailure(service.db(), kBulkSetFailed)));
        }
        q.reset();
    }
    q = Stmt();
    if (!tx.commit()) return result(kBulkSetFailed);
    // This counts list entries, not distinct records: a position listed twice is updated twice,
    // the later line prevailing, and counts as 2.
    return result(static_cast<int32_t>(recs.size()));
}

Reply deleteRecords(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    RecordSet* set = service.findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    if (!set->writable) return result(kDeleteRowsFailed);
    std::vector<uint32_t> recs;
    size_t end;
    // A body longer than the handle carries a list of positions after it; a body of the handle
    // alone means its current record.
    if (b.size() > Handle::layout.size) {
        if (!recList(b, Handle::layout.size, recs, end)) return result(kBadArgument);
    } else {
        uint32_t cur;
        if (!proto::readU32(b, 0, Handle::curRec, cur)) return result(kBadArgument);
        recs.push_back(cur);
    }
    // Duplicates are dropped, so 5, 2, 5 deletes positions 2 and 5 and the result is 2. Every
    // position is checked before the first row is deleted.
    std::set<uint32_t> unique(recs.begin(), recs.end());
    for (uint32_t r : unique)
        if (r >= set->count()) return result(kBadArgument);
    // Prepared before the writers' turn is taken, which it holds no longer than it must.
    PrincipalScope guard(service.db(), s.role, s.rights);
    Stmt q = service.db().prepare("DELETE FROM " + quoteIdent(set->table) + " WHERE rowid = ?");
    if (!q) return result(sqlFailure(service.db(), guard.p, true));
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(kDeleteRowsFailed);
    for (uint32_t r : unique) {
        // Positions stay valid throughout the loop because rowids is changed only after the
        // commit. A failed delete or commit returns earlier and leaves the set's list as it was.
        q.bind(1, set->rowids[r]);
        if (!q.run()) {
            s.lastError = failureText(service.db());
            return result(guard.p.denied
                              ? guard.p.denied
                              : service.stopped(s, writeFailure(service.db(), kDeleteRowsFailed)));
        }
        q.reset();
    }
    q = Stmt();
    if (!tx.commit()) return result(kDeleteRowsFailed);
    // The set no longer holds the deleted records; the ones after them move up.
    std::vector<int64_t> kept;
    // With row ids 10, 11, 12, 13 and positions 1 and 2 deleted, 10 and 13 are kept, so the record
    // at position 3 is now at 1. Positions a client noted before the delete may therefore mean
    // other records.
    for (size_t i = 0; i < set->rowids.size(); ++i)
        if (unique.count(static_cast<uint32_t>(i)) == 0) kept.push_back(set->rowids[i]);
    set->rowids = std::move(kept);
    return result(static_cast<int32_t>(unique.size()));
}
}  // namespace records

}  // namespace quirnd
