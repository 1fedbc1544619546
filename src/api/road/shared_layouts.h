// Wire layouts of the records that several families of exports share.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "quirn/tov_recordset.h"
#include "quirn/tov_sql.h"

namespace quirn::api {

inline constexpr int32_t kRecordSetHandleSize = 24;
inline constexpr int32_t kQueryKeySize = 12;

// ReadParams: caller form 72 bytes, wire form 37 bytes.
inline constexpr Member kReadParamsMembers[] = {
    QUIRN_U32(ReadParams, dwParam, 0),
    QUIRN_U8(ReadParams, byParam, 4),
    QUIRN_TEXT(ReadParams, szParam1, 5),
    QUIRN_TEXT(ReadParams, szParam2, 21),
};
inline constexpr Layout kReadParams{kReadParamsMembers, sizeof(ReadParams), 37};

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
    QUIRN_RAW(BlobHead, Key, 0),     QUIRN_U32(BlobHead, dwArg1, 12),
    QUIRN_U32(BlobHead, dwArg2, 16), QUIRN_U32(BlobHead, dwArg3, 20),
    QUIRN_U32(BlobHead, nBytes, 24),
};
inline constexpr Layout kBlobHead{kBlobHeadMembers, sizeof(BlobHead), 28};

// The part of an ExportRequest between its size word and its body (the record output and its
// scheduled event both send it): caller form from szName1 on, wire form 520 bytes.
inline constexpr uint32_t kExportNamesAt = offsetof(ExportRequest, szName1);
inline constexpr Member kExportNamesMembers[] = {
    text(0, 0, 256),
    text(offsetof(ExportRequest, szName2) - kExportNamesAt, 256, 256),
    u32(offsetof(ExportRequest, dwValue1) - kExportNamesAt, 512),
    u32(offsetof(ExportRequest, dwValue2) - kExportNamesAt, 516),
};
inline constexpr Layout kExportNames{kExportNamesMembers,
                                     offsetof(ExportRequest, szBody) - kExportNamesAt, 520};

}  // namespace quirn::api
