// Table definitions for the catalog tests, built byte by byte at the offsets the server uses,
// independently of the library's own layouts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quirn/tov_catalog.h"

namespace quirn::test {

inline void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t getLe32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t getLe16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

struct WireField {
    uint16_t typeSN;
    uint32_t length;
    std::string text1 = "f";
};

// A wire TableStructure: 696 bytes of header, then 216 bytes per field. fieldCount is what the
// header states (by default the number of fields given).
inline std::vector<uint8_t> wireTable(const std::string& name, const std::vector<WireField>& fields,
                                      int32_t fieldCount = -999) {
    std::vector<uint8_t> w(696 + 216 * fields.size(), 0);
    std::memcpy(w.data(), name.data(), name.size());
    putLe32(w, 256, static_cast<uint32_t>(w.size()));
    putLe32(w, 260, 0x11111111u);                   // info.value1
    std::memcpy(w.data() + 268, "info-text1", 10);  // info.text1
    putLe32(w, 688,
            static_cast<uint32_t>(fieldCount == -999 ? static_cast<int32_t>(fields.size())
                                                     : fieldCount));
    putLe32(w, 692, 0x88888888u);  // info.value8
    for (size_t i = 0; i < fields.size(); ++i) {
        const size_t at = 696 + 216 * i;
        std::memcpy(w.data() + at, fields[i].text1.data(), fields[i].text1.size());
        putLe16(w, at + 176, static_cast<uint16_t>(fields[i].typeSN << 4 | 0x3));
        putLe32(w, at + 180, 0xA0A0A0A0u + static_cast<uint32_t>(i));  // value1
        putLe32(w, at + 196, fields[i].length);
        putLe32(w, at + 212, 0xB0B0B0B0u + static_cast<uint32_t>(i));  // value8
    }
    return w;
}

// A caller buffer of n bytes filled with a guard pattern, with views of its records.
struct CallerBuffer {
    explicit CallerBuffer(size_t n, uint8_t fill = 0xEE) : bytes(n, fill) {}
    std::vector<uint8_t> bytes;
    TableStructure* def() { return reinterpret_cast<TableStructure*>(bytes.data()); }
    // Field i of a definition at element offset base (fields are reached by offset, since the
    // struct declares room for one field only).
    FieldInfo* field(size_t i, size_t base = 0) {
        return reinterpret_cast<FieldInfo*>(bytes.data() + base + 1272 + 392 * i);
    }
    bool untouchedFrom(size_t from, uint8_t fill = 0xEE) const {
        for (size_t i = from; i < bytes.size(); ++i)
            if (bytes[i] != fill) return false;
        return true;
    }
};

// A caller-form definition of n fields, zero-filled, with the given name and field count.
inline CallerBuffer callerTable(const std::u16string& name, int32_t n) {
    CallerBuffer b(1272 + 392 * static_cast<size_t>(n < 0 ? 0 : n), 0);
    std::memcpy(b.def()->name, name.data(), name.size() * 2);
    b.def()->info.fieldCount = n;
    return b;
}

inline std::u16string wide(const TOV_WCHAR* s) {
    return std::u16string(s);
}

}  // namespace quirn::test
