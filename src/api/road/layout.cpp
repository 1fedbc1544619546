#include "api/road/layout.h"

#include <memory>

namespace quirn::api {

namespace {

// A little-endian word of n bytes (2 or 4).
uint32_t getWord(const uint8_t* p, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}
void putWord(uint8_t* p, uint32_t n, uint32_t v) {
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t fieldMask(const Member& m) {
    return m.width >= 32 ? 0xFFFFFFFFu : ((1u << m.width) - 1u);
}

// Bit fields are merged into their word, so the other fields of that word stay as they are:
// both forms are zero-filled before their members are written.
void mergeBits(const Member& m, const uint8_t* from, uint8_t* to) {
    const uint32_t mask = fieldMask(m) << m.shift;
    putWord(to, m.units, (getWord(to, m.units) & ~mask) | (getWord(from, m.units) & mask));
}

// Room for one text member's UTF-16 units: caller records may be packed, so their texts are
// copied to and from aligned memory rather than used in place.
class Units {
  public:
    explicit Units(uint32_t n)
        : p_(n <= kInline ? inline_ : (big_ = std::make_unique<char16_t[]>(n)).get()) {}
    char16_t* get() { return p_; }

  private:
    static constexpr uint32_t kInline = 512;
    char16_t inline_[kInline];
    std::unique_ptr<char16_t[]> big_;
    char16_t* p_;
};

unsigned codePageOf(const Member& m) {
    return m.kind == Kind::kText ? codepage::kCodePageAnsi : codepage::kCodePageUtf8;
}

void packMember(const Member& m, const uint8_t* caller, uint8_t* wire) {
    switch (m.kind) {
        case Kind::kText:
        case Kind::kUtf8Text: {
            Units units(m.units);
            std::memcpy(units.get(), caller + m.callerOffset, static_cast<size_t>(m.units) * 2);
            putFixedText(codePageOf(m), wire + m.wireOffset, static_cast<int>(m.units), units.get(),
                         static_cast<int>(m.units));
            break;
        }
        case Kind::kRecord:
            packRecord(*m.sub, caller + m.callerOffset, wire + m.wireOffset);
            break;
        case Kind::kBits:
            mergeBits(m, caller + m.callerOffset, wire + m.wireOffset);
            break;
        default:
            // Numbers are copied bit for bit: the caller form is little-endian like the wire.
            std::memcpy(wire + m.wireOffset, caller + m.callerOffset, m.callerBytes());
            break;
    }
}

void unpackMember(const Member& m, const uint8_t* wire, size_t wireBytes, uint8_t* caller) {
    if (m.wireOffset >= wireBytes) return;
    const size_t avail = wireBytes - m.wireOffset;
    switch (m.kind) {
        case Kind::kText:
        case Kind::kUtf8Text: {
            Units units(m.units);
            const int size = static_cast<int>(std::min<size_t>(avail, m.units));
            const int n = getFixedText(codePageOf(m), wire + m.wireOffset, size, units.get(),
                                       static_cast<int>(m.units));
            std::memcpy(caller + m.callerOffset, units.get(), static_cast<size_t>(n + 1) * 2);
            break;
        }
        case Kind::kRecord:
            unpackRecord(*m.sub, wire + m.wireOffset, avail, caller + m.callerOffset);
            break;
        case Kind::kBits:
            // Like a number, a bit field is taken only when all of its word arrived.
            if (avail >= m.units) mergeBits(m, wire + m.wireOffset, caller + m.callerOffset);
            break;
        default:
            // A number is taken only when all its bytes arrived.
            if (avail >= m.callerBytes())
                std::memcpy(caller + m.callerOffset, wire + m.wireOffset, m.callerBytes());
            break;
    }
}

}  // namespace

void packRecord(const Layout& layout, const void* caller, uint8_t* wire) {
    std::memset(wire, 0, layout.wireSize);
    const auto* c = static_cast<const uint8_t*>(caller);
    for (uint32_t i = 0; i < layout.count; ++i) packMember(layout.members[i], c, wire);
}

void unpackRecord(const Layout& layout, const uint8_t* wire, size_t wireBytes, void* caller) {
    auto* c = static_cast<uint8_t*>(caller);
    std::memset(c, 0, layout.callerSize);
    if (wireBytes > layout.wireSize) wireBytes = layout.wireSize;
    for (uint32_t i = 0; i < layout.count; ++i) unpackMember(layout.members[i], wire, wireBytes, c);
}

uint32_t wireBits(const Member& m, const uint8_t* wire, size_t wireBytes) {
    if (m.wireOffset >= wireBytes || wireBytes - m.wireOffset < m.units) return 0;
    return (getWord(wire + m.wireOffset, m.units) >> m.shift) & fieldMask(m);
}

void setWireBits(const Member& m, uint8_t* wire, uint32_t value) {
    const uint32_t mask = fieldMask(m) << m.shift;
    uint8_t* p = wire + m.wireOffset;
    putWord(p, m.units, (getWord(p, m.units) & ~mask) | ((value << m.shift) & mask));
}

void packRecords(const Layout& layout, const void* caller, uint32_t count, uint8_t* wire) {
    const auto* c = static_cast<const uint8_t*>(caller);
    for (uint32_t i = 0; i < count; ++i)
        packRecord(layout, c + static_cast<size_t>(i) * layout.callerSize,
                   wire + static_cast<size_t>(i) * layout.wireSize);
}

void unpackRecords(const Layout& layout, const uint8_t* wire, size_t wireBytes, void* caller,
                   uint32_t count) {
    auto* c = static_cast<uint8_t*>(caller);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(i) * layout.wireSize;
        unpackRecord(layout, wire + std::min(at, wireBytes), at < wireBytes ? wireBytes - at : 0,
                     c + static_cast<size_t>(i) * layout.callerSize);
    }
}

}  // namespace quirn::api
