// Wire layouts of the cluster log's query and records and of a storage space's facts.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "proto/layouts.h"
#include "quirn/tov_cluster.h"

namespace quirn::api {

// ClusterLogQuery: caller form 580 bytes, wire form 292 bytes.
inline constexpr Member kLogQueryMembers[] = {
    QUIRN_TEXT(ClusterLogQuery, szText1, proto::ClusterLogQueryWire::account),
    QUIRN_TEXT(ClusterLogQuery, szText2, proto::ClusterLogQueryWire::day),
    QUIRN_TEXT(ClusterLogQuery, szText3, proto::ClusterLogQueryWire::kind),
    QUIRN_U32(ClusterLogQuery, dwValue, proto::ClusterLogQueryWire::after),
};
inline constexpr Layout kLogQuery{kLogQueryMembers, sizeof(ClusterLogQuery),
                                  proto::ClusterLogQueryWire::layout};

// ClusterLogRecord: caller form 140 bytes, wire form 76 bytes; the three numbers in front are
// kept as they came.
inline constexpr Member kLogRecordMembers[] = {
    QUIRN_RAW(ClusterLogRecord, byHead, proto::ClusterLogRecordWire::head),
    QUIRN_TEXT(ClusterLogRecord, szText, proto::ClusterLogRecordWire::text),
};
inline constexpr Layout kLogRecord{kLogRecordMembers, sizeof(ClusterLogRecord),
                                   proto::ClusterLogRecordWire::asBlock};

// The fixed part of a StorageSpaceInfo; the text behind it has a length of its own.
inline constexpr Member kStorageSpaceMembers[] = {
    QUIRN_TEXT(StorageSpaceInfo, szName1, proto::StorageSpaceWire::name1),
    QUIRN_TEXT(StorageSpaceInfo, szName2, proto::StorageSpaceWire::name2),
    QUIRN_U16(StorageSpaceInfo, wValue, proto::StorageSpaceWire::shortValue),
    QUIRN_U32(StorageSpaceInfo, dwValue, proto::StorageSpaceWire::value),
    QUIRN_U32(StorageSpaceInfo, nTextLen, proto::StorageSpaceWire::textUnits),
};
inline constexpr Layout kStorageSpace{kStorageSpaceMembers, offsetof(StorageSpaceInfo, szText),
                                      proto::StorageSpaceWire::layout};

}  // namespace quirn::api
