// The table definition records: TableStructure, TableInfo and FieldInfo in caller form (the
// structs of tov_catalog.h) and wire form (narrow fixed texts, packed records), their
// conversion, and the rule that corrects received field lengths against the field type table.
// Shared by every family that sends or receives table definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/road/layout.h"
#include "api/road/records.h"
#include "api/road/request.h"
#include "proto/layouts.h"
#include "quirn/tov_catalog.h"

namespace quirn::api {

inline constexpr uint32_t kTableInfoWireSize = proto::TableInfoWire::layout.size;
inline constexpr uint32_t kFieldInfoWireSize = proto::FieldInfoWire::layout.size;
inline constexpr uint32_t kTableHeaderWireSize = proto::TableHeadWire::layout.size;
inline constexpr uint32_t kTableHeaderCallerSize = offsetof(TableStructure, fields);
inline constexpr uint32_t kModifyItemWireSize = proto::ModifyItemWire::layout.size;

// Where the fieldCount of TableInfo sits in a wire TableStructure.
inline constexpr uint32_t kWireFieldCountOffset = proto::TableHeadWire::fieldCountAt;
// Where the declared length sits in a wire FieldInfo.
inline constexpr uint32_t kWireFieldLengthOffset = proto::FieldInfoWire::length.offset;

inline constexpr Member kTableInfoMembers[] = {
    QUIRN_U32(TableInfo, value1, proto::TableInfoWire::value1),
    QUIRN_U32(TableInfo, value2, proto::TableInfoWire::value2),
    QUIRN_TEXT(TableInfo, text1, proto::TableInfoWire::text1),
    QUIRN_TEXT(TableInfo, text2, proto::TableInfoWire::text2),
    QUIRN_TEXT(TableInfo, text3, proto::TableInfoWire::text3),
    QUIRN_U16(TableInfo, short1, proto::TableInfoWire::short1),
    QUIRN_U16(TableInfo, short2, proto::TableInfoWire::short2),
    QUIRN_RAW(TableInfo, bytes1, proto::TableInfoWire::bytes1),
    QUIRN_RAW(TableInfo, bytes2, proto::TableInfoWire::bytes2),
    QUIRN_U32(TableInfo, value3, proto::TableInfoWire::value3),
    QUIRN_U32(TableInfo, value4, proto::TableInfoWire::value4),
    QUIRN_TEXT(TableInfo, text4, proto::TableInfoWire::text4),
    QUIRN_U32(TableInfo, value5, proto::TableInfoWire::value5),
    QUIRN_RAW(TableInfo, bytes3, proto::TableInfoWire::bytes3),
    QUIRN_U32(TableInfo, value6, proto::TableInfoWire::value6),
    QUIRN_TEXT(TableInfo, text5, proto::TableInfoWire::text5),
    QUIRN_TEXT(TableInfo, text6, proto::TableInfoWire::text6),
    QUIRN_U32(TableInfo, value7, proto::TableInfoWire::value7),
    QUIRN_U32(TableInfo, fieldCount, proto::TableInfoWire::fieldCount),
    QUIRN_U32(TableInfo, value8, proto::TableInfoWire::value8),
};
inline constexpr Layout kTableInfo{kTableInfoMembers, sizeof(TableInfo),
                                   proto::TableInfoWire::layout};

// The two bit fields of typeWord.
inline constexpr Member kFieldTypeLow =
    QUIRN_BITS_OF(FieldInfo, typeWord, proto::FieldInfoWire::typeLow);
inline constexpr Member kFieldTypeSN =
    QUIRN_BITS_OF(FieldInfo, typeWord, proto::FieldInfoWire::typeSN);

inline constexpr Member kFieldInfoMembers[] = {
    QUIRN_TEXT(FieldInfo, text1, proto::FieldInfoWire::name),
    QUIRN_TEXT(FieldInfo, text2, proto::FieldInfoWire::text2),
    QUIRN_TEXT(FieldInfo, text3, proto::FieldInfoWire::text3),
    kFieldTypeLow,
    kFieldTypeSN,
    QUIRN_U16(FieldInfo, short1, proto::FieldInfoWire::short1),
    QUIRN_U32(FieldInfo, value1, proto::FieldInfoWire::indexType),
    QUIRN_U32(FieldInfo, value2, proto::FieldInfoWire::value2),
    QUIRN_U32(FieldInfo, value3, proto::FieldInfoWire::value3),
    QUIRN_U32(FieldInfo, value4, proto::FieldInfoWire::value4),
    QUIRN_U32(FieldInfo, length, proto::FieldInfoWire::length),
    QUIRN_U32(FieldInfo, value6, proto::FieldInfoWire::value6),
    QUIRN_U32(FieldInfo, value7, proto::FieldInfoWire::value7),
    QUIRN_U16(FieldInfo, short2, proto::FieldInfoWire::short2),
    QUIRN_U16(FieldInfo, short3, proto::FieldInfoWire::short3),
    QUIRN_U32(FieldInfo, value8, proto::FieldInfoWire::value8),
};
inline constexpr Layout kFieldInfo{kFieldInfoMembers, sizeof(FieldInfo),
                                   proto::FieldInfoWire::layout};

// The head of a TableStructure: everything before the field records.
inline constexpr Member kTableHeaderMembers[] = {
    QUIRN_TEXT(TableStructure, name, proto::TableHeadWire::name),
    QUIRN_U32(TableStructure, size, proto::TableHeadWire::size),
    QUIRN_NESTED(TableStructure, info, proto::TableHeadWire::info, kTableInfo),
};
inline constexpr Layout kTableHeader{kTableHeaderMembers, kTableHeaderCallerSize,
                                     proto::TableHeadWire::layout};
static_assert(kTableHeaderMembers[2].wireOffset + kTableInfoMembers[18].wireOffset ==
              kWireFieldCountOffset);
// The size word a create request computes.
inline constexpr const Member& kTableSizeMember = kTableHeaderMembers[1];
// A wire definition as a record list: its fieldCount, then the field records.
inline constexpr RecordsShape kWireFieldList{.countAt = kWireFieldCountOffset,
                                             .recordsAt = kTableHeaderWireSize};

inline constexpr Member kModifyItemMembers[] = {
    QUIRN_TEXT(ModifyItem, text1, proto::ModifyItemWire::field),
    QUIRN_TEXT(ModifyItem, text2, proto::ModifyItemWire::source),
    QUIRN_RAW(ModifyItem, bytes1, proto::ModifyItemWire::bytes1),
};
inline constexpr Layout kModifyItem{kModifyItemMembers, sizeof(ModifyItem),
                                    proto::ModifyItemWire::layout};

// Byte lengths of a definition of n fields in each form.
constexpr int64_t tableWireSize(int64_t fieldCount) {
    return kTableHeaderWireSize + static_cast<int64_t>(kFieldInfoWireSize) * fieldCount;
}
constexpr int64_t tableCallerSize(int64_t fieldCount) {
    return kTableHeaderCallerSize + static_cast<int64_t>(sizeof(FieldInfo)) * fieldCount;
}
static_assert(tableWireSize(0) == 696 && tableWireSize(1) == 912 && tableWireSize(10) == 2856);
static_assert(tableCallerSize(0) == 1272 && tableCallerSize(1) == 1664 &&
              tableCallerSize(10) == 5192);

// The fieldCount of a caller-form definition.
int32_t callerFieldCount(const TableStructure& def);

// What goes into the wire size word: the length just computed (create requests) or the
// caller's own size member, unchanged (modify requests).
enum class SizeWord { kComputed, kCallerValue };

// Appends the wire form of a caller-form definition (1272 + 392 * fieldCount bytes are read
// from def) to a request block. Returns 0, or -1100 for a negative fieldCount or a block too
// large for one request; nothing is appended then.
int32_t packTable(const TableStructure& def, SizeWord size, RequestBlock& out);
// The same into a vector of its own (out gets exactly the wire form, or is left alone).
int32_t packTable(const TableStructure& def, SizeWord size, std::vector<uint8_t>& out);

// What a received wire block holds: whether its header is whole, the fieldCount it states and
// the number of FieldInfo records wholly present.
struct WireTable {
    bool wholeHeader = false;
    int32_t fieldCount = 0;
    uint32_t wholeFields = 0;
    // The fieldCount is not negative and every record it promises arrived.
    bool complete() const {
        return wholeHeader && fieldCount >= 0 && wholeFields >= static_cast<uint32_t>(fieldCount);
    }
};
WireTable inspectWireTable(const uint8_t* wire, size_t wireBytes);

// Unpacks a wire block of wireBytes into a caller form of callerRoom bytes: the header, then
// as many of the promised FieldInfo records as are wholly present and fit. The caller's
// fieldCount names the records written (the server's value when all of them were). Returns
// the caller bytes written, 1272 + 392 * records, or 0 (nothing written) when the header is
// not whole or callerRoom cannot hold it.
size_t unpackTable(const uint8_t* wire, size_t wireBytes, void* caller, size_t callerRoom);

// Unpacks only name, size and info of a wire block (at most wireBytes read, 1272 bytes written).
inline void unpackTableHeader(const uint8_t* wire, size_t wireBytes, void* caller) {
    unpackRecord(kTableHeader, wire, wireBytes, caller);
}

// One record in each direction.
inline void packTableInfo(const TableInfo& info, uint8_t* wire) {
    packRecord(kTableInfo, &info, wire);
}
inline void unpackTableInfo(const uint8_t* wire, size_t wireBytes, TableInfo* info) {
    unpackRecord(kTableInfo, wire, wireBytes, info);
}
inline void packFieldInfo(const FieldInfo& field, uint8_t* wire) {
    packRecord(kFieldInfo, &field, wire);
}
inline void unpackFieldInfo(const uint8_t* wire, size_t wireBytes, FieldInfo* field) {
    unpackRecord(kFieldInfo, wire, wireBytes, field);
}

// Corrects the declared lengths of the FieldInfo records of a received wire block against the
// field type table: a type that keeps its declared length is capped at the type's length,
// any other known type gets the type's length. Unknown types are left alone; only records
// that are wholly present are touched.
void applyLengthRule(uint8_t* wire, size_t wireBytes);

// The same rule for one wire FieldInfo of at least 216 bytes.
void applyLengthRuleToField(uint8_t* wireField);
// The same rule with the row of the field type table given (rows outside it leave the record
// alone), for replies that name the type by its row instead of typeSN.
void applyTypeLength(uint8_t* wireField, int64_t row);

}  // namespace quirn::api
