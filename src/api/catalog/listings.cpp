// Catalog listings: the names of tables and databases, table types, the tables of one
// database as text or as table headers, and single catalog values.
#include <algorithm>
#include <cstring>
#include <memory>

#include "api/catalog/table_records.h"
#include "api/road/records.h"
#include "api/road/request.h"
#include "api/road/road.h"
#include "api/road/shared_layouts.h"
#include "quirn/tov_catalog.h"

namespace quirn::api {
namespace {

// One table header element of a database listing: a TableStructure with room for one field,
// of which only name, size and info travel.
constexpr int64_t kHeaderElementWire = tableWireSize(1);
// The caller form is the larger one, 1664 bytes against 912, so a reply that fits the caller's
// byte count on the wire may no longer fit once converted.
constexpr int64_t kHeaderElementCaller = tableCallerSize(1);

// A text reply to a command whose only block is a name with its terminator.
int32_t textByName(uint32_t hConn, Command cmd, const char16_t* szName, char16_t* pwText,
                   int32_t* pnBytes) {
    // Checked here for the exported functions that pass their name straight on, so a null name is
    // refused before any request is made.
    if (szName == nullptr) return kNullArgument;
    const AnsiString name(szName);
    return textReply(hConn, cmd, pwText, pnBytes, {withTerminator(name)});
}

// Table headers of one database: each whole 912-byte element of the reply becomes a 1664-byte
// element of pOut, whose field slot is left as it was.
int32_t tableHeaders(uint32_t hConn, const char16_t* szDbName, void* pOut, int32_t* pnBytes,
                     int32_t nMode) {
    const AnsiString name(szDbName);
    const U32 mode(nMode);
    // The room in bytes of the caller form. TOV_GetTablesListInDBEx has already refused null
    // pointers, so pnBytes is read without a check.
    const int32_t L = *pnBytes;
    // L bytes are enough for any listing that can be delivered, because an element is smaller on
    // the wire than in pOut. Without room there is no buffer, and the request goes out with a
    // length of 0.
    std::unique_ptr<uint8_t[]> reply(
        L > 0 ? std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(L)) : nullptr);
    int32_t got = std::max(L, 0);
    const int32_t result = execute(hConn, cmd::kTablesListInDBHeaders,
                                   {mode.block(), withTerminator(name)}, Reply{reply.get(), &got});
    if (result < 0) {
        // Here got is the wire length the server needs, and it is turned into caller bytes: 9120
        // wire bytes are 10 elements, so *pnBytes becomes 16640. The 64-bit product is capped at
        // INT32_MAX. After other failures *pnBytes stays as it was.
        if (result == kBufferTooSmall && L > 0 && got > L)
            *pnBytes = static_cast<int32_t>(
                std::min<int64_t>(got / kHeaderElementWire * kHeaderElementCaller, INT32_MAX));
        return result;
    }
    // Keeps the reported length within the buffer, so the conversion below cannot read past it.
    const int64_t replyBytes = std::clamp(got, 0, std::max(L, 0));
    // For an empty listing *pnBytes keeps the room the caller gave; the sign of emptiness is the
    // zero character at the start of pOut.
    if (replyBytes == 0) {
        if (L >= 2) std::memset(pOut, 0, 2);  // an empty wide text
        return result;
    }
    // Counts whole elements only: 2000 bytes hold 2 elements, and the remaining 176 are ignored.
    const int64_t elements =
        inspectRecords(reply.get(), static_cast<int32_t>(replyBytes),
                       static_cast<uint32_t>(kHeaderElementWire), RecordsShape{})
            .arrived;
    const int64_t need = elements * kHeaderElementCaller;
    // The second fit check, now for the converted size. With L at 3000, two elements arrive in
    // 1824 bytes but need 3328, so the caller gets 3328 in *pnBytes and pOut is not touched.
    if (need > L) {
        *pnBytes = static_cast<int32_t>(std::min<int64_t>(need, INT32_MAX));
        return kBufferTooSmall;
    }
    auto* out = static_cast<uint8_t*>(pOut);
    // The two forms advance by different strides. A reply shorter than one element skips the loop,
    // leaving pOut alone and *pnBytes at 0.
    for (int64_t i = 0; i < elements; ++i)
        unpackTableHeader(reply.get() + i * kHeaderElementWire,
                          static_cast<size_t>(kHeaderElementWire), out + i * kHeaderElementCaller);
    *pnBytes = static_cast<int32_t>(need);
    return result;
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetAllTableName(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    // The lists that take no name send no blocks and differ only in their command; the size behind
    // pnBytes counts bytes, not characters.
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kGetAllTableName, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_GetCanBakTableName(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kGetCanBakTableName, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_GetAllTableType(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kGetAllTableType, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_GetAllDatabaseName(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kGetAllDatabaseName, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_GetSysDbList(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kGetSysDbList, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_GetTableType(TOV_HCONN hConn, int32_t nValue) {
    return guarded(__func__, [&] {
        const U32 value(nValue);
        // No reply buffer is passed, so the answer is the return value itself.
        return execute(hConn, cmd::kGetTableType, {value.block()});
    });
}

TOV_API int32_t TOV_GetDatabaseCount(TOV_HCONN hConn) {
    // The count comes back as the return value, so a negative number has to be read as a failure
    // and not as a count.
    return guarded(__func__, [&] { return execute(hConn, cmd::kGetDatabaseCount, {}); });
}

TOV_API int32_t TOV_GetDatabaseName(TOV_HCONN hConn, int32_t nIndex, TOV_WCHAR* pwText,
                                    int32_t nBufBytes) {
    return guarded(__func__, [&] {
        RequestBlock request;
        // The index comes first, then the buffer size, in one block. Neither is range-checked
        // here.
        request.i32(nIndex).i32(nBufBytes);
        // The buffer size goes by value, so the text's length is not handed back.
        int32_t room = nBufBytes;
        return textReply(hConn, cmd::kGetDatabaseName, pwText, &room, {request.block()});
    });
}

TOV_API int32_t TOV_GetTablesListInDB(TOV_HCONN hConn, const TOV_WCHAR* szDbName, TOV_WCHAR* pwText,
                                      int32_t* pnBytes) {
    return guarded(__func__, [&] {
        return textByName(hConn, cmd::kGetTablesListInDB, szDbName, pwText, pnBytes);
    });
}

TOV_API int32_t TOV_GetTablesListInDBEx(TOV_HCONN hConn, const TOV_WCHAR* szDbName, void* pOut,
                                        int32_t* pnBytes, int32_t nMode) {
    return guarded(__func__, [&]() -> int32_t {
        // All three are needed in both modes, so the required size cannot be asked for with a null
        // pOut.
        if (szDbName == nullptr || pOut == nullptr || pnBytes == nullptr) return kNullArgument;
        // The mode decides both the command and the form of pOut: 0 gives wide text and sends no
        // mode word, 1 gives table headers and sends the mode ahead of the name. Other modes are
        // refused before any request.
        switch (nMode) {
            case 0:
                return textByName(hConn, cmd::kGetTablesListInDBEx, szDbName,
                                  static_cast<char16_t*>(pOut), pnBytes);
            case 1:
                return tableHeaders(hConn, szDbName, pOut, pnBytes, nMode);
            default:
                return kNullArgument;
        }
    });
}

TOV_API int32_t TOV_GetTablesQueryInDB(TOV_HCONN hConn, const TOV_WCHAR* szDbName, QueryKey* pKey) {
    return guarded(__func__, [&]() -> int32_t {
        if (szDbName == nullptr || pKey == nullptr) return kNullArgument;
        const AnsiString name(szDbName);
        // The key is received directly in the caller's record, so its room is the fixed key size
        // and the received length is dropped.
        int32_t keyLen = kQueryKeySize;
        return execute(hConn, cmd::kGetTablesQueryInDB, {withTerminator(name)},
                       Reply{pKey, &keyLen});
    });
}

TOV_API int32_t TOV_GetDBNameofTable(TOV_HCONN hConn, const TOV_WCHAR* szTable, TOV_WCHAR* pwText,
                                     int32_t* pnBytes) {
    return guarded(__func__, [&] {
        return textByName(hConn, cmd::kGetDBNameofTable, szTable, pwText, pnBytes);
    });
}

TOV_API QueryKey TOV_GetTablesFieldsList(TOV_HCONN hConn) {
    // This function returns a key instead of a status, so failure shows as an iQueryNo of -1. This
    // value is the fallback given to guarded; a failed execute is marked inside the lambda.
    const QueryKey failed{-1, 0, 0};
    return guarded(
        "TOV_GetTablesFieldsList",
        [&] {
            QueryKey key{};
            int32_t keyLen = kQueryKeySize;
            // The mark is set after the call, so it replaces whatever the reply may have put in
            // iQueryNo. The error code itself is not passed on.
            if (execute(hConn, cmd::kGetTablesFieldsList, {}, Reply{&key, &keyLen}) < 0)
                key.iQueryNo = -1;
            return key;
        },
        failed);
}
