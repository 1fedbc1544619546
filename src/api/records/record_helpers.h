// Helpers shared by the record, XML and marking exports.
#pragma once

#include <algorithm>
#include <cstdint>

#include "api/road/road.h"
#include "proto/codepage.h"
#include "support/text.h"

namespace quirn::api {

// Converts a caller's NUL-terminated wide text into a narrow ANSI field of size bytes whose
// size the caller chose; the field is zero-filled and a text too long for it is cut so that
// it stays terminated. A text that fits has at most 2 x size units (a surrogate pair may
// become one byte), so no more than that is read from the caller.
inline void putSizedText(uint8_t* field, int32_t size, const char16_t* text) {
    const int maxUnits =
        static_cast<int>(std::min<int64_t>(static_cast<int64_t>(size) * 2, INT32_MAX));
    putFixedText(codepage::kCodePageAnsi, field, size, text, maxUnits);
}

// The reply bytes a command left in a buffer of capacity bytes when the executor returned
// result with the reply count at L: none after a broken exchange, whose leftovers are not a
// reply, and none when the reply did not fit (the executor then places none of it).
inline int32_t receivedBytes(int32_t result, int32_t L, int32_t capacity) {
    if (isTransportFailure(result) || L > capacity || L < 0) return 0;
    return L;
}

}  // namespace quirn::api
