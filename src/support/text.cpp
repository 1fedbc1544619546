#include "support/text.h"

#include <cstring>

#include "proto/codepage.h"

namespace quirn {

int wideLength(const char16_t* text, int maxUnits) {
    if (text == nullptr) return 0;
    int n = 0;
    while ((maxUnits < 0 || n < maxUnits) && text[n] != 0) ++n;
    return n;
}

namespace {
bool isHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
}  // namespace

void putFixedText(unsigned codePage, uint8_t* field, int size, const char16_t* text, int maxUnits) {
    if (size <= 0) return;
    std::memset(field, 0, static_cast<size_t>(size));
    if (text == nullptr) return;
    const int units = wideLength(text, maxUnits);
    char* out = reinterpret_cast<char*>(field);
    // Room for the text is one byte less than the field: the terminator always fits.
    if (codepage::wideToNarrow(codePage, text, units, nullptr, 0) <= size - 1) {
        if (units > 0) codepage::wideToNarrow(codePage, text, units, out, size - 1);
        return;
    }
    // Too long: the longest prefix of whole characters whose narrow form fits.
    int lo = 0, hi = units;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        int cut = mid;
        if (isHighSurrogate(text[cut - 1])) --cut;
        if (codepage::wideToNarrow(codePage, text, cut, nullptr, 0) <= size - 1)
            lo = mid;
        else
            hi = mid - 1;
    }
    int cut = lo;
    if (cut > 0 && isHighSurrogate(text[cut - 1])) --cut;
    std::memset(field, 0, static_cast<size_t>(size));
    if (cut > 0) codepage::wideToNarrow(codePage, text, cut, out, size - 1);
}

int getFixedText(unsigned codePage, const uint8_t* field, int size, char16_t* out, int units) {
    if (out == nullptr || units <= 0) return 0;
    out[0] = 0;
    if (field == nullptr || size <= 0) return 0;
    const void* nul = std::memchr(field, 0, static_cast<size_t>(size));
    int len = nul != nullptr ? static_cast<int>(static_cast<const uint8_t*>(nul) - field) : size;
    const char* in = reinterpret_cast<const char*>(field);
    if (codepage::narrowToWide(codePage, in, len, nullptr, 0) > units - 1) {
        // Too long: the longest leading part whose wide form fits. The wide length never
        // shrinks as bytes are added, so a binary search finds it in a few conversions, where
        // dropping one byte at a time would cost a conversion per byte.
        int lo = 0, hi = len;
        while (lo < hi) {
            const int mid = lo + (hi - lo + 1) / 2;
            if (codepage::narrowToWide(codePage, in, mid, nullptr, 0) <= units - 1)
                lo = mid;
            else
                hi = mid - 1;
        }
        len = lo;
    }
    const int n = len > 0 ? codepage::narrowToWide(codePage, in, len, out, units - 1) : 0;
    out[n > 0 ? n : 0] = 0;
    return n > 0 ? n : 0;
}

std::string toUtf8(const char16_t* text, int maxUnits) {
    const int units = wideLength(text, maxUnits);
    if (units == 0) return {};
    const int n = codepage::wideToNarrow(codepage::kCodePageUtf8, text, units, nullptr, 0);
    std::string s(static_cast<size_t>(n), '\0');
    codepage::wideToNarrow(codepage::kCodePageUtf8, text, units, s.data(), n);
    return s;
}

}  // namespace quirn
