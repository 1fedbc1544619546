// The table definition record as the library sends and reads it: a head (the table's name
// first, the size word and the field count inside it), then one field record per field, both as
// the shared wire rows describe them. Every part of quirnd that reads or writes one takes its
// layout from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/ansi_text.h"
#include "proto/layouts.h"

namespace quirnd::table_record {

using Head = quirn::proto::TableHeadWire;
using Field = quirn::proto::FieldInfoWire;

inline constexpr size_t kNameSize = Head::name.width;  // the table's name, ANSI, zero-padded
inline constexpr size_t kHeadSize = Head::layout.size;
inline constexpr size_t kFieldSize = Field::layout.size;
inline constexpr size_t kSizeWordAt = Head::size.offset;
inline constexpr size_t kFieldCountAt = Head::fieldCountAt;
inline constexpr int kMaxFields = 2000;  // SQLite's column limit

// Field types by number (1024 + row of the field type table).
enum : int {
    kInteger = 1024,
    kDate,
    kTime,
    kNum,
    kInt64,
    kAuto,
    kChar,
    kVchar,
    kMvchar,
    kLmvchar,
    kVector,
    kMtext,
    kLtext,
    kVirtual,
    kSob,
    kLob,
    kDob,
    kDocument,
    kDocpath,
    kTname,
    kTaname,
    kRecordId,
    kRelevant,
    kSnapshot,
    kXml,
    kPtext
};
inline constexpr int kFirstType = kInteger;
inline constexpr int kLastType = kPtext;

// Writes a table's name (UTF-8) into a definition record, in the ANSI code page, over the name
// it held; a record shorter than the name's room is left as it is.
inline void setName(std::vector<uint8_t>& record, std::string_view utf8) {
    if (record.size() < kNameSize) return;
    std::memset(record.data(), 0, kNameSize);
    const std::string ansi = ansiFit(utf8, kNameSize - 1);
    std::memcpy(record.data(), ansi.data(), ansi.size());
}

}  // namespace quirnd::table_record
