// Helpers of the server-file, configuration, log and event tests: fixed narrow fields, caller
// text fields and counted list replies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "peer/fixtures.h"

namespace quirn::test {

// A list reply: 4 bytes the library does not read, the count, then what follows it.
inline std::vector<uint8_t> counted(uint32_t n, const std::vector<uint8_t>& rest) {
    return cat({u32le(0xDEADBEEF), u32le(n), rest});
}

}  // namespace quirn::test
