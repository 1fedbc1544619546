// Request blocks that an export builds from its separate arguments. Each block is a struct of
// byte arrays, one per field, so its offsets are those of the wire and can be checked at compile
// time; a value-initialised block is all zeros before its fields are filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "api/road/road.h"

namespace quirn::api {

// A text as a fixed ANSI field: zero-filled, cut to fit, always terminated within the field.
template <size_t N>
void putField(uint8_t (&field)[N], const char16_t* text) {
    putFixedText(codepage::kCodePageAnsi, field, static_cast<int>(N), text);
}
inline void putField(uint8_t (&field)[4], uint32_t value) {
    wire::putU32le(field, value);
}
inline void putField(uint8_t (&field)[2], uint16_t value) {
    wire::putU16le(field, value);
}

// The whole block as one request block.
template <typename B>
Block blockOf(const B& b, bool separator = false) {
    static_assert(std::is_trivially_copyable_v<B> && alignof(B) == 1, "a block is bytes only");
    return bytes(&b, static_cast<int32_t>(sizeof b), separator);
}

}  // namespace quirn::api
