// Helpers of the record-writing and marking exports.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/codepage.h"
#include "support/text.h"

namespace quirn::api {

// Converts a caller's NUL-terminated wide text into a narrow ANSI field of size bytes whose
// size the caller chose; the field is zero-filled and a text too long for it is cut so that
// it stays terminated. A text that fits has at most 2 x size units (a surrogate pair may
// become one byte), so no more than that is read from the caller.
inline void putSizedText(uint8_t* field, int32_t size, const char16_t* text) {
    const int maxUnits =
        static_cast<int>(std::min<int64_t>(static_cast<int64_t>(size) * 2, INT32_MAX));
    putFixedText(platform::kCodePageAnsi, field, size, text, maxUnits);
}

}  // namespace quirn::api
