// Wire layouts of the SQL family's requests that quirnd reads member by member.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "api/road/shared_layouts.h"
#include "proto/layouts.h"
#include "quirn/tov_sql.h"

namespace quirn::api {

// ColDataRequest: caller form 100 bytes, wire form 68 (3 bytes of alignment after the options).
// The caller's 28 bytes after the options are a record set's handle and a field number.
static_assert(sizeof(ColDataRequest::abTail) == sizeof(RecordSetHandle) + sizeof(uint32_t));
inline constexpr Member kColDataRequestMembers[] = {
    QUIRN_NESTED(ColDataRequest, Params, proto::ColDataRequestWire::params, kReadParams),
    nestedOf(offsetof(ColDataRequest, abTail), sizeof(RecordSetHandle),
             proto::ColDataRequestWire::set, kRecordSetHandle),
    memberOf(Kind::kU32, offsetof(ColDataRequest, abTail) + sizeof(RecordSetHandle),
             sizeof(uint32_t), proto::ColDataRequestWire::field),
};
inline constexpr Layout kColDataRequest{kColDataRequestMembers, sizeof(ColDataRequest),
                                        proto::ColDataRequestWire::layout};

// The fixed part of a BulkReadRequest, up to its items: caller 92 bytes, wire 60. The items
// follow on the wire at 60, then a 4-byte trailer.
inline constexpr Member kBulkReadHeadMembers[] = {
    QUIRN_NESTED(BulkReadRequest, Key, proto::BulkReadHeadWire::key, kQueryKey),
    QUIRN_U32(BulkReadRequest, dwRec, proto::BulkReadHeadWire::first),
    QUIRN_NESTED(BulkReadRequest, Params, proto::BulkReadHeadWire::params, kReadParams),
    QUIRN_U32(BulkReadRequest, nItems, proto::BulkReadHeadWire::count),
};
inline constexpr Layout kBulkReadHead{kBulkReadHeadMembers, offsetof(BulkReadRequest, adwItems),
                                      proto::BulkReadHeadWire::layout};

// The fixed part of an ExportRequest, up to its body: caller 1036 bytes, wire 524. The body
// follows on the wire at 524 in the room left by the caller's nSize.
inline constexpr Member kExportHeadMembers[] = {
    QUIRN_U32(ExportRequest, nSize, proto::ExportHeadWire::size),
    nested(kExportNamesAt, proto::ExportHeadWire::names.offset, kExportNames),
};
inline constexpr Layout kExportHead{kExportHeadMembers, offsetof(ExportRequest, szBody),
                                    proto::ExportHeadWire::layout};

}  // namespace quirn::api
