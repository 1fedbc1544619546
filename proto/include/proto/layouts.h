// The wire form of the records the library and quirnd both read and write: for each member its
// kind, where it starts and how many bytes it takes, and the record's size. The library adds the
// caller form to these rows (its layout tables take their wire side from here and do not compile
// when they stray from it); quirnd reads and writes the members by name through the helpers at
// the end, so the two sides cannot drift apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "proto/bytes.h"

namespace quirn::proto {

enum class WireKind : uint8_t {
    kText,      // a zero-padded narrow (ANSI) text of width bytes; the caller form is UTF-16
    kUtf8Text,  // the same with UTF-8 on the wire
    kU8,
    kU16,
    kU32,
    kU64,
    kBytes,   // width raw bytes, the same in both forms (opaque members)
    kRecord,  // a nested record described by its own rows
    kBits,    // one bit field of a little-endian word of width bytes (2 or 4); several bit
              // members may share one word
};

struct WireLayout;

// One member of a wire record.
struct WireMember {
    WireKind kind;
    uint32_t offset;
    uint32_t width;                   // bytes on the wire
    const WireLayout* sub = nullptr;  // kRecord: the nested record's rows
    uint8_t shift = 0;                // kBits: the field's lowest bit within its word
    uint8_t bits = 0;                 // kBits: the field's number of bits

    constexpr uint32_t end() const { return offset + width; }
};

// The members of one wire record in offset order, and its size.
struct WireLayout {
    const WireMember* rows;
    uint32_t count;
    uint32_t size;

    // Checked where it is declared: a member outside the record, out of order or overlapping
    // the one before (other than bit fields of one word) does not compile.
    template <size_t N>
    consteval WireLayout(const WireMember (&m)[N], uint32_t size_)
        : rows(m), count(N), size(size_) {
        for (size_t i = 0; i < N; ++i) {
            if (m[i].end() > size_ || m[i].end() < m[i].offset)
                throw "a member lies outside its record";
            if (m[i].kind == WireKind::kBits &&
                (m[i].bits == 0 || m[i].shift + m[i].bits > m[i].width * 8))
                throw "a bit field lies outside its word";
            // row::record takes the nested rows by reference, so sub is never null here.
            if (m[i].kind == WireKind::kRecord && m[i].sub->size != m[i].width)
                throw "a nested record is not as wide as its rows";
            if (i == 0) continue;
            const bool sameWord = m[i].kind == WireKind::kBits &&
                                  m[i - 1].kind == WireKind::kBits &&
                                  m[i].offset == m[i - 1].offset && m[i].width == m[i - 1].width;
            if (!sameWord && m[i].offset < m[i - 1].end())
                throw "members overlap or are out of order";
        }
    }
};

// Row makers.
namespace row {
constexpr WireMember text(uint32_t offset, uint32_t bytes) {
    return {WireKind::kText, offset, bytes};
}
constexpr WireMember utf8Text(uint32_t offset, uint32_t bytes) {
    return {WireKind::kUtf8Text, offset, bytes};
}
constexpr WireMember u8(uint32_t offset) {
    return {WireKind::kU8, offset, 1};
}
constexpr WireMember u16(uint32_t offset) {
    return {WireKind::kU16, offset, 2};
}
constexpr WireMember u32(uint32_t offset) {
    return {WireKind::kU32, offset, 4};
}
constexpr WireMember u64(uint32_t offset) {
    return {WireKind::kU64, offset, 8};
}
constexpr WireMember bytes(uint32_t offset, uint32_t n) {
    return {WireKind::kBytes, offset, n};
}
constexpr WireMember record(uint32_t offset, const WireLayout& sub) {
    return {WireKind::kRecord, offset, sub.size, &sub};
}
constexpr WireMember bits16(uint32_t offset, uint8_t shift, uint8_t bits) {
    return {WireKind::kBits, offset, 2, nullptr, shift, bits};
}
constexpr WireMember bits32(uint32_t offset, uint8_t shift, uint8_t bits) {
    return {WireKind::kBits, offset, 4, nullptr, shift, bits};
}
}  // namespace row

// ---- accounts, groups and rights ----

struct UserInfoWire {
    static constexpr WireMember name = row::text(0, 64);
    static constexpr WireMember password = row::text(64, 64);
    static constexpr WireMember role = row::u32(128);
    static constexpr WireMember value2 = row::u32(132);
    static constexpr WireMember text2 = row::text(136, 128);
    static constexpr WireMember text3 = row::text(264, 64);
    static constexpr WireMember text4 = row::text(328, 32);
    static constexpr WireMember text5 = row::text(360, 32);
    static constexpr WireMember value3 = row::u32(392);
    static constexpr WireMember value4 = row::u32(396);
    static constexpr WireMember rows[] = {name,  password, role,  value2, text2,
                                          text3, text4,    text5, value3, value4};
    static constexpr WireLayout layout{rows, 400};
};

struct GroupInfoWire {
    static constexpr WireMember value1 = row::u32(0);
    static constexpr WireMember name = row::text(4, 64);
    static constexpr WireMember text1 = row::text(68, 128);
    static constexpr WireMember rows[] = {value1, name, text1};
    static constexpr WireLayout layout{rows, 196};
};

// An account or a group named by a request: kind says which.
struct AccountRefWire {
    static constexpr WireMember kind = row::u32(0);
    static constexpr WireMember name = row::text(4, 64);
    static constexpr WireMember rows[] = {kind, name};
    static constexpr WireLayout layout{rows, 68};
};

// A grantee and what a grant is about (a table, a table's field list, or the database).
struct RightItemWire {
    static constexpr WireMember kind = row::u32(0);
    static constexpr WireMember name = row::text(4, 64);
    static constexpr WireMember object = row::text(68, 128);
    static constexpr WireMember rows[] = {kind, name, object};
    static constexpr WireLayout layout{rows, 196};
};

// The fixed part of one entry of a bulk grant: its length word, then a right item; the entry's
// terminated value text follows at layout.size.
struct RightGrantWire {
    static constexpr WireMember length = row::u32(0);
    static constexpr WireMember kind = row::u32(4);
    static constexpr WireMember name = row::text(8, 64);
    static constexpr WireMember object = row::text(72, 128);
    static constexpr WireMember rows[] = {length, kind, name, object};
    static constexpr WireLayout layout{rows, 200};
};

// ---- server settings and sessions ----

// The server's settings: 366 bytes and a 2-byte end gap.
struct SystemInfoWire {
    static constexpr WireMember text1 = row::text(0, 16);
    static constexpr WireMember value1 = row::u32(16);
    static constexpr WireMember value2 = row::u32(20);
    static constexpr WireMember value3 = row::u32(24);
    static constexpr WireMember value4 = row::u32(28);
    static constexpr WireMember value5 = row::u32(32);
    static constexpr WireMember value6 = row::u32(36);
    static constexpr WireMember value7 = row::u32(40);
    static constexpr WireMember value8 = row::u32(44);
    static constexpr WireMember value9 = row::u32(48);
    static constexpr WireMember tableCount = row::u32(52);
    static constexpr WireMember viewCount = row::u32(56);
    static constexpr WireMember value12 = row::u32(60);
    static constexpr WireMember value13 = row::u32(64);
    static constexpr WireMember byte1 = row::u8(68);
    static constexpr WireMember logDays = row::u32(72);
    static constexpr WireMember value15 = row::u32(76);
    static constexpr WireMember value16 = row::u32(80);
    static constexpr WireMember value17 = row::u32(84);
    static constexpr WireMember text2 = row::text(88, 260);
    static constexpr WireMember text3 = row::text(348, 18);
    static constexpr WireMember rows[] = {
        text1,  value1,  value2,  value3,     value4,    value5,  value6,
        value7, value8,  value9,  tableCount, viewCount, value12, value13,
        byte1,  logDays, value15, value16,    value17,   text2,   text3,
    };
    static constexpr WireLayout layout{rows, 368};

    // The same record with value1 to value17 as one block of 72 bytes, the gap after byte1
    // included, for a reader that takes the numbers as they came.
    static constexpr WireMember values = row::bytes(16, 72);
    static constexpr WireMember blockRows[] = {text1, values, text2, text3};
    static constexpr WireLayout asBlock{blockRows, 368};
};

// The extended settings: a size word, the settings block (its end gap is the gap before
// value18), then the rest.
struct SystemInfoExWire {
    // Not one of the rows: the reply states its own size here, and the library keeps the size
    // word its caller set.
    static constexpr WireMember sizeWord = row::u32(0);
    static constexpr WireMember base = row::record(4, SystemInfoWire::asBlock);
    static constexpr WireMember value18 = row::u32(372);
    static constexpr WireMember value19 = row::u32(376);
    static constexpr WireMember bytes1 = row::bytes(380, 1024);
    static constexpr WireMember text4 = row::text(1404, 16);
    static constexpr WireMember text5 = row::text(1420, 16);
    static constexpr WireMember text6 = row::text(1436, 16);
    static constexpr WireMember text7 = row::text(1452, 16);
    static constexpr WireMember bytes2 = row::bytes(1468, 8);
    static constexpr WireMember text8 = row::text(1476, 32);
    static constexpr WireMember text9 = row::text(1508, 256);
    static constexpr WireMember rows[] = {base,  value18, value19, bytes1, text4, text5,
                                          text6, text7,   bytes2,  text8,  text9};
    static constexpr WireLayout layout{rows, 1764};
};

// One session of the server's list.
struct OnlineUserWire {
    static constexpr WireMember number = row::u32(0);
    static constexpr WireMember role = row::u32(4);
    static constexpr WireMember loginTime = row::u32(8);
    static constexpr WireMember idleSeconds = row::u32(12);
    static constexpr WireMember own = row::u32(16);
    static constexpr WireMember user = row::text(20, 64);
    static constexpr WireMember peer = row::text(84, 32);
    static constexpr WireMember clientAddress = row::text(116, 16);
    static constexpr WireMember rows[] = {number, role, loginTime, idleSeconds,
                                          own,    user, peer,      clientAddress};
    static constexpr WireLayout layout{rows, 132};
};

// ---- table definitions ----

struct TableInfoWire {
    static constexpr WireMember value1 = row::u32(0);
    static constexpr WireMember value2 = row::u32(4);
    static constexpr WireMember text1 = row::text(8, 128);
    static constexpr WireMember text2 = row::text(136, 128);
    static constexpr WireMember text3 = row::text(264, 16);
    static constexpr WireMember short1 = row::u16(280);
    static constexpr WireMember short2 = row::u16(282);
    static constexpr WireMember bytes1 = row::bytes(284, 9);
    static constexpr WireMember bytes2 = row::bytes(293, 27);
    static constexpr WireMember value3 = row::u32(320);
    static constexpr WireMember value4 = row::u32(324);
    static constexpr WireMember text4 = row::text(328, 16);
    static constexpr WireMember value5 = row::u32(344);
    static constexpr WireMember bytes3 = row::bytes(348, 40);
    static constexpr WireMember value6 = row::u32(388);
    static constexpr WireMember text5 = row::text(392, 16);
    static constexpr WireMember text6 = row::text(408, 16);
    static constexpr WireMember value7 = row::u32(424);
    static constexpr WireMember fieldCount = row::u32(428);
    static constexpr WireMember value8 = row::u32(432);
    static constexpr WireMember rows[] = {
        value1, value2, text1,  text2,  text3,  short1, short2, bytes1, bytes2,     value3,
        value4, text4,  value5, bytes3, value6, text5,  text6,  value7, fieldCount, value8};
    static constexpr WireLayout layout{rows, 436};
};

// One field of a definition. The type word holds the type's low bits and its number.
struct FieldInfoWire {
    static constexpr WireMember name = row::text(0, 64);
    static constexpr WireMember text2 = row::text(64, 64);
    static constexpr WireMember text3 = row::text(128, 48);
    static constexpr WireMember typeLow = row::bits16(176, 0, 4);
    static constexpr WireMember typeSN = row::bits16(176, 4, 12);
    static constexpr WireMember short1 = row::u16(178);
    static constexpr WireMember indexType = row::u32(180);
    static constexpr WireMember value2 = row::u32(184);
    static constexpr WireMember value3 = row::u32(188);
    static constexpr WireMember value4 = row::u32(192);
    static constexpr WireMember length = row::u32(196);
    static constexpr WireMember value6 = row::u32(200);
    static constexpr WireMember value7 = row::u32(204);
    static constexpr WireMember short2 = row::u16(208);
    static constexpr WireMember short3 = row::u16(210);
    static constexpr WireMember value8 = row::u32(212);
    static constexpr WireMember rows[] = {name,      text2,  text3,  typeLow, typeSN, short1,
                                          indexType, value2, value3, value4,  length, value6,
                                          value7,    short2, short3, value8};
    static constexpr WireLayout layout{rows, 216};
};

// The head of a definition: the table's name, the size word and the table's facts; the field
// records follow it.
struct TableHeadWire {
    static constexpr WireMember name = row::text(0, 256);
    static constexpr WireMember size = row::u32(256);
    static constexpr WireMember info = row::record(260, TableInfoWire::layout);
    static constexpr WireMember rows[] = {name, size, info};
    static constexpr WireLayout layout{rows, 696};

    // The field count seen from the start of the definition.
    static constexpr uint32_t fieldCountAt = info.offset + TableInfoWire::fieldCount.offset;
    // Where field record i starts.
    static constexpr size_t fieldAt(size_t i) {
        return layout.size + static_cast<size_t>(FieldInfoWire::layout.size) * i;
    }
};

// One item of a table change: a field of the new definition and the old field its values come
// from.
struct ModifyItemWire {
    static constexpr WireMember field = row::text(0, 128);
    static constexpr WireMember source = row::text(128, 128);
    static constexpr WireMember bytes1 = row::bytes(256, 32);
    static constexpr WireMember rows[] = {field, source, bytes1};
    static constexpr WireLayout layout{rows, 288};
};

// ---- scheduled events, backups and the server's files ----

// When an event runs: its first run, the seconds between runs and the event it names.
struct EventPlanWire {
    static constexpr WireMember start = row::u32(0);
    static constexpr WireMember every = row::u32(4);
    static constexpr WireMember event = row::u32(8);
    static constexpr WireMember rows[] = {start, every, event};
    static constexpr WireLayout layout{rows, 12};
};

// One scheduled event of the server's list. Its plan travels as the bytes of an EventPlanWire.
struct EventEntryWire {
    static constexpr WireMember id = row::u32(0);
    static constexpr WireMember plan = row::bytes(4, EventPlanWire::layout.size);
    static constexpr WireMember lastResult = row::u32(16);
    static constexpr WireMember text = row::text(20, 256);
    static constexpr WireMember rows[] = {id, plan, lastResult, text};
    static constexpr WireLayout layout{rows, 276};
};

struct TableBackupRequestWire {
    static constexpr WireMember value1 = row::u32(0);
    static constexpr WireMember table = row::text(4, 128);
    static constexpr WireMember name = row::text(132, 260);
    static constexpr WireMember rows[] = {value1, table, name};
    static constexpr WireLayout layout{rows, 392};
};

struct FileTableRequestWire {
    static constexpr WireMember table = row::text(0, 256);
    static constexpr WireMember name = row::text(256, 256);
    static constexpr WireMember value1 = row::u32(512);
    static constexpr WireMember value2 = row::u32(516);
    static constexpr WireMember rows[] = {table, name, value1, value2};
    static constexpr WireLayout layout{rows, 520};
};

struct BackupRequestWire {
    static constexpr WireMember short1 = row::u16(0);
    static constexpr WireMember short2 = row::u16(2);
    static constexpr WireMember short3 = row::u16(4);
    static constexpr WireMember short4 = row::u16(6);
    static constexpr WireMember value1 = row::u32(8);
    static constexpr WireMember name = row::text(12, 128);
    static constexpr WireMember text2 = row::text(140, 260);
    static constexpr WireMember bytes1 = row::bytes(400, 12);
    static constexpr WireMember rows[] = {short1, short2, short3, short4,
                                          value1, name,   text2,  bytes1};
    static constexpr WireLayout layout{rows, 412};
};

// The heads of the record-set requests.

// The first 12 bytes of a record set's handle: enough for quirnd to find the set again.
struct QueryKeyWire {
    static constexpr WireMember queryNo = row::u32(0);
    static constexpr WireMember recCount = row::u32(4);
    static constexpr WireMember check = row::u32(8);
    static constexpr WireMember rows[] = {queryNo, recCount, check};
    static constexpr WireLayout layout{rows, 12};
};

// A whole handle as quirnd hands it out: the key, the record position, the field a field read
// asks about (0 as handed out), and the set's field count with its writable bit.
struct RecordSetHandleWire {
    static constexpr WireMember queryNo = row::u32(0);
    static constexpr WireMember recCount = row::u32(4);
    static constexpr WireMember check = row::u32(8);
    static constexpr WireMember curRec = row::u32(12);
    static constexpr WireMember field = row::u32(16);
    static constexpr WireMember shape = row::u32(20);
    static constexpr WireMember rows[] = {queryNo, recCount, check, curRec, field, shape};
    static constexpr WireLayout layout{rows, 24};
};

// The read options of the field, bulk and XML reads; bit 0 of flags asks for UTF-8 values.
struct ReadParamsWire {
    static constexpr WireMember value = row::u32(0);
    static constexpr WireMember flags = row::u8(4);
    static constexpr WireMember text1 = row::text(5, 16);
    static constexpr WireMember text2 = row::text(21, 16);
    static constexpr WireMember rows[] = {value, flags, text1, text2};
    static constexpr WireLayout layout{rows, 37};
};

// One field of one record: the read options, then (after 3 bytes of alignment) the handle,
// whose record position names the record, and the field's number.
struct ColDataRequestWire {
    static constexpr WireMember params = row::record(0, ReadParamsWire::layout);
    static constexpr WireMember set = row::record(40, RecordSetHandleWire::layout);
    static constexpr WireMember field = row::u32(64);
    static constexpr WireMember rows[] = {params, set, field};
    static constexpr WireLayout layout{rows, 68};
};

// The head of a bulk read: from which record, the read options (their value is the most bytes
// of the reply, 0 for the server's limit) and the count of field numbers that follow the head.
struct BulkReadHeadWire {
    static constexpr WireMember key = row::record(0, QueryKeyWire::layout);
    static constexpr WireMember first = row::u32(12);
    static constexpr WireMember params = row::record(16, ReadParamsWire::layout);
    static constexpr WireMember count = row::u32(56);
    static constexpr WireMember rows[] = {key, first, params, count};
    static constexpr WireLayout layout{rows, 60};
};

// The head of a BLOB read or write: the record and field, arg3 (a read's offset into the value,
// a write's flags) and a byte count (the reader's room; the length of the data that follows the
// head of a write).
struct BlobHeadWire {
    static constexpr WireMember key = row::record(0, QueryKeyWire::layout);
    static constexpr WireMember rec = row::u32(12);
    static constexpr WireMember field = row::u32(16);
    static constexpr WireMember arg3 = row::u32(20);
    static constexpr WireMember length = row::u32(24);
    static constexpr WireMember rows[] = {key, rec, field, arg3, length};
    static constexpr WireLayout layout{rows, 28};
};

// The head of added or appended records: the table and the length of the text that follows.
struct RecordTextHeadWire {
    static constexpr WireMember table = row::text(0, 256);
    static constexpr WireMember length = row::u32(256);
    static constexpr WireMember rows[] = {table, length};
    static constexpr WireLayout layout{rows, 260};
};

// The first block of an XML field read: the handle (its record position names the record) and
// the read options, padded to 72 bytes.
struct XmlFieldWire {
    static constexpr WireMember set = row::record(0, RecordSetHandleWire::layout);
    static constexpr WireMember params = row::record(24, ReadParamsWire::layout);
    static constexpr WireMember rows[] = {set, params};
    static constexpr WireLayout layout{rows, 72};
};

// The head of a keyword marking: the room of the text, the two marks, and the length of the
// keywords' field that follows the head.
struct MarkHeadWire {
    static constexpr WireMember textLen = row::u32(0);
    static constexpr WireMember mark1 = row::text(8, 16);
    static constexpr WireMember mark2 = row::text(24, 16);
    static constexpr WireMember wordsLen = row::u32(40);
    static constexpr WireMember rows[] = {textLen, mark1, mark2, wordsLen};
    static constexpr WireLayout layout{rows, 44};
};

// What a record output writes: the export's name, a second name, the most records (0: all) and
// its flags.
struct ExportNamesWire {
    static constexpr WireMember name = row::text(0, 256);
    static constexpr WireMember text2 = row::text(256, 256);
    static constexpr WireMember most = row::u32(512);
    static constexpr WireMember flags = row::u32(516);
    static constexpr WireMember rows[] = {name, text2, most, flags};
    static constexpr WireLayout layout{rows, 520};
};

// The head of a record output: the size of the whole request, then the names; the body (the
// query) follows the head up to that size.
struct ExportHeadWire {
    static constexpr WireMember size = row::u32(0);
    static constexpr WireMember names = row::record(4, ExportNamesWire::layout);
    static constexpr WireMember rows[] = {size, names};
    static constexpr WireLayout layout{rows, 524};
};

// (record-set heads: end)

// The records of the server's files, configuration files, cluster, storage and logins.

// The two paths of a copy or a rename in the server's file area: from where, to where.
struct PathPairWire {
    static constexpr WireMember source = row::text(0, 260);
    static constexpr WireMember target = row::text(260, 260);
    static constexpr WireMember rows[] = {source, target};
    static constexpr WireLayout layout{rows, 520};
};

// The head of a file block: the path, the offset, the mode of a write and the length. A write
// sends Length bytes of data and a zero word behind it; a read leaves the mode zero and sends
// the same members in a block of 332 bytes whose rest is zero.
struct FileBlockWire {
    static constexpr WireMember path = row::text(0, 260);
    static constexpr WireMember offset = row::u32(260);
    static constexpr WireMember mode = row::u32(264);
    static constexpr WireMember length = row::u32(268);
    static constexpr WireMember rows[] = {path, offset, mode, length};
    static constexpr WireLayout layout{rows, 272};
    static constexpr WireLayout asRead{rows, 332};
};

// The head of one entry of a configuration file: the file, the section, the key and the size
// of the value field, which starts at layout.size (a read sends 4 bytes there instead).
struct IniEntryWire {
    static constexpr WireMember file = row::text(0, 260);
    static constexpr WireMember section = row::text(260, 32);
    static constexpr WireMember key = row::text(292, 32);
    static constexpr WireMember length = row::u32(324);
    static constexpr WireMember rows[] = {file, section, key, length};
    static constexpr WireLayout layout{rows, 328};
};

// What of the cluster log is asked for: the account, the day it starts, the kind of entry
// (empty: all of them) and the entry after which it starts.
struct ClusterLogQueryWire {
    static constexpr WireMember account = row::text(0, 256);
    static constexpr WireMember day = row::text(256, 16);
    static constexpr WireMember kind = row::text(272, 16);
    static constexpr WireMember after = row::u32(288);
    static constexpr WireMember rows[] = {account, day, kind, after};
    static constexpr WireLayout layout{rows, 292};
};

// One entry of the cluster log: its number, when it happened, its kind and its note.
struct ClusterLogRecordWire {
    static constexpr WireMember id = row::u32(0);
    static constexpr WireMember at = row::u32(4);
    static constexpr WireMember kind = row::u32(8);
    static constexpr WireMember text = row::text(12, 64);
    static constexpr WireMember rows[] = {id, at, kind, text};
    static constexpr WireLayout layout{rows, 76};
    // The same record with the three numbers as one block of 12 bytes, for a reader that
    // keeps them as they came.
    static constexpr WireMember head = row::bytes(0, 12);
    static constexpr WireMember blockRows[] = {head, text};
    static constexpr WireLayout asBlock{blockRows, 76};
};

// The fixed part of a storage space's facts; its text of textUnits UTF-16 units (terminator
// included) follows at layout.size as narrow bytes and a zero byte. The two bytes behind
// shortValue are left zero.
struct StorageSpaceWire {
    static constexpr WireMember name1 = row::text(0, 128);
    static constexpr WireMember name2 = row::text(128, 128);
    static constexpr WireMember shortValue = row::u16(256);
    static constexpr WireMember value = row::u32(260);
    static constexpr WireMember textUnits = row::u32(264);
    static constexpr WireMember rows[] = {name1, name2, shortValue, value, textUnits};
    static constexpr WireLayout layout{rows, 268};
};

// A table that stands for a table of another host: the seconds a call to it may take, the
// host's port, the local name, the host, the table there, and the account and password there.
struct RemoteTableWire {
    static constexpr WireMember seconds = row::u32(0);
    static constexpr WireMember port = row::u16(4);
    static constexpr WireMember local = row::text(6, 256);
    static constexpr WireMember host = row::text(262, 256);
    static constexpr WireMember farTable = row::text(518, 256);
    static constexpr WireMember account = row::text(774, 256);
    static constexpr WireMember password = row::text(1030, 256);
    static constexpr WireMember rows[] = {seconds, port, local, host, farTable, account, password};
    static constexpr WireLayout layout{rows, 1286};
};

// A remote table's new host: the table, the port, the host, the account and the password
// there, and two zero bytes.
struct RemoteHostWire {
    static constexpr WireMember table = row::u32(0);
    static constexpr WireMember port = row::u16(4);
    static constexpr WireMember host = row::text(6, 32);
    static constexpr WireMember account = row::text(38, 64);
    static constexpr WireMember password = row::text(102, 32);
    static constexpr WireMember rows[] = {table, port, host, account, password};
    static constexpr WireLayout layout{rows, 136};
};

// The header of a message as an event's head carries it: the version, the command word, the
// message's whole length, the serial and the session.
struct MessageHeaderWire {
    static constexpr WireMember version = row::u32(0);
    static constexpr WireMember command = row::u32(4);
    static constexpr WireMember total = row::u32(8);
    static constexpr WireMember serial = row::u32(12);
    static constexpr WireMember session = row::bytes(16, 8);
    static constexpr WireMember rows[] = {version, command, total, serial, session};
    static constexpr WireLayout layout{rows, 24};
};

// The head of an event handed to the server: the head's length word (the message's and 20),
// the plan, the length of the event's own message and that message's header. The message's
// body follows at layout.size.
struct EventHeadWire {
    static constexpr WireMember size = row::u32(0);
    static constexpr WireMember plan = row::record(4, EventPlanWire::layout);
    static constexpr WireMember length = row::u32(16);
    static constexpr WireMember message = row::record(20, MessageHeaderWire::layout);
    static constexpr WireMember rows[] = {size, plan, length, message};
    static constexpr WireLayout layout{rows, 44};
};

// Which lines of a log file are asked for: the first (from 0), the caller's room in UTF-16
// units and the day (YYYYMMDD, 0 for today).
struct LogLinesRequestWire {
    static constexpr WireMember first = row::u32(0);
    static constexpr WireMember room = row::u32(4);
    static constexpr WireMember day = row::u32(8);
    static constexpr WireMember rows[] = {first, room, day};
    static constexpr WireLayout layout{rows, 12};
};

// A login: the account's name and password and the client's own address.
struct LoginBlockWire {
    static constexpr WireMember name = row::text(0, 64);
    static constexpr WireMember password = row::text(64, 32);
    static constexpr WireMember address = row::text(96, 16);
    static constexpr WireMember rows[] = {name, password, address};
    static constexpr WireLayout layout{rows, 112};
};

// The answer to a login: a one, the session, the account's role, its name and the server's
// name; the rest of its 132 bytes is zero.
struct LoginReplyWire {
    static constexpr WireMember one = row::u32(0);
    static constexpr WireMember session0 = row::u32(4);
    static constexpr WireMember session1 = row::u32(8);
    static constexpr WireMember role = row::u32(12);
    static constexpr WireMember name = row::text(16, 64);
    static constexpr WireMember server = row::text(80, 32);
    static constexpr WireMember rows[] = {one, session0, session1, role, name, server};
    static constexpr WireLayout layout{rows, 132};
};

// (files and cluster: end)

// The server's figures of one disk.
struct DiskInfoWire {
    static constexpr WireMember totalMb = row::u32(0);
    static constexpr WireMember freeMb = row::u32(4);
    static constexpr WireMember blockSize = row::u32(8);
    static constexpr WireMember rows[] = {totalMb, freeMb, blockSize};
    static constexpr WireLayout layout{rows, 12};
    // The same 12 bytes taken as they came.
    static constexpr WireMember data = row::bytes(0, 12);
    static constexpr WireMember blockRows[] = {data};
    static constexpr WireLayout asBlock{blockRows, 12};
};

struct DirEntryWire {
    static constexpr WireMember name = row::text(0, 256);
    static constexpr WireMember value = row::u32(256);
    static constexpr WireMember rows[] = {name, value};
    static constexpr WireLayout layout{rows, 260};
};

// ---- helpers: one member of a record that starts at `at` ----
//
// Every read checks that the member lies wholly within the reader; false, and out untouched for
// numbers, when it does not. A member of the wrong kind for the helper fails the same way.

inline bool memberIn(const wire::Reader& r, size_t at, const WireMember& m) {
    return at <= r.size() && r.has(at + m.offset, m.width);
}
inline bool readText(const wire::Reader& r, size_t at, const WireMember& m, std::string& out) {
    if (m.kind != WireKind::kText && m.kind != WireKind::kUtf8Text) return false;
    return at <= r.size() && r.fixedText(at + m.offset, m.width, out);
}
inline bool readU32(const wire::Reader& r, size_t at, const WireMember& m, uint32_t& v) {
    return m.kind == WireKind::kU32 && at <= r.size() && r.u32(at + m.offset, v);
}
inline bool readI32(const wire::Reader& r, size_t at, const WireMember& m, int32_t& v) {
    return m.kind == WireKind::kU32 && at <= r.size() && r.i32(at + m.offset, v);
}
// The value of a bit field.
inline bool readBits(const wire::Reader& r, size_t at, const WireMember& m, uint32_t& v) {
    if (m.kind != WireKind::kBits || !memberIn(r, at, m)) return false;
    const uint8_t* p = r.data() + at + m.offset;
    const uint32_t word = m.width == 2 ? wire::getU16le(p) : wire::getU32le(p);
    v = m.bits >= 32 ? word >> m.shift : (word >> m.shift) & ((1u << m.bits) - 1u);
    return true;
}
// The text that follows a record: from `at + layout.size` up to its first zero.
inline std::string textAfter(const wire::Reader& r, size_t at, const WireLayout& layout) {
    return at <= r.size() ? r.textFrom(at + layout.size) : std::string();
}

// Appends one zero-filled record to a writer and fills its members in place. A member that does
// not lie within the record, or whose kind does not fit the call, is not written.
class RecordWriter {
  public:
    RecordWriter(wire::Writer& w, const WireLayout& layout)
        : w_(w), start_(w.size()), size_(layout.size) {
        w.zeros(layout.size);
    }

    RecordWriter& u32(const WireMember& m, uint32_t v) {
        if (m.kind == WireKind::kU32 && fits(m)) wire::putU32le(at(m), v);
        return *this;
    }
    RecordWriter& i32(const WireMember& m, int32_t v) { return u32(m, static_cast<uint32_t>(v)); }
    RecordWriter& u16(const WireMember& m, uint16_t v) {
        if (m.kind == WireKind::kU16 && fits(m)) wire::putU16le(at(m), v);
        return *this;
    }
    RecordWriter& u8(const WireMember& m, uint8_t v) {
        if (m.kind == WireKind::kU8 && fits(m)) *at(m) = v;
        return *this;
    }
    // Sets a bit field, leaving the other bits of its word as they are.
    RecordWriter& bits(const WireMember& m, uint32_t v) {
        if (m.kind != WireKind::kBits || !fits(m) || m.bits == 0 || m.bits > 31) return *this;
        uint8_t* p = at(m);
        const uint32_t mask = ((1u << m.bits) - 1u) << m.shift;
        const uint32_t word = m.width == 2 ? wire::getU16le(p) : wire::getU32le(p);
        const uint32_t next = (word & ~mask) | ((v << m.shift) & mask);
        if (m.width == 2)
            wire::putU16le(p, static_cast<uint16_t>(next));
        else
            wire::putU32le(p, next);
        return *this;
    }
    // At most width - 1 bytes of the text, so that a zero always ends it.
    RecordWriter& text(const WireMember& m, std::string_view s) {
        if ((m.kind == WireKind::kText || m.kind == WireKind::kUtf8Text) && fits(m) && m.width > 0)
            std::memcpy(at(m), s.data(), std::min<size_t>(s.size(), m.width - 1));
        return *this;
    }
    // At most width bytes; the rest of the member stays zero.
    RecordWriter& bytes(const WireMember& m, const void* p, size_t n) {
        if ((m.kind == WireKind::kBytes || m.kind == WireKind::kRecord) && fits(m))
            std::memcpy(at(m), p, std::min<size_t>(n, m.width));
        return *this;
    }
    // Where the record starts in the writer's bytes.
    size_t start() const { return start_; }

  private:
    bool fits(const WireMember& m) const {
        return m.offset <= size_ && m.width <= size_ - m.offset;
    }
    uint8_t* at(const WireMember& m) { return w_.bytes().data() + start_ + m.offset; }

    wire::Writer& w_;
    size_t start_;
    size_t size_;
};

}  // namespace quirn::proto
