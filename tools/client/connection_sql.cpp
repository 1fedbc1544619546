// Queries of the connection: running a statement, reading its record set page by page,
// reading a field as a BLOB.
#include <cstring>
#include <vector>

#include "connection.h"
#include "proto/codepage.h"
#include "recordtext.h"
#include "text.h"

namespace qcli {

namespace {

constexpr int32_t kBufferTooSmall = -1107;
constexpr int32_t kBadReply = -1106;
constexpr int32_t kTooMuchData = -1108;
// The sub-command bits that tell the server how the SQL text is encoded.
constexpr uint32_t kSqlUtf8 = 0x200;
constexpr uint32_t kSqlAnsi = 0x100;
// The first page of a bulk read; a record larger than that grows it, up to the last size.
constexpr size_t kPageBytes = size_t{256} * 1024;
constexpr size_t kMaxPageBytes = 64u << 20;
constexpr int32_t kBlobChunk = 1 << 20;

// A bulk-read request for the records from `first`, in UTF-8, at most `room` reply bytes.
BulkReadRequest readRequest(const RecordSetHandle& set, uint32_t first, size_t room) {
    BulkReadRequest req{};
    std::memcpy(&req.Key, &set, sizeof req.Key);
    req.dwRec = first;
    req.Params.dwParam = static_cast<uint32_t>(room);  // the reply's largest size
    req.Params.byParam = 1;                            // texts in UTF-8
    req.nItems = 0;                                    // every field
    return req;
}

uint32_t u32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int32_t Connection::query(const std::string& sql, bool utf8, int timeout, QueryResult& result) {
    result = QueryResult{};
    const std::u16string w = toUtf16(sql);
    RecordSetHandle rs{};
    const int32_t rc = TOV_ExecSql(h_, &rs, w.c_str(), utf8 ? kSqlUtf8 : kSqlAnsi,
                                   static_cast<uint32_t>(timeout), utf8 ? 1 : 0);
    if (rc < 0) return rc;
    if (rs.iQueryNo < 0) {
        result.changes = rs.iRecCount;
        return rc;
    }
    result.hasSet = true;
    result.handle = rs;
    const int32_t nameRc = fieldNames(rs, result.table.columns);
    if (nameRc < 0) return nameRc;
    const int32_t readRc = readRecords(rs, 0, result.table.rows);
    return readRc < 0 ? readRc : rc;
}

int32_t Connection::fieldNames(const RecordSetHandle& set, std::vector<std::string>& names) {
    // A read that starts behind the last record brings the line of field names alone.
    std::vector<uint8_t> buf(size_t{64} * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        BulkReadRequest req =
            readRequest(set, static_cast<uint32_t>(std::max(set.iRecCount, 0)), buf.size());
        int32_t len = static_cast<int32_t>(buf.size());
        const int32_t rc = TOV_BulkGetColData2(h_, buf.data(), &len, &req);
        if (rc == kBufferTooSmall && static_cast<size_t>(len) > buf.size() &&
            static_cast<size_t>(len) <= kMaxPageBytes) {
            buf.resize(static_cast<size_t>(len));
            continue;
        }
        if (rc < 0) return rc;
        if (len < 12 || static_cast<size_t>(len) > buf.size()) return kBadReply;
        std::vector<std::vector<Cell>> lines;
        size_t bad = 0;
        if (!parseRecordText(std::string_view(reinterpret_cast<const char*>(buf.data()) + 12,
                                              static_cast<size_t>(len) - 12),
                             lines, bad) ||
            lines.empty())
            return kBadReply;
        names.clear();
        for (const Cell& c : lines[0]) names.push_back(c.value_or(""));
        return rc;
    }
    return kBufferTooSmall;
}

int32_t Connection::readRecords(const RecordSetHandle& set, uint32_t first,
                                std::vector<std::vector<Cell>>& rows) {
    std::vector<uint8_t> buf(kPageBytes);
    const uint32_t count = static_cast<uint32_t>(std::max(set.iRecCount, 0));
    while (first < count) {
        BulkReadRequest req = readRequest(set, first, buf.size());
        const int32_t size = static_cast<int32_t>(buf.size());
        std::memset(buf.data(), 0, 12);
        const int32_t rc = TOV_BulkGetRecord(h_, buf.data(), &size, &req);
        // The reply's head tells its length, its records and their fields.
        const uint32_t length = u32le(buf.data());
        if ((rc == kBufferTooSmall || rc == kTooMuchData) && length > buf.size() &&
            length <= kMaxPageBytes) {
            // Not even one record fitted: the head says what it needs.
            buf.resize(length);
            continue;
        }
        if (rc < 0) return rc;
        const uint32_t records = u32le(buf.data() + 4);
        if (length < 12 || length > buf.size() || records == 0) return kBadReply;
        std::vector<std::vector<Cell>> page;
        size_t bad = 0;
        if (!parseRecordText(
                std::string_view(reinterpret_cast<const char*>(buf.data()) + 12, length - 12), page,
                bad) ||
            page.size() != records)
            return kBadReply;
        for (auto& r : page) rows.push_back(std::move(r));
        first += records;
    }
    return 0;
}

bool Connection::checkCodePage() {
    sameCodePage_ = true;
    serverCodePage_.clear();
    // The server names its code page; one that does not know the word is asked by a text.
    std::string page;
    if (serverCommand(u"codepage", page) >= 0 && !page.empty()) {
        serverCodePage_ = page;
        sameCodePage_ = page == quirn::codepage::ansiCodePageName();
        return sameCodePage_;
    }
    // Characters of several scripts, those the client's code page holds.
    std::string probe;
    for (const char* c : {"é", "ß", "я", "中", "€", "ñ"})
        if (ansiLoss(c, true) == 0) probe += c;
    if (probe.empty()) return true;
    QueryResult r;
    const int32_t rc = query("SELECT '" + probe + "'", false, 30, r);
    if (r.hasSet) closeSet(r.handle);
    if (rc < 0 || r.table.rows.size() != 1 || r.table.rows[0].empty()) return true;
    sameCodePage_ = r.table.rows[0][0] == probe;
    return sameCodePage_;
}

int32_t Connection::closeSet(const RecordSetHandle& handle) {
    return TOV_CloseSql(h_, &handle);
}

int32_t Connection::readBlob(const RecordSetHandle& handle, uint32_t rec, uint32_t field,
                             std::string& bytes) {
    bytes.clear();
    std::vector<uint8_t> buf(kBlobChunk);
    QueryKey key;
    std::memcpy(&key, &handle, sizeof key);
    // Each read brings up to a chunk from an offset; its result is the field's whole length.
    for (uint32_t offset = 0;;) {
        const int32_t rc = TOV_GetBLob(h_, &key, rec, field, offset, buf.data(), kBlobChunk, 1);
        if (rc < 0) return rc;
        const uint32_t total = static_cast<uint32_t>(rc);
        if (offset >= total) return rc;
        const uint32_t got = std::min<uint32_t>(total - offset, kBlobChunk);
        bytes.append(reinterpret_cast<const char*>(buf.data()), got);
        offset += got;
        if (offset >= total) return rc;
    }
}

}  // namespace qcli
