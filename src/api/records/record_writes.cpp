// Record writes: field values in bulk, added and appended records, deleted rows, BLOBs and bulk
// updates. Record and field texts are opaque here: they are converted and sent, never parsed.
#include <cstring>
#include <memory>
#include <vector>

#include "api/records/record_helpers.h"
#include "api/records/record_layouts.h"
#include "api/road/layout.h"
#include "api/road/request.h"
#include "api/road/shared_layouts.h"
#include "quirn/tov_records.h"

namespace quirn::api {
namespace {

constexpr int32_t kRecordTextExtra = static_cast<int32_t>(kRecordTextHead.wireSize) + 4;

// The head of a BLOB write: the key, three arguments and the data length; the data follows.
// The message around a block (header and trailer) must stay within a 32-bit length.
constexpr int32_t kMaxBlobLen = INT32_MAX - 64;

// Byte length of a RecList ((1 + nCount) x 4) or FieldList (12 more), or -1 for a count that
// describes no list.
int32_t listBytes(int32_t count, int32_t head) {
    if (count < 0 || count > (INT32_MAX - head) / 4 - 1) return -1;
    return head + (count + 1) * 4;
}

// Sets fields of records: the record list, the field list and the value converted to the ANSI
// code page as {nBytes, bytes}. A value that does not convert goes as nBytes 0.
int32_t setFields(uint32_t hConn, const FieldList* fields, const RecList* recs,
                  const RecordData* data) {
    if (fields == nullptr || recs == nullptr || data == nullptr) return kNullArgument;
    const int32_t recsLen = listBytes(recs->nCount, 0);
    const int32_t fieldsLen = listBytes(fields->nCount, kQueryKeySize);
    if (recsLen < 0 || fieldsLen < 0) return kBadArgument;

    const int32_t units = data->nLen > 0 ? data->nLen / 2 : 0;
    // nLen x 2 bytes: more than any ANSI code page takes for nLen / 2 units.
    const int32_t room = static_cast<int32_t>(std::min<int64_t>(int64_t{units} * 4, INT32_MAX - 8));
    std::unique_ptr<char[]> narrow(
        std::make_unique_for_overwrite<char[]>(static_cast<size_t>(room)));
    const int n = units > 0 ? codepage::wideToNarrow(codepage::kCodePageAnsi, data->szText, units,
                                                     narrow.get(), room)
                            : 0;
    const int32_t nBytes = n > 0 ? n : 0;
    RequestBlock value;
    value.i32(nBytes).raw(narrow.get(), static_cast<size_t>(nBytes));
    return execute(hConn, cmd::kSetFields,
                   {bytes(recs, recsLen), bytes(fields, fieldsLen), value.block()});
}

// AddRecord and AppentTable send the same record block.
int32_t sendRecordText(uint32_t hConn, Command cmd, const RecordText* record) {
    if (record == nullptr) return kNullArgument;
    const int32_t len = record->nLen;
    if (len < 0 || len > INT32_MAX - kRecordTextExtra) return kBadArgument;
    std::vector<uint8_t> block(static_cast<size_t>(len + kRecordTextExtra));
    packRecord(kRecordTextHead, record, block.data());
    putSizedText(block.data() + kRecordTextHead.wireSize, len, record->szText);
    return execute(hConn, cmd, {bytes(block.data(), static_cast<int32_t>(block.size()))});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_BulkSetRecordEx(TOV_HCONN hConn, const FieldList* pFields, const RecList* pRecs,
                                    const RecordData* pData) {
    return guarded(__func__, [&] { return setFields(hConn, pFields, pRecs, pData); });
}

TOV_API int32_t TOV_SetColData(TOV_HCONN hConn, const ColData* pColData) {
    return guarded(__func__, [&]() -> int32_t {
        if (pColData == nullptr) return kNullArgument;
        FieldList fields{};
        fields.Key = pColData->Key;
        fields.nCount = 1;
        fields.aiFields[0] = static_cast<int32_t>(pColData->dwField);
        const RecList recs{1, {static_cast<int32_t>(pColData->dwRec)}};
        return setFields(hConn, &fields, &recs, &pColData->Data);
    });
}

TOV_API int32_t TOV_BulkSetRecord(TOV_HCONN hConn, const FieldList* pFields, uint32_t dwRec,
                                  const RecordData* pData) {
    return guarded(__func__, [&] {
        const RecList recs{1, {static_cast<int32_t>(dwRec)}};
        return setFields(hConn, pFields, &recs, pData);
    });
}

TOV_API int32_t TOV_AddRecord(TOV_HCONN hConn, const RecordText* pRecord) {
    return guarded(__func__, [&] { return sendRecordText(hConn, cmd::kAddRecord, pRecord); });
}

TOV_API int32_t TOV_AppentStart(TOV_HCONN hConn, const TOV_WCHAR* szName) {
    return guarded(__func__, [&] {
        const AnsiString name(szName);
        return execute(hConn, cmd::kAppentStart, {withoutTerminator(name)});
    });
}

TOV_API int32_t TOV_AppentTable(TOV_HCONN hConn, const RecordText* pRecord) {
    return guarded(__func__, [&] { return sendRecordText(hConn, cmd::kAppentTable, pRecord); });
}

TOV_API int32_t TOV_AppentEnd(TOV_HCONN hConn, const TOV_WCHAR* szName) {
    return guarded(__func__, [&] {
        const AnsiString name(szName);
        return execute(hConn, cmd::kAppentEnd, {withoutTerminator(name)});
    });
}

TOV_API int32_t TOV_DelRecordsetRow(TOV_HCONN hConn, const RecordSetHandle* pRecordSet) {
    return guarded(__func__, [&]() -> int32_t {
        if (pRecordSet == nullptr) return kNullArgument;
        return execute(hConn, cmd::kDeleteRows, {bytes(pRecordSet, kRecordSetHandleSize)});
    });
}

TOV_API int32_t TOV_DelRecordsetRows(TOV_HCONN hConn, const RecordSetHandle* pRecordSet,
                                     const RecList* pRecs) {
    return guarded(__func__, [&]() -> int32_t {
        if (pRecordSet == nullptr || pRecs == nullptr) return kNullArgument;
        const int32_t recsLen = listBytes(pRecs->nCount, 0);
        if (recsLen < 0) return kBadArgument;
        return execute(hConn, cmd::kDeleteRows,
                       {bytes(pRecordSet, kRecordSetHandleSize), bytes(pRecs, recsLen)});
    });
}

TOV_API int32_t TOV_SetBLob(TOV_HCONN hConn, const QueryKey* pKey, uint32_t dwArg1, uint32_t dwArg2,
                            uint32_t dwArg3, const void* pBlobData, int32_t nLen) {
    return guarded(__func__, [&]() -> int32_t {
        if (pKey == nullptr || (nLen > 0 && pBlobData == nullptr)) return kNullArgument;
        if (nLen < 0 || nLen > kMaxBlobLen) return kBadArgument;
        // The server reads one block: the head, the data and 1 to 4 zero bytes up to the next
        // multiple of 4. Its three pieces go out as three consecutive blocks with no
        // separators, which puts the same bytes on the wire without copying the data.
        const BlobHead head{*pKey, dwArg1, dwArg2, dwArg3, nLen};
        uint8_t headBlock[kBlobHead.wireSize];
        packRecord(kBlobHead, &head, headBlock);
        static constexpr uint8_t kFiller[4] = {0, 0, 0, 0};
        const int32_t filler = 4 - nLen % 4;
        return execute(
            hConn, cmd::kSetBLob,
            {bytes(headBlock, kBlobHead.wireSize), bytes(pBlobData, nLen), bytes(kFiller, filler)});
    });
}

TOV_API int32_t TOV_BulkUpdate(TOV_HCONN hConn, const TOV_WCHAR* szText) {
    return guarded(__func__, [&] {
        const AnsiString text(szText);
        uint8_t discarded[4];
        int32_t len = sizeof discarded;
        return execute(hConn, cmd::kBulkUpdate, {withoutTerminator(text)}, Reply{discarded, &len});
    });
}
