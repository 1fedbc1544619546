// Views: named SQL statements kept by the server.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "api/road/request.h"
#include "api/road/road.h"
#include "quirn/tov_maint.h"

namespace quirn::api {
namespace {

constexpr unsigned sqlCodePage(TOV_BOOL bUtf8) {
    return bUtf8 != 0 ? codepage::kCodePageUtf8 : codepage::kCodePageAnsi;
}

// Runs body with the narrow copy of an SQL text, in UTF-8 or in the ANSI code page.
template <typename F>
int32_t withSqlText(const char16_t* sql, TOV_BOOL bUtf8, F&& body) {
    if (bUtf8 != 0) {
        const Utf8String narrow(sql);
        return body(narrow);
    }
    const AnsiString narrow(sql);
    return body(narrow);
}

// ---- the view description of command 64:0 ----

constexpr int32_t kListHeaderBytes = 8;  // reply and caller list: a word, then the count
constexpr int32_t kEntryHeaderBytes = 8;

int32_t getS32(const uint8_t* p) {
    return static_cast<int32_t>(wire::getU32le(p));
}
// The caller form holds native numbers, possibly unaligned.
void putS32(uint8_t* p, int32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// A narrow text of a wire entry: at most span bytes, up to its terminator.
std::u16string wideOf(const uint8_t* p, int32_t span) {
    if (span <= 0) return {};
    const void* nul = std::memchr(p, 0, static_cast<size_t>(span));
    const int n = nul != nullptr ? static_cast<int>(static_cast<const uint8_t*>(nul) - p) : span;
    if (n == 0) return {};
    const char* narrow = reinterpret_cast<const char*>(p);
    const int units = codepage::narrowToWide(codepage::kCodePageAnsi, narrow, n, nullptr, 0);
    std::u16string out(static_cast<size_t>(std::max(units, 0)), u'\0');
    if (units > 0) codepage::narrowToWide(codepage::kCodePageAnsi, narrow, n, out.data(), units);
    return out;
}

// Converts the received entries into the caller's list of capacity bytes. Entries are read
// only as far as they lie wholly within the reply; the walk ends at an entry whose length is
// 0 or less, as the server marks the end of the list. The list's count is the number of entries
// written, so a caller walking it never reads past them. Each narrow byte gives at most one
// wide unit, so a reply that fits half the caller's room always fits as wide entries; should an
// entry not fit all the same, the list ends before it and the result is -1107.
int32_t decodeViewInfo(const uint8_t* reply, int32_t received, uint8_t* out, int32_t capacity,
                       int32_t result) {
    const int32_t count = received >= kListHeaderBytes ? getS32(reply + 4) : 0;
    int32_t at = kListHeaderBytes;   // wire position
    int64_t put = kListHeaderBytes;  // caller position
    int32_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (received - at < kEntryHeaderBytes) break;
        const int32_t length = getS32(reply + at);
        const int32_t reserved = getS32(reply + at + 4);
        if (length <= 0) break;
        if (length > received - at || reserved < 0 || reserved > length - kEntryHeaderBytes) break;
        const uint8_t* first = reply + at + kEntryHeaderBytes;
        const std::u16string text1 = wideOf(first, reserved);
        const std::u16string text2 =
            wideOf(first + reserved, length - kEntryHeaderBytes - reserved);
        const int64_t bytes1 = 2 * (static_cast<int64_t>(text1.size()) + 1);
        const int64_t bytes2 = 2 * (static_cast<int64_t>(text2.size()) + 1);
        const int64_t entryBytes = kEntryHeaderBytes + bytes1 + bytes2;
        if (put + entryBytes > capacity) {
            result = kBufferTooSmall;
            break;
        }
        uint8_t* entry = out + put;
        putS32(entry, static_cast<int32_t>(entryBytes));
        putS32(entry + 4, static_cast<int32_t>(text1.size() + 1));
        std::memcpy(entry + kEntryHeaderBytes, text1.c_str(), static_cast<size_t>(bytes1));
        std::memcpy(entry + kEntryHeaderBytes + bytes1, text2.c_str(), static_cast<size_t>(bytes2));
        put += entryBytes;
        at += length;
        ++written;
    }
    putS32(out, static_cast<int32_t>(put - kListHeaderBytes));
    putS32(out + 4, written);
    return result;
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetAllViewName(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kGetAllViewName, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_CreateView(TOV_HCONN hConn, const TOV_WCHAR* szName, const TOV_WCHAR* szSql,
                               uint8_t nSubCmd, TOV_BOOL bUtf8) {
    return guarded(__func__, [&]() -> int32_t {
        if (szName == nullptr || szSql == nullptr) return kNullArgument;
        const AnsiString name(szName);
        return withSqlText(szSql, bUtf8, [&](const auto& sql) {
            return execute(hConn, Command(cmd::kCreateView).withSub(nSubCmd),
                           {withoutTerminator(name, true), withTerminator(sql)});
        });
    });
}

TOV_API int32_t TOV_DeleteView(TOV_HCONN hConn, const TOV_WCHAR* szName) {
    return guarded(__func__, [&]() -> int32_t {
        if (szName == nullptr) return kNullArgument;
        const AnsiString name(szName);
        return execute(hConn, cmd::kDeleteView, {withoutTerminator(name)});
    });
}

TOV_API int32_t TOV_GetViewIndex(TOV_HCONN hConn, const TOV_WCHAR* szName) {
    return guarded(__func__, [&]() -> int32_t {
        if (szName == nullptr) return kNullArgument;
        const AnsiString name(szName);
        return execute(hConn, cmd::kGetViewIndex, {withTerminator(name)});
    });
}

TOV_API int32_t TOV_GetViewSQL(TOV_HCONN hConn, const TOV_WCHAR* szName, TOV_WCHAR* pwText,
                               int32_t* pnBytes, TOV_BOOL bUtf8) {
    return guarded(__func__, [&]() -> int32_t {
        if (szName == nullptr || szName[0] == 0 || pwText == nullptr || pnBytes == nullptr ||
            *pnBytes < 1)
            return kBadTransferArgument;
        const AnsiString name(szName);
        return textReply(hConn, cmd::kGetViewSQL, pwText, pnBytes, {withoutTerminator(name)},
                         sqlCodePage(bUtf8));
    });
}

TOV_API int32_t TOV_GetViewInfo(TOV_HCONN hConn, void* pOut, int32_t* pnBytes, int32_t nValue,
                                int32_t nValue2) {
    return guarded(__func__, [&]() -> int32_t {
        if (pOut == nullptr || pnBytes == nullptr) return kNullArgument;
        const int32_t capacity = *pnBytes;
        if (capacity < 0) return kBadArgument;
        if (capacity < kListHeaderBytes) return kBufferTooSmall;  // not even the list header fits
        // The reply is offered half the caller's room: its narrow texts double as wide texts.
        const int32_t offered = capacity / 2;
        RequestBlock request;
        request.i32(nValue).i32(nValue2).zeros(4);
        std::unique_ptr<uint8_t[]> reply(
            std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(offered)));
        *pnBytes = offered;
        const int32_t result =
            execute(hConn, cmd::kGetViewInfo, {request.block()}, Reply{reply.get(), pnBytes});
        if (result < 0) return result;
        const int32_t received = std::clamp(*pnBytes, 0, offered);
        return decodeViewInfo(reply.get(), received, static_cast<uint8_t*>(pOut), capacity, result);
    });
}
