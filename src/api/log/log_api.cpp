// The log file, the error texts and the page key.
#include <cstring>

#include "api/road/road.h"
#include "proto/results.h"
#include "proto/wire.h"
#include "quirn/tov_log.h"
#include "support/log.h"

using namespace quirn;

TOV_API TOV_BOOL TOV_WriteLog(const TOV_WCHAR* szMessage) {
    return api::guarded(
        "TOV_WriteLog", [&] { return static_cast<TOV_BOOL>(log::writeLine(szMessage)); },
        static_cast<TOV_BOOL>(0));
}

// Can serve as a size query: with a null buffer it returns 0 but still stores the path's length in
// bytes. That length leaves out the terminator, so the buffer needs 2 bytes more.
TOV_API TOV_BOOL TOV_GetLogFilePath(TOV_WCHAR* pwBuffer, int32_t* pnBytes) {
    return api::guarded(
        "TOV_GetLogFilePath",
        [&]() -> TOV_BOOL {
            if (pnBytes == nullptr) return 0;
            const std::u16string path = log::folderBesideExecutable();
            const int64_t L = static_cast<int64_t>(path.size()) * 2;
            // Must be read before the next statement overwrites *pnBytes with the length. For a
            // 20-character path L is 40: a capacity of 40 is refused, 42 is enough.
            const int32_t capacity = *pnBytes;
            *pnBytes = L > INT32_MAX ? INT32_MAX : static_cast<int32_t>(L);
            if (pwBuffer == nullptr || capacity < 0 || L + 2 > capacity) return 0;
            std::memcpy(pwBuffer, path.c_str(), static_cast<size_t>(L) + 2);
            return 1;
        },
        static_cast<TOV_BOOL>(0));
}

TOV_API int32_t TOV_ErrorString(int32_t nCode, TOV_WCHAR* pwBuffer, int32_t nBytes) {
    return api::guarded(__func__, [&]() -> int32_t {
        if (pwBuffer == nullptr || nBytes < 0) return 0;
        const std::u16string text = errorStringFor(nCode);
        // An odd last byte is left unused: 7 bytes give N = 3, so a five-character text is cut to
        // two characters and a terminator.
        const int32_t N = nBytes / 2;
        if (N >= 1) {
            // At most N characters, the rest of the N zero-filled, the last one the terminator.
            for (int32_t i = 0; i < N; ++i)
                pwBuffer[i] =
                    i < static_cast<int32_t>(text.size()) ? text[static_cast<size_t>(i)] : 0;
            pwBuffer[N - 1] = 0;
        }
        // The return value counts the full text without terminator, capped at nBytes, not what was
        // written: five characters return 10 for a 20-byte buffer and 7 for a 7-byte one.
        const int64_t full = static_cast<int64_t>(text.size()) * 2;
        return static_cast<int32_t>(full < nBytes ? full : nBytes);
    });
}

// The four words are copied into a PageKey; a null pointer leaves the current key in place.
TOV_API void TOV_SetPageKey(const uint32_t key[4]) {
    if (key == nullptr) return;
    wire::setPageKey(wire::PageKey{{key[0], key[1], key[2], key[3]}});
}
