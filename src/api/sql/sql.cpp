// SQL execution and record-set handles, reading records and fields, paged record sets.
//
// The library keeps no record-set state: a RecordSetHandle (or its first 12 bytes, the
// QueryKey) lives in the caller's memory and travels back to the server byte for byte.
#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "api/road/layout.h"
#include "api/road/request.h"
#include "api/road/shared_layouts.h"
#include "api/sql/sql_layouts.h"
#include "quirn/tov_sql.h"

namespace quirn::api {
namespace {

// Commands whose time limit the caller gives carry 0 here; sqlCommand() puts it in.

// ---- wire layouts ----

// The BulkReadRequest's items are followed by a 4-byte trailer.
constexpr int32_t kBulkReadTrailer = 4;

// The smallest structure that holds the body's terminator.
constexpr int32_t kExportMinSize = static_cast<int32_t>(offsetof(ExportRequest, szBody)) + 2;

// ---- helpers ----

constexpr int32_t kMaxSqlBytes = 24575;

// The SQL of a call, converted to UTF-8 or to the ANSI code page as its flag asks.
class SqlText {
  public:
    SqlText(const char16_t* sql, TOV_BOOL bUtf8)
        : utf8_(bUtf8 != 0), ansi_(utf8_ ? nullptr : sql), utf8Text_(utf8_ ? sql : nullptr) {}
    int32_t length() const { return utf8_ ? utf8Text_.length() : ansi_.length(); }
    // The server takes 1 to 24575 bytes of SQL; the limit counts the converted bytes.
    bool withinLimit() const { return length() >= 1 && length() <= kMaxSqlBytes; }
    Block block(bool separator = false) const {
        return utf8_ ? withoutTerminator(utf8Text_, separator)
                     : withoutTerminator(ansi_, separator);
    }

  private:
    bool utf8_;
    AnsiString ansi_;
    Utf8String utf8Text_;
};

// A command with the caller's time limit; limits beyond the signed range mean "very long".
Command sqlCommand(Command row, uint32_t nSubCmd, uint32_t nTimeout) {
    return row.withSub(nSubCmd).withTimeout(
        static_cast<int32_t>(std::min<uint32_t>(nTimeout, INT32_MAX)));
}

// A list of record sets: a count that is not negative, and the handles when it is not 0. The
// bound keeps every block length built from it inside the signed 32-bit range.
int32_t checkSetList(const RecordSetHandle* pSets, int32_t nSets) {
    if (nSets < 0 || nSets > (INT32_MAX / 2) / kRecordSetHandleSize) return kBadArgument;
    if (nSets > 0 && pSets == nullptr) return kNullArgument;
    return 0;
}

// Runs a command whose reply is one small record of `size` bytes (a handle, a key or a value)
// and gives the caller exactly what arrived, zeros after it. The caller's record is left as it
// was when no reply data came back, when the reply was longer than the record, or when the
// exchange failed (a broken attempt may have left pieces of another reply behind).
int32_t recordReply(uint32_t hConn, Command cmd, std::initializer_list<Block> blocks, void* out,
                    int32_t size) {
    uint8_t buf[kRecordSetHandleSize + 1] = {};
    int32_t len = size;
    const int32_t result = execute(hConn, cmd, blocks, Reply{buf, &len});
    if (isTransportFailure(result) || len <= 0 || len > size) return result;
    std::memset(out, 0, static_cast<size_t>(size));
    std::memcpy(out, buf, static_cast<size_t>(len));
    return result;
}

// A command whose one block is the caller's record-set handle or key.
int32_t onRecordSet(uint32_t hConn, Command cmd, const RecordSetHandle* pRecordSet) {
    if (pRecordSet == nullptr) return kNullArgument;
    return execute(hConn, cmd, {bytes(pRecordSet, kRecordSetHandleSize)});
}
int32_t onKey(uint32_t hConn, Command cmd, const QueryKey* pKey) {
    if (pKey == nullptr) return kNullArgument;
    return execute(hConn, cmd, {bytes(pKey, kQueryKeySize)});
}

// A statement whose reply has the server's own layout, handed to the caller's buffer as is.
int32_t execSqlWithReply(uint32_t hConn, Command cmd, const TOV_WCHAR* szSql, void* pReply,
                         int32_t* pnReplyLen, TOV_BOOL bUtf8) {
    const SqlText sql(szSql, bUtf8);
    if (!sql.withinLimit()) return kBadArgument;
    return execute(hConn, cmd, {sql.block()}, Reply{pReply, pnReplyLen});
}

// Commands 108 and 109: the SQL (with a separator) and a SetListBlock of the record sets, the
// caller's value and two ANSI texts.
int32_t execSql3(uint32_t hConn, Command cmd, const TOV_WCHAR* szSql, void* pReply,
                 int32_t* pnReplyLen, const RecordSetHandle* pSets, int32_t nSets, uint32_t dwValue,
                 const TOV_WCHAR* szTextA, const TOV_WCHAR* szTextB, TOV_BOOL bUtf8) {
    const int32_t bad = checkSetList(pSets, nSets);
    if (bad != 0) return bad;
    const SqlText sql(szSql, bUtf8);
    const AnsiString textA(szTextA), textB(szTextB);  // the flag applies to the SQL only
    if (!sql.withinLimit()) return kBadArgument;
    RequestBlock list;
    list.i32(nSets).u32(dwValue).i32(textA.length());
    list.raw(pSets, static_cast<size_t>(nSets) * kRecordSetHandleSize).text(textA).text(textB);
    if (const int32_t tooLong = list.check()) return tooLong;
    return execute(hConn, cmd, {sql.block(true), list.block()}, Reply{pReply, pnReplyLen});
}

// The wire form of a BulkReadRequest: 64 + 4 x nItems bytes, or an error code in `result`.
struct BulkReadWire {
    RequestBlock request;
    int32_t result = 0;
    Block block() const { return request.block(); }
};
BulkReadWire encodeBulkRead(const BulkReadRequest* pRequest) {
    BulkReadWire w;
    if (pRequest == nullptr) {
        w.result = kNullArgument;
        return w;
    }
    const int32_t n = pRequest->nItems;
    constexpr int32_t kMaxItems =
        (INT32_MAX - static_cast<int32_t>(kBulkReadHead.wireSize) - kBulkReadTrailer) / 4;
    if (n < 0 || n > kMaxItems) {
        w.result = kBadArgument;
        return w;
    }
    const size_t items = static_cast<size_t>(n) * 4;
    const auto* caller = reinterpret_cast<const uint8_t*>(pRequest);
    w.request.record(kBulkReadHead, pRequest)
        .raw(caller + offsetof(BulkReadRequest, adwItems), items)
        .zeros(kBulkReadTrailer);
    return w;
}

int32_t bulkGetColData(uint32_t hConn, Command cmd, void* pReply, int32_t* pnReplyLen,
                       const BulkReadRequest* pRequest) {
    const BulkReadWire request = encodeBulkRead(pRequest);
    if (request.result != 0) return request.result;
    return execute(hConn, cmd, {request.block()}, Reply{pReply, pnReplyLen});
}

// The bulk record read copies the reply into the caller's buffer only when one arrived whole
// and fitted, so a failure never leaves part of a reply there; the size stays as it was.
int32_t bulkGetRecord(uint32_t hConn, void* pOut, const int32_t* pnOutSize,
                      const BulkReadRequest* pRequest) {
    if (pnOutSize == nullptr) return kNullArgument;
    const int32_t size = *pnOutSize;
    if (size < 0) return kBadArgument;
    if (size > 0 && pOut == nullptr) return kNullArgument;
    const BulkReadWire request = encodeBulkRead(pRequest);
    if (request.result != 0) return request.result;
    // Zero-filled: the executor reports the length the reply's header claims, so bytes it
    // could not fill must not be whatever the heap held.
    const std::unique_ptr<uint8_t[]> work(
        std::make_unique<uint8_t[]>(static_cast<size_t>(size) + 1));
    int32_t len = size;
    const int32_t result =
        execute(hConn, cmd::kBulkGetRecord, {request.block()}, Reply{work.get(), &len});
    if (result != kBufferTooSmall && !isTransportFailure(result) && len > 0 && len <= size)
        std::memcpy(pOut, work.get(), static_cast<size_t>(len));
    return result;
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

// ---- SQL execution and record-set handles ----

TOV_API int32_t TOV_ExecSql(TOV_HCONN hConn, RecordSetHandle* pRecordSet, const TOV_WCHAR* szSql,
                            uint32_t nSubCmd, uint32_t nTimeout, TOV_BOOL bUtf8) {
    return guarded(__func__, [&]() -> int32_t {
        if (pRecordSet == nullptr) return kNullArgument;
        const SqlText sql(szSql, bUtf8);
        if (!sql.withinLimit()) return kBadArgument;
        return recordReply(hConn, sqlCommand(cmd::kExecSql, nSubCmd, nTimeout), {sql.block()},
                           pRecordSet, kRecordSetHandleSize);
    });
}

TOV_API int32_t TOV_ExecMgrSql(TOV_HCONN hConn, int32_t* pValue, const TOV_WCHAR* szSql,
                               TOV_BOOL bUtf8) {
    return guarded(__func__, [&]() -> int32_t {
        if (pValue == nullptr) return kNullArgument;
        const SqlText sql(szSql, bUtf8);
        if (!sql.withinLimit()) return kBadArgument;
        return recordReply(hConn, cmd::kExecMgrSql, {sql.block()}, pValue, 4);
    });
}

TOV_API int32_t TOV_ExecSql2(TOV_HCONN hConn, const TOV_WCHAR* szSql, uint32_t nSubCmd,
                             void* pReply, int32_t* pnReplyLen, uint32_t nTimeout, TOV_BOOL bUtf8) {
    return guarded(__func__, [&] {
        return execSqlWithReply(hConn, sqlCommand(cmd::kExecSql2, nSubCmd, nTimeout), szSql, pReply,
                                pnReplyLen, bUtf8);
    });
}

TOV_API int32_t TOV_ExecSqlByCloseOldQuery(TOV_HCONN hConn, const TOV_WCHAR* szSql,
                                           uint32_t nSubCmd, void* pReply, int32_t* pnReplyLen,
                                           const RecordSetHandle* pOldSets, int32_t nOldSets,
                                           uint32_t nTimeout, TOV_BOOL bUtf8) {
    return guarded(__func__, [&]() -> int32_t {
        const int32_t bad = checkSetList(pOldSets, nOldSets);
        if (bad != 0) return bad;
        const SqlText sql(szSql, bUtf8);
        if (!sql.withinLimit()) return kBadArgument;
        const U32 count(nOldSets);
        return execute(
            hConn, sqlCommand(cmd::kExecSqlByCloseOldQuery, nSubCmd, nTimeout),
            {sql.block(true), count.block(), bytes(pOldSets, nOldSets * kRecordSetHandleSize)},
            Reply{pReply, pnReplyLen});
    });
}

TOV_API int32_t TOV_ExecSql3(TOV_HCONN hConn, const TOV_WCHAR* szSql, uint32_t nSubCmd,
                             void* pReply, int32_t* pnReplyLen, const RecordSetHandle* pSets,
                             int32_t nSets, uint32_t dwValue, const TOV_WCHAR* szTextA,
                             const TOV_WCHAR* szTextB, uint32_t nTimeout, TOV_BOOL bUtf8) {
    return guarded(__func__, [&] {
        return execSql3(hConn, sqlCommand(cmd::kExecSql3, nSubCmd, nTimeout), szSql, pReply,
                        pnReplyLen, pSets, nSets, dwValue, szTextA, szTextB, bUtf8);
    });
}

TOV_API int32_t TOV_ExecSql3Ex(TOV_HCONN hConn, const TOV_WCHAR* szSql, uint32_t nSubCmd,
                               void* pReply, int32_t* pnReplyLen, const RecordSetHandle* pSets,
                               int32_t nSets, uint32_t dwValue, const TOV_WCHAR* szTextA,
                               const TOV_WCHAR* szTextB, uint32_t nTimeout, TOV_BOOL bUtf8) {
    return guarded(__func__, [&] {
        return execSql3(hConn, sqlCommand(cmd::kExecSql3Ex, nSubCmd, nTimeout), szSql, pReply,
                        pnReplyLen, pSets, nSets, dwValue, szTextA, szTextB, bUtf8);
    });
}

TOV_API int32_t TOV_CheckSql(TOV_HCONN hConn, const TOV_WCHAR* szSql, TOV_BOOL bUtf8) {
    return guarded(__func__, [&] {
        const SqlText sql(szSql, bUtf8);  // checking is the server's: any length goes
        return execute(hConn, cmd::kCheckSql, {sql.block()});
    });
}

TOV_API int32_t TOV_CloseSql(TOV_HCONN hConn, const RecordSetHandle* pRecordSet) {
    return guarded(__func__, [&] { return onRecordSet(hConn, cmd::kCloseSql, pRecordSet); });
}

TOV_API int32_t TOV_CloseSql2(TOV_HCONN hConn, const RecordSetHandle* pSets, int32_t nSets) {
    return guarded(__func__, [&]() -> int32_t {
        const int32_t bad = checkSetList(pSets, nSets);
        if (bad != 0) return bad;
        const U32 count(nSets);
        return execute(hConn, cmd::kCloseSql2,
                       {count.block(), bytes(pSets, nSets * kRecordSetHandleSize)});
    });
}

TOV_API int32_t TOV_LockQuery(TOV_HCONN hConn, const RecordSetHandle* pRecordSet, uint32_t bLock) {
    return guarded(__func__, [&] {
        return onRecordSet(hConn, Command(cmd::kLockQuery).withSub(bLock != 0 ? 1 : 0), pRecordSet);
    });
}

TOV_API int32_t TOV_ValidateQuery(TOV_HCONN hConn, const QueryKey* pKey) {
    return guarded(__func__, [&] { return onKey(hConn, cmd::kValidateQuery, pKey); });
}

// ---- reading records and fields ----

TOV_API int32_t TOV_GetColDataLen(TOV_HCONN hConn, const RecordSetHandle* pRecordSet) {
    return guarded(__func__, [&] { return onRecordSet(hConn, cmd::kGetColDataLen, pRecordSet); });
}

TOV_API int32_t TOV_GetColDataEx(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                 const ColDataRequest* pRequest) {
    return guarded(__func__, [&]() -> int32_t {
        if (pRequest == nullptr) return kNullArgument;
        uint8_t request[kColDataRequest.wireSize];
        packRecord(kColDataRequest, pRequest, request);
        return execute(hConn, cmd::kGetColDataEx, {bytes(request, sizeof request)},
                       Reply{pReply, pnReplyLen});
    });
}

TOV_API int32_t TOV_BulkGetRecord(TOV_HCONN hConn, void* pOut, const int32_t* pnOutSize,
                                  const BulkReadRequest* pRequest) {
    return guarded(__func__, [&] { return bulkGetRecord(hConn, pOut, pnOutSize, pRequest); });
}

TOV_API int32_t TOV_BulkGetRecord2(TOV_HCONN hConn, void* pOut, const int32_t* pnOutSize,
                                   const BulkReadRequest* pRequest) {
    return guarded(__func__, [&] { return bulkGetRecord(hConn, pOut, pnOutSize, pRequest); });
}

TOV_API int32_t TOV_BulkGetColData(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                   const BulkReadRequest* pRequest) {
    return guarded(__func__, [&] {
        return bulkGetColData(hConn, cmd::kBulkGetColData, pReply, pnReplyLen, pRequest);
    });
}

TOV_API int32_t TOV_BulkGetColData2(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                    const BulkReadRequest* pRequest) {
    return guarded(__func__, [&] {
        return bulkGetColData(hConn, cmd::kBulkGetColData2, pReply, pnReplyLen, pRequest);
    });
}

TOV_API int32_t TOV_BulkGetColDataEx(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                     const BulkReadRequest* pRequest) {
    return guarded(__func__, [&] {
        return bulkGetColData(hConn, cmd::kBulkGetColDataEx, pReply, pnReplyLen, pRequest);
    });
}

TOV_API int32_t TOV_BulkGetColDataEx2(TOV_HCONN hConn, void* pReply, int32_t* pnReplyLen,
                                      const BulkReadRequest* pRequest) {
    return guarded(__func__, [&] {
        return bulkGetColData(hConn, cmd::kBulkGetColDataEx2, pReply, pnReplyLen, pRequest);
    });
}

TOV_API int32_t TOV_GetBLob(TOV_HCONN hConn, const QueryKey* pKey, uint32_t dwArg1, uint32_t dwArg2,
                            uint32_t dwArg3, void* pBuf, int32_t nBufSize, uint32_t nMode) {
    return guarded(__func__, [&]() -> int32_t {
        if (pKey == nullptr) return kNullArgument;
        if (nBufSize < 0) return kBadArgument;
        if (nBufSize > 0 && pBuf == nullptr) return kNullArgument;
        // The length received is not reported: whatever the reply leaves is zero.
        if (nBufSize > 0) std::memset(pBuf, 0, static_cast<size_t>(nBufSize));
        const BlobHead head{*pKey, dwArg1, dwArg2, dwArg3, nBufSize};
        uint8_t request[kBlobHead.wireSize];
        packRecord(kBlobHead, &head, request);
        // One request, and the pages of the reply land straight in the caller's buffer.
        int32_t len = nBufSize;
        return execute(hConn, Command(cmd::kGetBLob).withSub(nMode == 1 ? 1 : 0),
                       {bytes(request, sizeof request)}, Reply{pBuf, &len});
    });
}

TOV_API int32_t TOV_GetRowNativeId(TOV_HCONN hConn, const QueryKey* pKey, int32_t nRec) {
    return guarded(__func__, [&]() -> int32_t {
        if (pKey == nullptr || pKey->iQueryNo < 0 || nRec < 0) return kBadTransferArgument;
        const U32 rec(nRec);
        return execute(hConn, cmd::kGetRowNativeId, {bytes(pKey, kQueryKeySize), rec.block()});
    });
}

// ---- paged record sets ----

TOV_API int32_t TOV_IsEndPage(TOV_HCONN hConn, const RecordSetHandle* pRecordSet) {
    return guarded(__func__, [&] { return onRecordSet(hConn, cmd::kIsEndPage, pRecordSet); });
}

TOV_API int32_t TOV_RefreshVQDataSet(TOV_HCONN hConn, RecordSetHandle* pRecordSet) {
    return guarded(__func__, [&]() -> int32_t {
        const int32_t result = onRecordSet(hConn, cmd::kRefreshVQDataSet, pRecordSet);
        if (result < 0) return result;  // the handle stays as it was
        pRecordSet->iRecCount = result;
        return 0;
    });
}

TOV_API int32_t TOV_GetVQRecordCount(TOV_HCONN hConn, const RecordSetHandle* pRecordSet) {
    return guarded(__func__,
                   [&] { return onRecordSet(hConn, cmd::kGetVQRecordCount, pRecordSet); });
}

TOV_API int32_t TOV_GetVQMaxRecordCount(TOV_HCONN hConn, const QueryKey* pKey) {
    return guarded(__func__, [&] { return onKey(hConn, cmd::kGetVQMaxRecordCount, pKey); });
}

TOV_API int32_t TOV_VQExpandTo(TOV_HCONN hConn, const QueryKey* pKey, int32_t nRec) {
    return guarded(__func__, [&]() -> int32_t {
        if (pKey == nullptr || pKey->iQueryNo < 0 || nRec < 0) return kBadTransferArgument;
        const U32 rec(nRec);
        return execute(hConn, cmd::kVQExpandTo, {bytes(pKey, kQueryKeySize), rec.block()});
    });
}

TOV_API int32_t TOV_RandomSubSetQuery(TOV_HCONN hConn, const QueryKey* pKey,
                                      const int32_t* paiValues, int32_t nValues,
                                      QueryKey* pNewKey) {
    return guarded(__func__, [&]() -> int32_t {
        if (pKey == nullptr || paiValues == nullptr || pNewKey == nullptr || pKey->iQueryNo < 0)
            return kBadArgument;
        if (nValues < 0 || nValues > INT32_MAX / 4) return kBadArgument;
        const U32 count(nValues);
        return recordReply(
            hConn, cmd::kRandomSubSetQuery,
            {bytes(pKey, kQueryKeySize), count.block(), bytes(paiValues, nValues * 4)}, pNewKey,
            kQueryKeySize);
    });
}

TOV_API int32_t TOV_GetRecCountByDbName(TOV_HCONN hConn, const QueryKey* pKey,
                                        const TOV_WCHAR* szDbName) {
    return guarded(__func__, [&]() -> int32_t {
        if (pKey == nullptr || szDbName == nullptr) return kNullArgument;
        const AnsiString name(szDbName);
        return execute(hConn, cmd::kGetRecCountByDbName,
                       {bytes(pKey, kQueryKeySize), withTerminator(name)});
    });
}

TOV_API int32_t TOV_OutputRecToText(TOV_HCONN hConn, int32_t* pResult, const ExportRequest* pExport,
                                    const TOV_WCHAR* szText) {
    return guarded(__func__, [&]() -> int32_t {
        if (pResult == nullptr || pExport == nullptr) return kNullArgument;
        // nSize bounds every read of the caller's structure, the body's included.
        const int32_t size = pExport->nSize;
        if (size < kExportMinSize) return kBadArgument;
        std::vector<uint8_t> request(static_cast<size_t>(size));
        packRecord(kExportHead, pExport, request.data());
        const int32_t room = size - static_cast<int32_t>(kExportHead.callerSize);
        const auto* body = reinterpret_cast<const char16_t*>(
            reinterpret_cast<const uint8_t*>(pExport) + kExportHead.callerSize);
        putFixedText(codepage::kCodePageAnsi, request.data() + kExportHead.wireSize, room, body,
                     room / 2);
        const AnsiString text(szText);
        return recordReply(hConn, cmd::kOutputRecToText,
                           {bytes(request.data(), size), withTerminator(text)}, pResult, 4);
    });
}
