#include "api/road/road.h"

#include <memory>
#include <span>

#include "session/user_list.h"

namespace quirn::api {

int32_t execute(uint32_t hConn, Command cmd, std::initializer_list<Block> blocks, Reply reply) {
    return userList().Execute(hConn, cmd.main, cmd.sub, cmd.timeout,
                              static_cast<uint8_t*>(reply.data), reply.len,
                              std::span<const Block>(blocks.begin(), blocks.size()));
}

bool isTransportFailure(int32_t r) {
    return r == kConnectionBroken || r == kUnexpectedError || r == kTimedOut || r == kNoAnswer ||
           r == kInvalidHandle || r == kPoolExhausted;
}

int32_t deliverText(const char* narrow, int32_t len, char16_t* pwText, int32_t* pnBytes,
                    unsigned codePage) {
    const int32_t units = *pnBytes / 2;
    const void* nul = std::memchr(narrow, 0, static_cast<size_t>(len));
    const int32_t n =
        nul != nullptr ? static_cast<int32_t>(static_cast<const char*>(nul) - narrow) : len;
    if (n == 0) {
        if (units > 0) pwText[0] = 0;
        *pnBytes = 0;
        return 0;
    }
    if (units < 2) {
        if (units > 0) pwText[0] = 0;
        *pnBytes = 0;
        return kBufferTooSmall;
    }
    // Room for the terminator is kept back, so the result is always a terminated text.
    const int c = codepage::narrowToWide(codePage, narrow, n, pwText, units - 1);
    if (c <= 0) {
        if (units > 0) pwText[0] = 0;
        *pnBytes = 0;
        return kBufferTooSmall;
    }
    pwText[c] = 0;
    *pnBytes = c * 2;
    return 0;
}

int32_t textReply(uint32_t hConn, Command cmd, char16_t* pwText, int32_t* pnBytes,
                  std::initializer_list<Block> blocks, unsigned codePage) {
    if (pwText == nullptr || pnBytes == nullptr) return kNullArgument;
    const int32_t N = *pnBytes;
    if (N < 2) return kBufferTooSmall;  // no room even for a terminator
    // Zero-filled: a reply header may claim more data than arrived, and bytes that never came
    // must read as the end of the text, not as whatever the heap held.
    std::unique_ptr<char[]> work(std::make_unique<char[]>(static_cast<size_t>(N) + 1));
    int32_t L = N;
    const int32_t result = execute(hConn, cmd, blocks, Reply{work.get(), &L});
    if (result == kBufferTooSmall && L > N) {
        // The reply is longer than the buffer: report a size that holds its wide form.
        pwText[0] = 0;
        const int64_t need = (static_cast<int64_t>(L) + 1) * 2;
        *pnBytes = need > INT32_MAX ? INT32_MAX : static_cast<int32_t>(need);
        return kBufferTooSmall;
    }
    if (L == N && isTransportFailure(result)) work[0] = 0;
    work[static_cast<size_t>(std::clamp(L, 0, N))] = 0;
    if (L > 0) {
        const int32_t units = N / 2;
        const int c = codepage::narrowToWide(codePage, work.get(), -1, pwText, units);
        if (c == 0) {
            pwText[0] = 0;
            *pnBytes = 0;
            return kBufferTooSmall;
        }
        *pnBytes = (c - 1) * 2;
    } else {
        pwText[0] = 0;  // no reply data: an empty text, and the count keeps its value
    }
    return result;
}

}  // namespace quirn::api
