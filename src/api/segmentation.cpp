// Word segmentation: the server cuts a text into words with its dictionaries and sends back the
// segmented text together with the size it takes in a wide buffer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "api/marshal.h"
#include "quirn/tov_dict.h"

namespace quirn::api {
namespace {

constexpr Command kWordSegment{16384, 0, kWait90s};
constexpr Command kNWordSegment{16385, 0, kWait90s};

// The reply buffer has room for the size word and a terminator beyond the caller's buffer.
constexpr int32_t kReplyExtra = 8;
constexpr int32_t kSizeWord = 4;

int32_t replyCapacity(int32_t callerBytes) {
    return callerBytes > INT32_MAX - kReplyExtra ? INT32_MAX : callerBytes + kReplyExtra;
}

// What a reply of `got` bytes holds: the wide size L, then the narrow text up to its
// terminator or the end of what arrived. A reply too short for L reads as an empty result.
struct Segmented {
    int32_t wideBytes = 0;
    const char* text = "";
    int32_t textLen = 0;
};

Segmented readReply(const uint8_t* reply, int32_t got) {
    Segmented s;
    if (got < kSizeWord) return s;
    s.wideBytes = static_cast<int32_t>(wire::getU32le(reply));
    s.text = reinterpret_cast<const char*>(reply + kSizeWord);
    const size_t avail = static_cast<size_t>(got - kSizeWord);
    const void* nul = std::memchr(s.text, 0, avail);
    s.textLen = static_cast<int32_t>(nul != nullptr ? static_cast<const char*>(nul) - s.text
                                                    : static_cast<ptrdiff_t>(avail));
    return s;
}

// Converts the segmented text into at most `units` UTF-16 units (no terminator written);
// returns the units written, 0 when it is empty or does not fit.
int convert(unsigned codePage, const Segmented& s, char16_t* out, int32_t units) {
    if (units <= 0 || s.textLen == 0) return 0;
    return codepage::narrowToWide(codePage, s.text, s.textLen, out, units);
}

// Both exports send the same request: the narrow length, then the text without terminator.
template <unsigned CP>
int32_t segment(uint32_t hConn, Command cmd, const char16_t* szText, uint8_t* reply,
                int32_t* replyLen) {
    const MultiByteString<CP> text(szText);
    const U32 length(text.length());
    return execute(hConn, cmd, {length.block(), withoutTerminator(text)}, Reply{reply, replyLen});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_WordSegment(TOV_HCONN hConn, TOV_WCHAR* pwOut, int32_t* pnBytes,
                                const TOV_WCHAR* szText) {
    return guarded("TOV_WordSegment", [&]() -> int32_t {
        if (pnBytes == nullptr || szText == nullptr) return kNullArgument;
        const int32_t capacity = *pnBytes;
        if (capacity < 1 || pwOut == nullptr) return kBufferTooSmall;
        std::memset(pwOut, 0, static_cast<size_t>(capacity));
        const int32_t offered = replyCapacity(capacity);
        std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[static_cast<size_t>(offered)]);
        if (!reply) return kNoMemory;
        // The caller's count is the reply count: on failure it tells what the transport saw.
        *pnBytes = offered;
        const int32_t result =
            segment<codepage::kCodePageAnsi>(hConn, kWordSegment, szText, reply.get(), pnBytes);
        if (result != 0) return result;
        const Segmented s = readReply(reply.get(), std::min(*pnBytes, offered));
        *pnBytes = s.wideBytes;
        // One unit of the zeroed buffer stays behind the text as its terminator.
        if (s.wideBytes > 0)
            convert(codepage::kCodePageAnsi, s, pwOut, std::min(s.wideBytes / 2, capacity / 2 - 1));
        return result;
    });
}

TOV_API int32_t TOV_NWordSegment(TOV_HCONN hConn, TOV_WCHAR* pwOut, int32_t* pnBytes,
                                 const TOV_WCHAR* szText) {
    return guarded("TOV_NWordSegment", [&]() -> int32_t {
        if (pnBytes == nullptr || szText == nullptr) return kNullArgument;
        const int32_t capacity = *pnBytes;
        if (capacity < 1 || pwOut == nullptr) return kBufferTooSmall;
        const int32_t offered = replyCapacity(capacity);
        std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[static_cast<size_t>(offered)]);
        if (!reply) return kNoMemory;
        int32_t got = offered;
        const int32_t result =
            segment<codepage::kCodePageUtf8>(hConn, kNWordSegment, szText, reply.get(), &got);
        if (result != 0) return result;
        const Segmented s = readReply(reply.get(), std::min(got, offered));
        // The text is delivered only when it fits with its terminator; otherwise the caller
        // learns the size and can ask again with a larger buffer.
        if (s.wideBytes >= 0 && static_cast<int64_t>(s.wideBytes) + 2 <= capacity) {
            const int32_t units = s.wideBytes / 2;
            const int c = convert(codepage::kCodePageUtf8, s, pwOut, units);
            std::fill(pwOut + c, pwOut + units + 1, u'\0');
        }
        *pnBytes = s.wideBytes;
        return result;
    });
}
