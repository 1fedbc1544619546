/*
 * Stores records in a table through requests of limited size, by one of two roads: tab-separated
 * record text, or an INSERT statement in UTF-8 for records whose text or names the ANSI code page
 * would change. plan cuts the records into chunks of one road each, send builds and sends one
 * chunk, and storeChunk halves a failed chunk until the failing record stands alone. storeInOrder
 * keeps what was stored before a failure, while storeAll goes through a staging table when one
 * request is not enough. check only examines the records, and neither store method calls it.
 */
#include "load.h"

#include <random>

#include "proto/codepage.h"
#include "proto/record_text.h"
#include "text.h"

namespace qcli {

namespace {

// Record text requests stay below a quarter of a megabyte and 2000 records, so that a long load
// shows its progress.
constexpr size_t kRecordTextBytes = size_t{256} * 1024;
constexpr size_t kRecordsPerRequest = 2000;

std::string hexBytes(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Nulls and BLOBs are written with their backslash markers as they are; only text goes through
// escaped(). plan measures with this same function, so its sizes match what send writes.
std::string recordTextValue(const LoadValue& v) {
    switch (v.kind) {
        case LoadValue::kNull:
            return "\\N";
        case LoadValue::kBlob:
            return "\\x" + hexBytes(v.bytes);
        case LoadValue::kText:
            break;
    }
    return quirn::recordtext::escaped(v.bytes);
}

// A null and the text it's give (NULL, 'it''s').
std::string sqlRow(const LoadRecord& record) {
    std::string row = "(";
    for (size_t i = 0; i < record.values.size(); ++i) {
        if (i > 0) row += ", ";
        row += sqlLiteral(record.values[i]);
    }
    return row + ")";
}

// The length of this text is also the fixed cost that check and plan add to every SQL statement.
std::string insertHead(const std::string& table, const std::vector<std::string>& names) {
    std::string head = "INSERT INTO " + quotedIdentifier(table) + " (";
    for (size_t i = 0; i < names.size(); ++i) head += (i ? ", " : "") + quotedIdentifier(names[i]);
    return head + ") VALUES ";
}

// Failures a value of the request can cause (a type, a length, a constraint, a value too
// large): another split of the request finds the record. Others (rights, a lost session, the
// network) fail every record alike.
bool valueFailure(int32_t code) {
    // storeChunk splits a request only on these codes. A code that fails every record alike would,
    // if listed here, cost a chunk of 2000 records ten more requests on the way down to one
    // record, and the error would then blame that record.
    return code == -3028 || code == -3038 || code == -1109 || code == -1108;
}

// The server names the line of its request ("record text, line 3: ..."); the client names the
// file's line instead.
std::string withoutRequestLine(std::string reason) {
    const std::string prefix = "record text, line ";
    if (reason.rfind(prefix, 0) == 0) {
        const size_t colon = reason.find(": ", prefix.size());
        if (colon != std::string::npos) reason.erase(0, colon + 2);
    }
    return reason;
}

}  // namespace

// A quote inside the name is doubled, so a"b becomes "a""b" and the name does not end early.
std::string quotedIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// Numbers have no kind of their own: whatever is not null or a BLOB is written as a quoted text. A
// single quote in it is doubled, or the literal would end there.
std::string sqlLiteral(const LoadValue& value) {
    switch (value.kind) {
        case LoadValue::kNull:
            return "NULL";
        case LoadValue::kBlob:
            return "X'" + hexBytes(value.bytes) + "'";
        case LoadValue::kText:
            break;
    }
    std::string out = "'";
    for (char c : value.bytes) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Chooses the road for one record; ansiLoss() gives 0 when nothing would change. The table and
// field names count too, so a single such name sends the whole load as SQL. BLOBs are skipped
// because they travel as hex digits.
bool Loader::needsSql(const std::string& table, const std::vector<std::string>& names,
                      const LoadRecord& record) const {
    if (ansiLoss(table, sameCodePage_) != 0) return true;
    for (const auto& n : names)
        if (ansiLoss(n, sameCodePage_) != 0) return true;
    for (const auto& v : record.values)
        if (v.kind == LoadValue::kText && ansiLoss(v.bytes, sameCodePage_) != 0) return true;
    return false;
}

// Stops at the first record that cannot be sent and describes it in error; nothing goes to the
// server. The number of fields is compared first, because the later messages use names[i] for
// value i.
bool Loader::check(const std::string& table, const std::vector<std::string>& names,
                   const std::vector<LoadRecord>& records, std::string& error) const {
    // A line of 0 means that no line is known, and the message then starts without one.
    const auto where = [](const LoadRecord& r) {
        return r.line > 0 ? "line " + std::to_string(r.line) + ", " : std::string();
    };
    const size_t head = insertHead(table, names).size();
    for (const LoadRecord& r : records) {
        if (r.values.size() != names.size()) {
            error = where(r) + "a record of " + std::to_string(r.values.size()) + " fields where " +
                    std::to_string(names.size()) + " are named";
            return false;
        }
        for (size_t i = 0; i < r.values.size(); ++i) {
            size_t bad = 0;
            const std::string& text = r.values[i].bytes;
            if (r.values[i].kind != LoadValue::kText) continue;
            // A NUL is valid UTF-8, so it needs a search of its own. Either test leaves the
            // position in bad, counted from 0, and the message counts from 1: a NUL after the two
            // letters ab is reported as byte 3.
            if (!isUtf8(text, &bad) || (bad = text.find('\0')) != std::string::npos) {
                error = where(r) + "field " + names[i] + ": byte " + std::to_string(bad + 1) +
                        " of the text is " + (text[bad] == '\0' ? "a NUL" : "not UTF-8") +
                        " (a BLOB is written \\x and hex digits)";
                return false;
            }
        }
        if (!needsSql(table, names, r)) continue;
        // The smallest statement that could carry this record: the head and one row. If that is
        // too long, no split can help.
        const size_t bytes = head + sqlRow(r).size();
        if (bytes <= kMaxSqlBytes) continue;
        // Neither road keeps this record: name what the code page lacks.
        for (size_t i = 0; i < r.values.size(); ++i) {
            if (r.values[i].kind != LoadValue::kText) continue;
            const char32_t c = ansiLoss(r.values[i].bytes, sameCodePage_);
            if (c == 0) continue;
            error = where(r) + "field " + names[i] + ": the character " + describeCodePoint(c) +
                    " would change in the ANSI code page " +
                    (sameCodePage_ ? "(" + quirn::codepage::ansiCodePageName() + ")"
                                   : "(the server's is not the client's)") +
                    ", and as SQL in UTF-8 the record takes " + std::to_string(bytes) +
                    " bytes, more than one statement's " + std::to_string(kMaxSqlBytes);
            return false;
        }
        // Reached only when no text field loses a character, so it was the table's name or a
        // field's name that asked for SQL.
        error = where(r) +
                "a name would change in the ANSI code page, and as SQL in UTF-8 the "
                "record takes " +
                std::to_string(bytes) + " bytes, more than one statement's " +
                std::to_string(kMaxSqlBytes);
        return false;
    }
    return true;
}

// Cuts the records into consecutive half-open ranges without reordering them. 4500 small records
// on one road give 0 to 2000, 2000 to 4000 and 4000 to 4500.
std::vector<Loader::Chunk> Loader::plan(const std::string& table,
                                        const std::vector<std::string>& names,
                                        const std::vector<LoadRecord>& records) const {
    std::vector<Chunk> chunks;
    const size_t sqlHead = insertHead(table, names).size();
    size_t namesBytes = 0;
    for (const auto& n : names) namesBytes += n.size() + 1;
    size_t bytes = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const bool sql = needsSql(table, names, records[i]);
        size_t size = 0;
        if (sql) {
            // The two extra bytes are the comma and blank between rows; in record text, each value
            // counts one more for the tab or line end behind it.
            size = sqlRow(records[i]).size() + 2;
        } else {
            for (const auto& v : records[i].values) size += recordTextValue(v).size() + 1;
        }
        const size_t limit = sql ? kMaxSqlBytes : kRecordTextBytes;
        // A change of road also starts a new chunk, so one SQL record between two plain ones makes
        // three requests and the order is kept. A record that is over the limit by itself still
        // gets a chunk of its own.
        if (chunks.empty() || chunks.back().sql != sql || bytes + size > limit ||
            chunks.back().to - chunks.back().from >= kRecordsPerRequest) {
            chunks.push_back({i, i, sql});
            bytes = sql ? sqlHead : namesBytes;
        }
        bytes += size;
        chunks.back().to = i + 1;
    }
    return chunks;
}

// Returns a negative code on failure. Callers look only at the sign and take the number of stored
// records from the chunk, not from the result.
int32_t Loader::send(const std::string& table, const std::vector<std::string>& names,
                     const std::vector<LoadRecord>& records, const Chunk& chunk) {
    if (chunk.sql) {
        std::string sql = insertHead(table, names);
        for (size_t i = chunk.from; i < chunk.to; ++i)
            sql += (i > chunk.from ? ", " : "") + sqlRow(records[i]);
        QueryResult result;
        const int32_t rc = conn_.query(sql, true, timeout_, result);
        return rc < 0 ? rc : result.changes;
    }
    // The first line names the fields and each record follows as a line with its values in the
    // same order.
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i ? "\t" : "") + quirn::recordtext::escaped(names[i]);
    text += '\n';
    for (size_t r = chunk.from; r < chunk.to; ++r) {
        const auto& values = records[r].values;
        for (size_t i = 0; i < values.size(); ++i)
            text += (i ? "\t" : "") + recordTextValue(values[i]);
        text += '\n';
    }
    return conn_.addRecords(table, text);
}

// Returns how many records of the chunk were stored. It expects result.code to be 0 on entry,
// since a code left by the first half is what stops the second.
size_t Loader::storeChunk(const std::string& table, const std::vector<std::string>& names,
                          const std::vector<LoadRecord>& records, const Chunk& chunk,
                          LoadResult& result) {
    const int32_t rc = send(table, names, records, chunk);
    if (rc >= 0) {
        result.stored += chunk.to - chunk.from;
        if (progress) progress(result.stored);
        return chunk.to - chunk.from;
    }
    // A failure that is not about a value ends the load at once, and the line reported is then
    // that of the chunk's first record.
    if (chunk.to - chunk.from == 1 || !valueFailure(rc)) {
        result.code = rc;
        result.line = records[chunk.from].line;
        result.reason = withoutRequestLine(conn_.lastError());
        return 0;
    }
    // Each request is one transaction: the failed one stored nothing. Its first half, then
    // its second, find the record that fails.
    const size_t mid = chunk.from + (chunk.to - chunk.from) / 2;
    // With eight records of which the fifth is bad, 0 to 4 is stored, then 4 to 8, 4 to 6 and 4 to
    // 5 fail in turn. The result is four stored records and the fifth one's line. If a request was
    // merely too large, both halves can succeed and the code stays 0.
    const size_t first = storeChunk(table, names, records, {chunk.from, mid, chunk.sql}, result);
    if (result.code != 0) return first;
    return first + storeChunk(table, names, records, {mid, chunk.to, chunk.sql}, result);
}

// Stops at the first failed chunk, so the stored records are exactly those ahead of the failing
// one.
LoadResult Loader::storeInOrder(const std::string& table, const std::vector<std::string>& names,
                                const std::vector<LoadRecord>& records) {
    LoadResult result;
    for (const Chunk& chunk : plan(table, names, records)) {
        storeChunk(table, names, records, chunk, result);
        if (result.code != 0) break;
    }
    return result;
}

// Stores all the records or none. A single chunk is sent directly; several chunks, or a single one
// that failed over a value, go through the staging table.
LoadResult Loader::storeAll(const std::string& table, const std::vector<std::string>& names,
                            const std::vector<LoadRecord>& records) {
    const std::vector<Chunk> chunks = plan(table, names, records);
    LoadResult result;
    if (chunks.empty()) return result;
    if (chunks.size() == 1) {
        // One request is one transaction already.
        const int32_t rc = send(table, names, records, chunks[0]);
        if (rc >= 0) {
            result.stored = records.size();
            if (progress) progress(result.stored);
            return result;
        }
        result.code = rc;
        result.reason = withoutRequestLine(conn_.lastError());
        if (records.size() == 1 || !valueFailure(rc)) {
            result.line = records.front().line;
            return result;
        }
        // Which record failed is found below, in a table of its own.
    }
    // A new table of the same fields takes the records, request by request; one statement
    // then moves them all into place, or none.
    TableDef def;
    // From here on the outcome of a direct attempt is dropped, and the result comes from the
    // staging run.
    int32_t rc = conn_.describeTable(table, def);
    if (rc < 0) return {0, rc, 0, conn_.lastError()};
    std::mt19937_64 random{std::random_device{}()};
    // The random number makes it unlikely that two loads into the same table pick the same staging
    // name.
    const std::string stage = def.name + "_load_" + std::to_string(random() % 1000000000u);
    def.name = stage;
    rc = conn_.createTable(def);
    if (rc < 0)
        return {0, rc, 0,
                "an all-or-nothing load of more than one request goes into a new table first, "
                "and it could not be made: " +
                    conn_.lastError()};
    const auto reported = progress;
    // The chunks are planned afresh for the staging table, whose longer name adds to the head of
    // each SQL statement.
    LoadResult staged = storeInOrder(stage, names, records);
    if (staged.code == 0) {
        progress = nullptr;
        std::string list;
        // The same list names the target fields and the selected ones, so values are paired by
        // field name and not by their place in the table.
        for (size_t i = 0; i < names.size(); ++i)
            list += (i ? ", " : "") + quotedIdentifier(names[i]);
        QueryResult moved;
        rc = conn_.query("INSERT INTO " + quotedIdentifier(table) + " (" + list + ") SELECT " +
                             list + " FROM " + quotedIdentifier(stage) + " ORDER BY rowid",
                         true, timeout_, moved);
        // A failure of this statement belongs to no single record, so the line stays 0.
        if (rc < 0)
            staged = {0, rc, 0, conn_.lastError()};
        else
            staged.stored = static_cast<size_t>(moved.changes);
        progress = reported;
    } else {
        // The count so far was of records in the staging table, and none of them reached the
        // target. The code, line and reason of the failing record are kept.
        staged.stored = 0;
    }
    // Runs after success and failure alike, and only once lastError() has been read for the
    // result.
    conn_.dropTable(stage);
    return staged;
}

}  // namespace qcli
