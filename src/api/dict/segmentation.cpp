// Word segmentation: the server cuts a text into words with its dictionaries and sends back the
// segmented text together with the size it takes in a wide buffer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "api/road/records.h"
#include "quirn/tov_dict.h"

namespace quirn::api {
namespace {

// The reply buffer has room for the size word and a terminator beyond the caller's buffer.
constexpr int32_t kReplyExtra = 8;
constexpr int32_t kSizeWord = 4;

// A reply area of n bytes, or null when memory runs out (the call then reports it).
std::unique_ptr<uint8_t[]> tryArea(size_t n) {
    try {
        return std::make_unique_for_overwrite<uint8_t[]>(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Both exports take their arguments alike: 0 when the call may go out.
int32_t checkArguments(const int32_t* pnBytes, const char16_t* szText, const char16_t* pwOut) {
    if (pnBytes == nullptr || szText == nullptr) return kNullArgument;
    if (*pnBytes < 0) return kBadArgument;
    if (*pnBytes == 0 || pwOut == nullptr) return kBufferTooSmall;
    return 0;
}

int32_t replyCapacity(int32_t callerBytes) {
    return callerBytes > INT32_MAX - kReplyExtra ? INT32_MAX : callerBytes + kReplyExtra;
}

// A reply holds the wide size L, then the narrow text up to its terminator or the end of what
// arrived; a reply too short for L reads as an empty result.
CountedText readReply(const uint8_t* reply, int32_t got) {
    return countedText(reply, got, 0, kSizeWord);
}

// Converts the segmented text into at most `units` UTF-16 units (no terminator written);
// returns the units written, 0 when it is empty or does not fit.
int convert(unsigned codePage, const CountedText& s, char16_t* out, int32_t units) {
    if (units <= 0 || s.length == 0) return 0;
    return codepage::narrowToWide(codePage, s.text, s.length, out, units);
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
    return guarded(__func__, [&]() -> int32_t {
        if (const int32_t bad = checkArguments(pnBytes, szText, pwOut)) return bad;
        const int32_t capacity = *pnBytes;
        std::memset(pwOut, 0, static_cast<size_t>(capacity));
        const int32_t offered = replyCapacity(capacity);
        std::unique_ptr<uint8_t[]> reply(tryArea(static_cast<size_t>(offered)));
        if (!reply) return kNoMemory;
        // The caller's count is the reply count: on failure it tells what the transport saw.
        *pnBytes = offered;
        const int32_t result = segment<codepage::kCodePageAnsi>(hConn, cmd::kWordSegment, szText,
                                                                reply.get(), pnBytes);
        if (result != 0) return result;
        const CountedText s = readReply(reply.get(), std::min(*pnBytes, offered));
        *pnBytes = s.count;
        // One unit of the zeroed buffer stays behind the text as its terminator.
        if (s.count > 0)
            convert(codepage::kCodePageAnsi, s, pwOut, std::min(s.count / 2, capacity / 2 - 1));
        return result;
    });
}

TOV_API int32_t TOV_NWordSegment(TOV_HCONN hConn, TOV_WCHAR* pwOut, int32_t* pnBytes,
                                 const TOV_WCHAR* szText) {
    return guarded(__func__, [&]() -> int32_t {
        if (const int32_t bad = checkArguments(pnBytes, szText, pwOut)) return bad;
        const int32_t capacity = *pnBytes;
        const int32_t offered = replyCapacity(capacity);
        std::unique_ptr<uint8_t[]> reply(tryArea(static_cast<size_t>(offered)));
        if (!reply) return kNoMemory;
        int32_t got = offered;
        const int32_t result =
            segment<codepage::kCodePageUtf8>(hConn, cmd::kNWordSegment, szText, reply.get(), &got);
        if (result != 0) return result;
        const CountedText s = readReply(reply.get(), std::min(got, offered));
        // The text is delivered only when it fits with its terminator; otherwise the caller
        // learns the size and can ask again with a larger buffer.
        if (s.count >= 0 && static_cast<int64_t>(s.count) + 2 <= capacity) {
            const int32_t units = s.count / 2;
            const int c = convert(codepage::kCodePageUtf8, s, pwOut, units);
            std::fill(pwOut + c, pwOut + units + 1, u'\0');
        }
        *pnBytes = s.count;
        return result;
    });
}
