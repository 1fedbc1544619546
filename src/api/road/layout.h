// Record layouts as data: where each member of a record sits in the caller's form and on the
// wire, and the one packing and unpacking code that converts between the two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/road/road.h"
#include "proto/layouts.h"

namespace quirn::api {

// The kinds of the wire rows: caller texts are UTF-16 of as many units as the wire text has
// bytes; numbers, raw bytes, nested records and bit fields are as wide in both forms.
using Kind = proto::WireKind;

struct Layout;

// Where one member sits in the caller form and on the wire.
struct Member {
    Kind kind;
    uint32_t callerOffset;
    uint32_t wireOffset;
    uint32_t units;               // texts: units per form; bytes: byte count; numbers: unused
    const Layout* sub = nullptr;  // kRecord: the nested record's layout
    uint8_t shift = 0;            // kBits: the field's lowest bit within its word
    uint8_t width = 0;            // kBits: the field's number of bits

    constexpr uint32_t callerBytes() const;
    constexpr uint32_t wireBytes() const;
    // Whether the member's wire side is the shared row's: kind, offset, width, bits, sub-record.
    constexpr bool sameWire(const proto::WireMember& w) const;
};
constexpr Member text(uint32_t callerOffset, uint32_t wireOffset, uint32_t units) {
    return {Kind::kText, callerOffset, wireOffset, units};
}
constexpr Member utf8Text(uint32_t callerOffset, uint32_t wireOffset, uint32_t units) {
    return {Kind::kUtf8Text, callerOffset, wireOffset, units};
}
constexpr Member u8(uint32_t callerOffset, uint32_t wireOffset) {
    return {Kind::kU8, callerOffset, wireOffset, 1};
}
constexpr Member u16(uint32_t callerOffset, uint32_t wireOffset) {
    return {Kind::kU16, callerOffset, wireOffset, 2};
}
constexpr Member u32(uint32_t callerOffset, uint32_t wireOffset) {
    return {Kind::kU32, callerOffset, wireOffset, 4};
}
constexpr Member u64(uint32_t callerOffset, uint32_t wireOffset) {
    return {Kind::kU64, callerOffset, wireOffset, 8};
}
constexpr Member raw(uint32_t callerOffset, uint32_t wireOffset, uint32_t n) {
    return {Kind::kBytes, callerOffset, wireOffset, n};
}
constexpr Member nested(uint32_t callerOffset, uint32_t wireOffset, const Layout& sub) {
    return {Kind::kRecord, callerOffset, wireOffset, 0, &sub};
}
// Bits shift .. shift + width - 1 of a 16-bit word; give one member per bit field of the word.
constexpr Member bits16(uint32_t callerOffset, uint32_t wireOffset, uint8_t shift, uint8_t width) {
    return {Kind::kBits, callerOffset, wireOffset, 2, nullptr, shift, width};
}
// The same for a 32-bit word.
constexpr Member bits32(uint32_t callerOffset, uint32_t wireOffset, uint8_t shift, uint8_t width) {
    return {Kind::kBits, callerOffset, wireOffset, 4, nullptr, shift, width};
}

struct Layout {
    const Member* members;
    uint32_t count;
    uint32_t callerSize;
    uint32_t wireSize;
    const proto::WireLayout* wire = nullptr;  // the shared wire rows, for records both sides use

    // Every layout is checked where it is declared: a member outside either form does not
    // compile (the throw cannot happen at run time, where no layout is made).
    template <size_t N>
    consteval Layout(const Member (&m)[N], uint32_t callerSize_, uint32_t wireSize_)
        : members(m), count(N), callerSize(callerSize_), wireSize(wireSize_) {
        if (!holds(m, N, callerSize_, wireSize_)) throw "a member lies outside its record";
    }
    // A record both sides use: its wire side is the shared rows', member for member. A member
    // of one side only, or one that differs in kind, offset or width, does not compile.
    template <size_t N>
    consteval Layout(const Member (&m)[N], uint32_t callerSize_, const proto::WireLayout& wire_)
        : members(m), count(N), callerSize(callerSize_), wireSize(wire_.size), wire(&wire_) {
        if (!holds(m, N, callerSize_, wire_.size)) throw "a member lies outside its record";
        if (N != wire_.count) throw "a member of the record is on one side only";
        for (size_t i = 0; i < N; ++i)
            if (!m[i].sameWire(wire_.rows[i])) throw "a member differs from its wire row";
    }

    // True when every member lies inside both forms and every bit field inside its word.
    static constexpr bool holds(const Member* m, size_t n, uint32_t callerSize, uint32_t wireSize) {
        for (size_t i = 0; i < n; ++i) {
            if (m[i].callerOffset + m[i].callerBytes() > callerSize) return false;
            if (m[i].wireOffset + m[i].wireBytes() > wireSize) return false;
            if (m[i].kind == Kind::kBits &&
                (m[i].width == 0 || m[i].shift + m[i].width > m[i].units * 8))
                return false;
        }
        return true;
    }
    template <size_t N>
    static constexpr bool holds(const Member (&m)[N], uint32_t callerSize, uint32_t wireSize) {
        return holds(m, N, callerSize, wireSize);
    }
};

constexpr uint32_t Member::callerBytes() const {
    switch (kind) {
        case Kind::kText:
        case Kind::kUtf8Text:
            return units * 2;
        case Kind::kU8:
            return 1;
        case Kind::kU16:
            return 2;
        case Kind::kU32:
            return 4;
        case Kind::kU64:
            return 8;
        case Kind::kBytes:
        case Kind::kBits:
            return units;
        case Kind::kRecord:
            return sub->callerSize;
    }
    return 0;
}
constexpr uint32_t Member::wireBytes() const {
    switch (kind) {
        case Kind::kText:
        case Kind::kUtf8Text:
            return units;
        case Kind::kRecord:
            return sub->wireSize;
        default:
            return callerBytes();
    }
}

constexpr bool Member::sameWire(const proto::WireMember& w) const {
    if (kind != w.kind || wireOffset != w.offset || wireBytes() != w.width) return false;
    if (kind == Kind::kBits && (shift != w.shift || width != w.bits)) return false;
    return kind != Kind::kRecord || sub->wire == w.sub;
}

// ---- members declared from the caller's struct ----
//
// One row per member: the struct member it stands for and its wire offset. Its caller offset
// and width come from the struct (offsetof, sizeof), so a row covers exactly its member: a text
// is as many units as its array, a number as wide as its kind, a nested record as its layout.

consteval Member memberOf(Kind kind, size_t offset, size_t size, uint32_t wireOffset) {
    const Member m{
        kind, static_cast<uint32_t>(offset), wireOffset,
        static_cast<uint32_t>(kind == Kind::kText || kind == Kind::kUtf8Text ? size / 2 : size)};
    if (m.callerBytes() != size) throw "a member is not as wide as its kind";
    return m;
}
// The same with the wire side taken from a shared row, which it must match.
consteval Member memberOf(Kind kind, size_t offset, size_t size, const proto::WireMember& wire) {
    const Member m = memberOf(kind, offset, size, wire.offset);
    if (!m.sameWire(wire)) throw "a member differs from its wire row";
    return m;
}
consteval Member nestedOf(size_t offset, size_t size, uint32_t wireOffset, const Layout& sub) {
    if (sub.callerSize != size) throw "a member is not as wide as its kind";
    return nested(static_cast<uint32_t>(offset), wireOffset, sub);
}
consteval Member nestedOf(size_t offset, size_t size, const proto::WireMember& wire,
                          const Layout& sub) {
    const Member m = nestedOf(offset, size, wire.offset, sub);
    if (!m.sameWire(wire)) throw "a member differs from its wire row";
    return m;
}
consteval Member bitsOf(size_t offset, size_t size, uint32_t wireOffset, uint8_t shift,
                        uint8_t width) {
    if (size != 2 && size != 4) throw "a member is not as wide as its kind";
    return size == 2 ? bits16(static_cast<uint32_t>(offset), wireOffset, shift, width)
                     : bits32(static_cast<uint32_t>(offset), wireOffset, shift, width);
}

consteval Member bitsOf(size_t offset, size_t size, const proto::WireMember& wire) {
    const Member m = bitsOf(offset, size, wire.offset, wire.shift, wire.bits);
    if (!m.sameWire(wire)) throw "a member differs from its wire row";
    return m;
}

// The wire argument is a wire offset, or a shared row (proto/layouts.h) the member must match.
#define QUIRN_MEMBER_OF(kind, S, m, wire) \
    ::quirn::api::memberOf(::quirn::api::Kind::kind, offsetof(S, m), sizeof(S::m), wire)
#define QUIRN_TEXT(S, m, wire) QUIRN_MEMBER_OF(kText, S, m, wire)
#define QUIRN_UTF8_TEXT(S, m, wire) QUIRN_MEMBER_OF(kUtf8Text, S, m, wire)
#define QUIRN_U8(S, m, wire) QUIRN_MEMBER_OF(kU8, S, m, wire)
#define QUIRN_U16(S, m, wire) QUIRN_MEMBER_OF(kU16, S, m, wire)
#define QUIRN_U32(S, m, wire) QUIRN_MEMBER_OF(kU32, S, m, wire)
#define QUIRN_U64(S, m, wire) QUIRN_MEMBER_OF(kU64, S, m, wire)
#define QUIRN_RAW(S, m, wire) QUIRN_MEMBER_OF(kBytes, S, m, wire)
#define QUIRN_NESTED(S, m, wire, layout) \
    ::quirn::api::nestedOf(offsetof(S, m), sizeof(S::m), wire, layout)
// Bits shift .. shift + width - 1 of the member's little-endian word (16 or 32 bits).
#define QUIRN_BITS(S, m, wire, shift, width) \
    ::quirn::api::bitsOf(offsetof(S, m), sizeof(S::m), wire, shift, width)
// A bit member whose word, shift and width are a shared row's.
#define QUIRN_BITS_OF(S, m, wire) ::quirn::api::bitsOf(offsetof(S, m), sizeof(S::m), wire)

// Caller form to wire form: the wire record (wireSize bytes) is zero-filled first.
void packRecord(const Layout& layout, const void* caller, uint8_t* wire);
// Wire form to caller form: reads no more than wireBytes of the wire record and writes exactly
// callerSize bytes. Numbers not wholly inside wireBytes are left zero; a text field cut short
// yields the part that arrived.
void unpackRecord(const Layout& layout, const uint8_t* wire, size_t wireBytes, void* caller);

// The value of a bit member in a wire record (0 when its word is not wholly within wireBytes).
uint32_t wireBits(const Member& m, const uint8_t* wire, size_t wireBytes);
// Sets a bit member in a wire record, leaving the other bits of its word as they are.
void setWireBits(const Member& m, uint8_t* wire, uint32_t value);

// Arrays of records: count records, each at its form's stride.
void packRecords(const Layout& layout, const void* caller, uint32_t count, uint8_t* wire);
void unpackRecords(const Layout& layout, const uint8_t* wire, size_t wireBytes, void* caller,
                   uint32_t count);

// The wire form of one request record, packed from its caller form and kept for one call.
template <const Layout& L>
class WireRecord {
  public:
    explicit WireRecord(const void* caller) { packRecord(L, caller, bytes_); }
    Block block(bool separator = false) const {
        return bytes(bytes_, static_cast<int32_t>(L.wireSize), separator);
    }

  private:
    uint8_t bytes_[L.wireSize];
};

}  // namespace quirn::api
