// Helpers of the server-file, configuration, log and event tests: fixed narrow fields, caller
// text fields and counted list replies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "peer/fixtures.h"

namespace quirn::test {

// A narrow text in a zero-filled field of n bytes.
inline std::vector<uint8_t> field(const std::string& s, size_t n) {
    std::vector<uint8_t> f(n, 0);
    std::copy_n(s.begin(), std::min(s.size(), n), f.begin());
    return f;
}

// A wide text into a caller's fixed field, the rest zero.
template <size_t N>
void put(TOV_WCHAR (&f)[N], const std::u16string& s) {
    std::fill(std::begin(f), std::end(f), u'\0');
    std::copy_n(s.begin(), std::min(s.size(), N), f);
}

// A list reply: 4 bytes the library does not read, the count, then what follows it.
inline std::vector<uint8_t> counted(uint32_t n, const std::vector<uint8_t>& rest) {
    return cat({u32le(0xDEADBEEF), u32le(n), rest});
}

}  // namespace quirn::test
