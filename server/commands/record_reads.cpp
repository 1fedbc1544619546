// Reads of record sets: single fields, bulk reads in record text or binary form, BLOB pieces.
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
using Handle = proto::RecordSetHandleWire;
using Params = proto::ReadParamsWire;
using ColData = proto::ColDataRequestWire;
using BulkHead = proto::BulkReadHeadWire;
using Blob = proto::BlobHeadWire;

// The option bits of the read options at `at` (none when the request is too short for them):
// bit 0 UTF-8, bit 1 (bulk reads with names) the declared types after the names.
uint8_t readFlags(const Reader& b, size_t at) {
    return proto::memberIn(b, at, Params::flags) ? b.data()[at + Params::flags.offset] : 0;
}
bool wantsUtf8(const Reader& b, size_t at) {
    return (readFlags(b, at) & 1) != 0;
}
}  // namespace

size_t Service::appendRecords(RecordSet& set, size_t first, const std::vector<size_t>& pick,
                              bool binary, bool utf8, uint64_t limit, std::vector<uint8_t>& out,
                              size_t& need) {
    need = 0;
    size_t records = 0;
    std::vector<std::vector<Value>> batch;
    std::string line;
    for (size_t i = first; i < set.count();) {
        const size_t got = readRecords(set, i, 256, batch);
        for (size_t k = 0; k < got; ++k) {
            line.clear();
            if (binary)
                appendBinary(line, batch[k], pick, utf8);
            else
                appendLine(line, batch[k], pick);
            if (!utf8 && !binary && !isAscii(line)) line = utf8ToAnsi(line);
            if (out.size() + line.size() > limit) {
                if (records == 0) need = out.size() + line.size();
                return records;
            }
            const auto* p = reinterpret_cast<const uint8_t*>(line.data());
            out.insert(out.end(), p, p + line.size());
            ++records;
        }
        if (got == 0) break;
        i += got;
    }
    return records;
}

namespace records {
Reply fieldLength(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    RecordSet* set = service.findSet(s, b);
    uint32_t rec, field;
    if (set == nullptr) return result(kBadQueryId);
    if (!proto::readU32(b, 0, Handle::curRec, rec) || !proto::readU32(b, 0, Handle::field, field) ||
        field >= set->fields())
        return result(kFieldLengthFailed);
    std::vector<Value> values;
    if (!service.readRecord(*set, rec, values)) return result(kFieldLengthFailed);
    return result(static_cast<int32_t>(valueBytes(values[field], false).size()));
}

Reply fieldData(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    if (!b.has(0, ColData::layout.size)) return result(kBadArgument);
    const bool utf8 = wantsUtf8(b, ColData::params.offset);
    RecordSet* set = service.findSet(s, b.sub(ColData::set.offset, ColData::set.width));
    uint32_t rec = 0, field = 0;
    if (set == nullptr) return result(kBadQueryId);
    proto::readU32(b, ColData::set.offset, Handle::curRec, rec);
    proto::readU32(b, 0, ColData::field, field);
    if (field >= set->fields()) return result(kFieldValueFailed);
    std::vector<Value> values;
    if (!service.readRecord(*set, rec, values)) return result(kFieldValueFailed);
    const std::string bytes = valueBytes(values[field], utf8);
    Reply r;
    r.data.assign(bytes.begin(), bytes.end());
    r.result = static_cast<int32_t>(bytes.size());
    return r;
}

// The read option of a bulk read with names: a line of the fields' declared types follows them.
constexpr uint8_t kWithDeclaredTypes = 2;

Reply bulkRead(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t nItems;
    uint32_t first, maxBytes;
    if (!proto::readU32(b, 0, BulkHead::first, first) ||
        !proto::readU32(b, BulkHead::params.offset, Params::value, maxBytes) ||
        !proto::readI32(b, 0, BulkHead::count, nItems) || nItems < 0 ||
        !b.has(BulkHead::layout.size, static_cast<size_t>(nItems) * 4))
        return result(kBadArgument);
    RecordSet* set = service.findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    const bool utf8 = wantsUtf8(b, BulkHead::params.offset);
    const uint16_t m = req.main();
    const bool binary = m == 16400 || m == 16401;
    const bool names = m == 16399 || m == 16401;
    std::vector<size_t> pick;
    for (int32_t i = 0; i < nItems; ++i) {
        uint32_t f = 0;
        b.u32(BulkHead::layout.size + 4 * static_cast<size_t>(i), f);
        if (f >= set->fields()) return result(kBadArgument);
        pick.push_back(f);
    }
    if (pick.empty())
        for (size_t k = 0; k < set->fields(); ++k) pick.push_back(k);
    const uint64_t limit = maxBytes == 0
                               ? service.config_.limits.maxReplyBytes
                               : std::min<uint64_t>(maxBytes, service.config_.limits.maxReplyBytes);
    Reply r;
    r.data.resize(12, 0);
    auto add = [&](std::string piece) {
        if (!utf8 && !binary) piece = utf8ToAnsi(piece);
        r.data.insert(r.data.end(), piece.begin(), piece.end());
    };
    // A line of texts, one for each field picked, in the form of the records: the names, and
    // after them the declared types when the request asks for them too (byParam bit 1).
    auto addTexts = [&](const std::vector<std::string>& texts) {
        std::string head;
        if (binary) {
            std::vector<Value> values;
            for (size_t k = 0; k < set->fields(); ++k) {
                Value v;
                v.kind = Value::kText;
                if (k < texts.size()) v.s = texts[k];
                values.push_back(std::move(v));
            }
            appendBinary(head, values, pick, utf8);
        } else {
            for (size_t k = 0; k < pick.size(); ++k) {
                if (k) head += '\t';
                if (pick[k] < texts.size()) appendEscaped(head, texts[pick[k]]);
            }
            head += '\n';
        }
        add(std::move(head));
    };
    if (names) {
        addTexts(set->names);
        if (readFlags(b, BulkHead::params.offset) & kWithDeclaredTypes) addTexts(set->declared);
    }
    size_t need = 0;
    // A bulk read is one snapshot of the records it returns.
    Database::Transaction snapshot(service.db(), false);
    r.data.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1u << 20)));
    const size_t records =
        service.appendRecords(*set, first, pick, binary, utf8, limit, r.data, need);
    if (records == 0 && need != 0) {
        // Not even one record fits: say how many bytes it needs.
        r.data.resize(12);
        putHead(r.data, 0, pick.size());
        quirn::wire::putU32le(r.data.data(),
                              static_cast<uint32_t>(std::min<size_t>(need, UINT32_MAX)));
        r.result = kTooMuchData;
        return r;
    }
    putHead(r.data, records, pick.size());
    r.result = static_cast<int32_t>(records);
    return r;
}

Reply blobRead(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    uint32_t rec, field, offset;
    int32_t room;
    if (!proto::readU32(b, 0, Blob::rec, rec) || !proto::readU32(b, 0, Blob::field, field) ||
        !proto::readU32(b, 0, Blob::arg3, offset) || !proto::readI32(b, 0, Blob::length, room))
        return result(kBadArgument);
    RecordSet* set = service.findSet(s, b);
    if (set == nullptr) return result(kBadQueryId);
    if (field >= set->fields()) return result(kFieldValueFailed);
    std::vector<Value> values;
    if (!service.readRecord(*set, rec, values)) return result(kFieldValueFailed);
    const std::string bytes = valueBytes(values[field], req.sub() == 1);
    Reply r;
    if (room > 0 && offset < bytes.size()) {
        const size_t n =
            std::min<size_t>({static_cast<size_t>(room), bytes.size() - offset,
                              static_cast<size_t>(service.config_.limits.maxReplyBytes)});
        r.data.assign(bytes.begin() + offset, bytes.begin() + static_cast<ptrdiff_t>(offset + n));
    }
    r.result = static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX));
    return r;
}
}  // namespace records

}  // namespace quirnd
