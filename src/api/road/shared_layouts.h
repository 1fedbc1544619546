// Wire layouts of the records that several families of exports share.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "proto/layouts.h"
#include "quirn/tov_recordset.h"
#include "quirn/tov_sql.h"

namespace quirn::api {

inline constexpr int32_t kRecordSetHandleSize =
    static_cast<int32_t>(proto::RecordSetHandleWire::layout.size);
inline constexpr int32_t kQueryKeySize = static_cast<int32_t>(proto::QueryKeyWire::layout.size);

// The key of a record set and its whole handle travel as they are in memory; their rows name
// the numbers in them.
inline constexpr Member kQueryKeyMembers[] = {
    QUIRN_U32(QueryKey, iQueryNo, proto::QueryKeyWire::queryNo),
    QUIRN_U32(QueryKey, iRecCount, proto::QueryKeyWire::recCount),
    QUIRN_U32(QueryKey, dwOpaque2, proto::QueryKeyWire::check),
};
inline constexpr Layout kQueryKey{kQueryKeyMembers, sizeof(QueryKey), proto::QueryKeyWire::layout};

inline constexpr Member kRecordSetHandleMembers[] = {
    QUIRN_U32(RecordSetHandle, iQueryNo, proto::RecordSetHandleWire::queryNo),
    QUIRN_U32(RecordSetHandle, iRecCount, proto::RecordSetHandleWire::recCount),
    QUIRN_U32(RecordSetHandle, dwOpaque2, proto::RecordSetHandleWire::check),
    QUIRN_U32(RecordSetHandle, iCurRec, proto::RecordSetHandleWire::curRec),
    QUIRN_U32(RecordSetHandle, dwOpaque4, proto::RecordSetHandleWire::field),
    QUIRN_U32(RecordSetHandle, dwOpaque5, proto::RecordSetHandleWire::shape),
};
inline constexpr Layout kRecordSetHandle{kRecordSetHandleMembers, sizeof(RecordSetHandle),
                                         proto::RecordSetHandleWire::layout};

// ReadParams: caller form 72 bytes, wire form 37 bytes.
inline constexpr Member kReadParamsMembers[] = {
    QUIRN_U32(ReadParams, dwParam, proto::ReadParamsWire::value),
    QUIRN_U8(ReadParams, byParam, proto::ReadParamsWire::flags),
    QUIRN_TEXT(ReadParams, szParam1, proto::ReadParamsWire::text1),
    QUIRN_TEXT(ReadParams, szParam2, proto::ReadParamsWire::text2),
};
inline constexpr Layout kReadParams{kReadParamsMembers, sizeof(ReadParams),
                                    proto::ReadParamsWire::layout};

// The head of the BLOB requests: the record set's key, three arguments for the server and a
// byte count (the reader's buffer size, or the length of the data that follows it when
// writing). Caller form and wire form are the same 28 bytes.
struct BlobHead {
    QueryKey Key;
    uint32_t dwArg1;
    uint32_t dwArg2;
    uint32_t dwArg3;
    int32_t nBytes;
};
static_assert(sizeof(BlobHead) == 28 && offsetof(BlobHead, nBytes) == 24);
inline constexpr Member kBlobHeadMembers[] = {
    QUIRN_NESTED(BlobHead, Key, proto::BlobHeadWire::key, kQueryKey),
    QUIRN_U32(BlobHead, dwArg1, proto::BlobHeadWire::rec),
    QUIRN_U32(BlobHead, dwArg2, proto::BlobHeadWire::field),
    QUIRN_U32(BlobHead, dwArg3, proto::BlobHeadWire::arg3),
    QUIRN_U32(BlobHead, nBytes, proto::BlobHeadWire::length),
};
inline constexpr Layout kBlobHead{kBlobHeadMembers, sizeof(BlobHead), proto::BlobHeadWire::layout};

// The part of an ExportRequest between its size word and its body (the record output and its
// scheduled event both send it): caller form from szName1 on, wire form 520 bytes.
inline constexpr uint32_t kExportNamesAt = offsetof(ExportRequest, szName1);
inline constexpr Member kExportNamesMembers[] = {
    memberOf(Kind::kText, 0, sizeof(ExportRequest::szName1), proto::ExportNamesWire::name),
    memberOf(Kind::kText, offsetof(ExportRequest, szName2) - kExportNamesAt,
             sizeof(ExportRequest::szName2), proto::ExportNamesWire::text2),
    memberOf(Kind::kU32, offsetof(ExportRequest, dwValue1) - kExportNamesAt,
             sizeof(ExportRequest::dwValue1), proto::ExportNamesWire::most),
    memberOf(Kind::kU32, offsetof(ExportRequest, dwValue2) - kExportNamesAt,
             sizeof(ExportRequest::dwValue2), proto::ExportNamesWire::flags),
};
inline constexpr Layout kExportNames{kExportNamesMembers,
                                     offsetof(ExportRequest, szBody) - kExportNamesAt,
                                     proto::ExportNamesWire::layout};

}  // namespace quirn::api
