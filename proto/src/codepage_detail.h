// What the code-page conversions share between the UTF-8 code and the system's converters.
#pragma once

#include <string>

namespace quirn::codepage::detail {

inline constexpr char16_t kWideReplacement = 0xFFFD;
inline constexpr char kNarrowReplacement = '?';

// Output sink that either writes into a bounded buffer or only counts.
template <typename T>
struct Sink {
    T* dst;
    int cap;  // 0: count only
    int n = 0;
    bool overflow = false;
    void put(T c) {
        if (cap == 0) {
            ++n;
        } else if (n < cap) {
            dst[n++] = c;
        } else {
            overflow = true;
        }
    }
    int finish() {
        if (cap == 0) return n;
        if (overflow) {
            dst[0] = 0;
            return 0;
        }
        return n;
    }
};

int utf8FromWide(const char16_t* src, int len, char* dst, int cap);
int wideFromUtf8(const char* src, int len, char16_t* dst, int cap);

// The system's converter (for text that is not plain ASCII) for a code page named as in iconv
// ("GBK", "CP1252", ...). Characters it lacks become one '?' per UTF-16 unit (a surrogate pair
// counts once); bytes that are not valid in it become one U+FFFD each, and conversion goes on after
// them. A name the system does not know converts as UTF-8. Same size and fit rules as the public
// calls.
int systemFromWide(const std::string& name, const char16_t* src, int len, char* dst, int cap);
int systemToWide(const std::string& name, const char* src, int len, char16_t* dst, int cap);

}  // namespace quirn::codepage::detail
