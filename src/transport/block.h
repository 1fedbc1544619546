// The blocks of a request's body as the caller's memory holds them: every layer from an
// export down to the socket passes them on as one span, without copying the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quirn {

// One request block: its bytes are read only when data is set and len > 0; a separator puts
// two zero bytes after it.
struct Block {
    const void* data = nullptr;
    int32_t len = 0;
    bool separator = false;
};

// A request carries at most this many blocks. The separator of the third block is never
// sent: the message trailer follows it.
inline constexpr size_t kMaxBlocks = 3;

// The bytes of a block that go on the wire, its separator not counted.
constexpr int32_t sentBytes(const Block& b) {
    return b.data != nullptr && b.len > 0 ? b.len : 0;
}

// The bytes of the separator after the block at this index.
constexpr int32_t separatorBytes(const Block& b, size_t index) {
    return b.separator && index + 1 < kMaxBlocks ? 2 : 0;
}

}  // namespace quirn
