// Tables of the external search platform: attaching them, describing them and fetching content
// by URL through the server.
#include <algorithm>
#include <memory>

#include "api/catalog/table_records.h"
#include "api/road/records.h"
#include "api/road/request.h"
#include "quirn/tov_cluster.h"

namespace quirn::api {
namespace {

// Everything fetching content can fail with, as that export reports it.
constexpr int32_t kContentFailed = -2;

// The platform requests share a 64-byte zero head; each command lays out what follows its own
// way.
constexpr size_t kPlatformHead = 64;

// The content reply: R, the new length, the new value of P, then the content bytes.
constexpr int32_t kContentHead = 12;
// Room the reply buffer offers beyond the caller's capacity.
constexpr int32_t kContentSlack = 32;

// The field list reply: the count, then the entries.
constexpr Member kFieldEntryMembers[] = {
    QUIRN_U32(PlatformFieldEntry, nValue1, 0),
    QUIRN_U32(PlatformFieldEntry, nValue2, 4),
    QUIRN_TEXT(PlatformFieldEntry, szName, 8),
};
constexpr Layout kFieldEntry{kFieldEntryMembers, sizeof(PlatformFieldEntry), 72};
constexpr int32_t kFieldListHead = offsetof(PlatformFieldList, entries);
static_assert(kFieldListHead == 4);
// Its reply: the entry count, then the entries.
constexpr RecordsShape kFieldList{.countAt = 0, .recordsAt = kFieldListHead};

// Column records name their field type by its row of the type table, in value4.
constexpr uint32_t kWireFieldValue4Offset = 192;
static_assert(kFieldInfoMembers[9].callerOffset == offsetof(FieldInfo, value4) &&
              kFieldInfoMembers[9].wireOffset == kWireFieldValue4Offset);

// An empty wide text at the start of the content buffer, as far as its capacity reaches.
void clearContent(void* pContent, int32_t capacity) {
    std::memset(pContent, 0, static_cast<size_t>(std::clamp(capacity, 0, 2)));
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_ConWYDTable(TOV_HCONN hConn, const TOV_WCHAR* szText1, const TOV_WCHAR* szText2,
                                const TOV_WCHAR* szText3, uint16_t wValue, const TOV_WCHAR* szText4,
                                const TOV_WCHAR* szText5, const TOV_WCHAR* szText6) {
    return guarded(__func__, [&]() -> int32_t {
        if (szText2 == nullptr || szText3 == nullptr || szText4 == nullptr || szText5 == nullptr ||
            szText6 == nullptr || wValue == 0)
            return kNullArgument;
        // The short value, then text 3 first and the others in their order.
        RequestBlock b;
        b.u16(wValue).field(szText3, 256).field(szText1, 256).field(szText2, 256);
        b.field(szText4, 256).field(szText5, 256).field(szText6, 256);
        return execute(hConn, cmd::kConWYDTable, {b.block()});
    });
}

TOV_API int32_t TOV_WYDSetReplaceUrl(TOV_HCONN hConn, const TOV_WCHAR* szUrl) {
    return guarded(__func__, [&] {
        const AnsiString url(szUrl);
        return execute(hConn, cmd::kWYDSetReplaceUrl, {withTerminator(url)});
    });
}

TOV_API int32_t TOV_WYDUrlGetContent(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                     const TOV_WCHAR* szText2, int32_t nValueA, int32_t nValueB,
                                     int32_t* pnValueP, int32_t nValueC, void* pContent,
                                     int32_t* pnLen) {
    return guarded(
        "TOV_WYDUrlGetContent",
        [&]() -> int32_t {
            if (pnLen == nullptr || *pnLen < 0 || szText1 == nullptr || szText2 == nullptr ||
                pnValueP == nullptr || pContent == nullptr)
                return kContentFailed;
            const int32_t capacity = *pnLen;
            if (capacity > INT32_MAX - kContentSlack) return kContentFailed;  // cannot be offered
            RequestBlock req;
            req.field(szText1, 256).field(szText2, 256).i32(nValueA).i32(nValueB).i32(nValueC);
            req.i32(capacity).i32(*pnValueP);

            const int32_t size = capacity + kContentSlack;
            std::unique_ptr<uint8_t[]> reply(
                std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size)));
            int32_t len = size;
            const int32_t result =
                execute(hConn, cmd::kWYDUrlGetContent, {req.block()}, Reply{reply.get(), &len});
            if (result != 0 || len <= kContentHead) {
                clearContent(pContent, capacity);
                return kContentFailed;
            }
            const int32_t r = static_cast<int32_t>(wire::getU32le(reply.get()));
            const int32_t announced = static_cast<int32_t>(wire::getU32le(reply.get() + 4));
            const int32_t copied = std::min(len - kContentHead, capacity);
            std::memcpy(pContent, reply.get() + kContentHead, static_cast<size_t>(copied));
            // The length handed back says how much of the buffer holds content: never more
            // than was written there.
            *pnLen = announced >= 0 && announced <= copied ? announced : copied;
            *pnValueP = static_cast<int32_t>(wire::getU32le(reply.get() + 8));
            return r;
        },
        kContentFailed);
}

TOV_API int32_t TOV_WYD_Connect(TOV_HCONN hConn, const TOV_WCHAR* szText1, int32_t nValue,
                                const TOV_WCHAR* szText2, const TOV_WCHAR* szText3) {
    return guarded(__func__, [&]() -> int32_t {
        if (szText1 == nullptr || szText2 == nullptr || szText3 == nullptr) return kNullArgument;
        RequestBlock b;
        b.zeros(kPlatformHead).field(szText1, 64).i32(nValue).field(szText2, 64).field(szText3, 64);
        return execute(hConn, cmd::kWYDConnect, {b.block()});
    });
}

TOV_API int32_t TOV_WYD_GetTableCount(TOV_HCONN hConn, int32_t nValue) {
    return guarded(__func__, [&] {
        RequestBlock b;
        b.zeros(kPlatformHead).i32(nValue);
        return execute(hConn, cmd::kWYDGetTableCount, {b.block()});
    });
}

TOV_API int32_t TOV_WYD_GetTableName(TOV_HCONN hConn, int32_t nValue1, int32_t nValue2,
                                     TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&]() -> int32_t {
        if (pwText == nullptr || pnBytes == nullptr || *pnBytes == 0) return kNullArgument;
        RequestBlock b;
        b.zeros(kPlatformHead).i32(nValue1).i32(nValue2);
        return textReply(hConn, cmd::kWYDGetTableName, pwText, pnBytes, {b.block()});
    });
}

TOV_API int32_t TOV_WYD_GetFieldInfo(TOV_HCONN hConn, int32_t nValue, const TOV_WCHAR* szText,
                                     PlatformFieldList* pList, int32_t* pnLen) {
    return guarded(__func__, [&]() -> int32_t {
        if (szText == nullptr || pList == nullptr || pnLen == nullptr || *pnLen == 0)
            return kNullArgument;
        const int32_t room = *pnLen;
        if (room < 0) return kBadArgument;
        if (room < kFieldListHead) return kBufferTooSmall;  // not even the count fits
        RequestBlock b;
        b.zeros(kPlatformHead).i32(nValue).field(szText, 256);
        std::unique_ptr<uint8_t[]> reply(
            std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(room)));
        const int32_t result =
            execute(hConn, cmd::kWYDGetFieldInfo, {b.block()}, Reply{reply.get(), pnLen});
        if (result < 0) return result;

        // On success *pnLen is the reply's length. Entries are taken only as far as they
        // arrived whole, and written only when all of them fit into the caller's room.
        const int32_t got = std::min(*pnLen, room);
        const ReplyRecords r = inspectRecords(reply.get(), got, kFieldEntry.wireSize, kFieldList);
        const int64_t n = std::clamp<int64_t>(r.announced, 0, r.arrived);
        const int64_t need = kFieldListHead + n * kFieldEntry.callerSize;
        if (need > room) {
            *pnLen = static_cast<int32_t>(std::min<int64_t>(need, INT32_MAX));
            return kBufferTooSmall;
        }
        pList->nCount = takeRecords(kFieldEntry, reply.get(), got, kFieldList, n,
                                    reinterpret_cast<uint8_t*>(pList) + kFieldListHead);
        return result;
    });
}

TOV_API int32_t TOV_WYD_GetColInfo(TOV_HCONN hConn, int32_t nValue, const TOV_WCHAR* szText,
                                   FieldInfo* pFields, int32_t nCapacity) {
    return guarded(__func__, [&]() -> int32_t {
        if (pFields == nullptr) return kNullArgument;
        if (nCapacity < 0) return kBadArgument;
        const AnsiString text(szText);
        const U32 value(nValue);
        std::unique_ptr<uint8_t[]> reply(
            std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(nCapacity) + 1));
        int32_t len = nCapacity;
        const int32_t result =
            execute(hConn, cmd::kWYDGetColInfo, {value.block(), withTerminator(text)},
                    Reply{reply.get(), &len});
        if (result < 0) return result;

        // The result counts the records; only those that arrived whole are taken, and only
        // when all of them fit into the caller's room.
        const int64_t n =
            std::min<int64_t>(result, inspectRecords(reply.get(), std::min(len, nCapacity),
                                                     kFieldInfoWireSize, RecordsShape{})
                                          .arrived);
        if (n * static_cast<int64_t>(sizeof(FieldInfo)) > nCapacity) return kBufferTooSmall;
        for (int64_t i = 0; i < n; ++i) {
            uint8_t* field = reply.get() + i * kFieldInfoWireSize;
            applyTypeLength(field, wire::getU32le(field + kWireFieldValue4Offset));
            unpackFieldInfo(field, kFieldInfoWireSize, pFields + i);
        }
        return static_cast<int32_t>(n);
    });
}
