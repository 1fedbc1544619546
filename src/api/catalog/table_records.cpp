/*
 * Converts table definitions between the caller's structs and the packed wire records, and
 * corrects field lengths in received ones. Packing is driven by the caller's fieldCount. On
 * receipt, inspectWireTable first measures what arrived, and both unpackTable and applyLengthRule
 * take their record count from it through readableFields. The length rule rewrites the wire bytes
 * in place, so it has to run before unpackTable for the caller to see corrected lengths.
 */
#include "api/catalog/table_records.h"

#include <algorithm>
#include <cstring>

#include "api/catalog/type_tables.h"
#include "api/road/records.h"
#include "proto/bytes.h"

namespace quirn::api {

int32_t callerFieldCount(const TableStructure& def) {
    int32_t n = 0;
    std::memcpy(&n,
                reinterpret_cast<const uint8_t*>(&def) + offsetof(TableStructure, info) +
                    offsetof(TableInfo, fieldCount),
                sizeof n);
    return n;
}

int32_t packTable(const TableStructure& def, SizeWord size, RequestBlock& out) {
    const int32_t n = callerFieldCount(def);
    if (n < 0) return kBadArgument;
    // Computed in 64 bits because 216 bytes times a large count overflows 32; 10 fields give 696 +
    // 2160 = 2856.
    const int64_t W = tableWireSize(n);
    // Bytes already in the block count too: the total must stay within INT32_MAX. Checking before
    // the first append leaves out unchanged on refusal.
    if (W > INT32_MAX - static_cast<int64_t>(std::min<size_t>(out.size(), INT32_MAX)))
        return kBadArgument;
    const size_t start = out.size();
    const auto* caller = reinterpret_cast<const uint8_t*>(&def);
    out.record(kTableHeader, caller)
        .records(kFieldInfo, caller + kTableHeaderCallerSize, static_cast<uint32_t>(n));
    // The block may hold earlier data, so the patch position is relative to start, and W covers
    // this definition alone.
    if (size == SizeWord::kComputed)
        out.patchU32(start + kTableSizeMember.wireOffset, static_cast<uint32_t>(W));
    return 0;
}

int32_t packTable(const TableStructure& def, SizeWord size, std::vector<uint8_t>& out) {
    RequestBlock block;
    if (const int32_t r = packTable(def, size, block); r != 0) return r;
    const Block b = block.block();
    const auto* p = static_cast<const uint8_t*>(b.data);
    out.assign(p, p + b.len);
    return 0;
}

WireTable inspectWireTable(const uint8_t* wire, size_t wireBytes) {
    WireTable t;
    if (wireBytes < kTableHeaderWireSize) return t;
    const ReplyRecords r =
        inspectRecords(wire, static_cast<int32_t>(std::min<size_t>(wireBytes, INT32_MAX)),
                       kFieldInfoWireSize, kWireFieldList);
    t.wholeHeader = true;
    t.fieldCount = static_cast<int32_t>(r.announced);
    t.wholeFields = static_cast<uint32_t>(r.arrived);
    return t;
}

namespace {
// The records of a wire block that may be read: promised by its fieldCount and wholly present.
uint32_t readableFields(const WireTable& t) {
    // A negative count must stop here, since the unsigned cast below would turn it into a huge
    // one.
    if (!t.wholeHeader || t.fieldCount <= 0) return 0;
    return std::min(static_cast<uint32_t>(t.fieldCount), t.wholeFields);
}
}  // namespace

size_t unpackTable(const uint8_t* wire, size_t wireBytes, void* caller, size_t callerRoom) {
    const WireTable t = inspectWireTable(wire, wireBytes);
    if (!t.wholeHeader || callerRoom < kTableHeaderCallerSize) return 0;
    // The room check above keeps this subtraction from wrapping. Room for 5192 bytes gives 3920 /
    // 392 = 10 records, 5191 only 9.
    const size_t fit = (callerRoom - kTableHeaderCallerSize) / sizeof(FieldInfo);
    const auto records = static_cast<uint32_t>(std::min<size_t>(readableFields(t), fit));
    auto* c = static_cast<uint8_t*>(caller);
    unpackRecord(kTableHeader, wire, kTableHeaderWireSize, c);
    takeRecords(kFieldInfo, wire, static_cast<int32_t>(std::min<size_t>(wireBytes, INT32_MAX)),
                kWireFieldList, records, c + kTableHeaderCallerSize);
    // Runs after the header is unpacked, which writes the server's count. A negative count also
    // differs from records and becomes 0.
    if (static_cast<int64_t>(records) != t.fieldCount) {
        // A caller walking fieldCount records must not step past what was written.
        const auto n = static_cast<int32_t>(records);
        std::memcpy(c + offsetof(TableStructure, info) + offsetof(TableInfo, fieldCount), &n,
                    sizeof n);
    }
    return static_cast<size_t>(tableCallerSize(records));
}

void applyLengthRuleToField(uint8_t* wireField) {
    // Signed, so a number below the first type gives a negative row, which applyTypeLength
    // ignores; 1030 gives row 6.
    const auto sn = static_cast<int64_t>(wireBits(kFieldTypeSN, wireField, kFieldInfoWireSize));
    applyTypeLength(wireField, sn - kFirstFieldTypeSN);
}

void applyTypeLength(uint8_t* wireField, int64_t row) {
    const auto types = fieldTypes();
    if (row < 0 || row >= static_cast<int64_t>(types.size())) return;
    const FieldTypeInfo& type = types[static_cast<size_t>(row)];
    const auto maxLen = static_cast<uint32_t>(type.nMaxLen);
    uint8_t* length = wireField + kWireFieldLengthOffset;
    // With a type length of 255 and the bit set, a declared 300 becomes 255 and 40 stays; with the
    // bit clear, both become 255.
    if ((type.bDeclaredLen & 1u) != 0) {
        if (wire::getU32le(length) > maxLen) wire::putU32le(length, maxLen);
    } else {
        wire::putU32le(length, maxLen);
    }
}

void applyLengthRule(uint8_t* wire, size_t wireBytes) {
    const uint32_t records = readableFields(inspectWireTable(wire, wireBytes));
    for (uint32_t i = 0; i < records; ++i)
        applyLengthRuleToField(wire + kTableHeaderWireSize +
                               static_cast<size_t>(i) * kFieldInfoWireSize);
}

}  // namespace quirn::api
