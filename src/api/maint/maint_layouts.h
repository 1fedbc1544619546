// Wire layouts of the backup, restore and file-transfer requests. The maintenance exports send
// them directly; scheduled events carry the same records for those commands.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "proto/layouts.h"
#include "quirn/tov_maint.h"

namespace quirn::api {

// TableBackupRequest: caller form 780 bytes, wire form 392 bytes.
inline constexpr Member kTableBackupRequestMembers[] = {
    QUIRN_U32(TableBackupRequest, value1, proto::TableBackupRequestWire::value1),
    QUIRN_TEXT(TableBackupRequest, text1, proto::TableBackupRequestWire::table),
    QUIRN_TEXT(TableBackupRequest, text2, proto::TableBackupRequestWire::name),
};
inline constexpr Layout kTableBackupRequest{kTableBackupRequestMembers, sizeof(TableBackupRequest),
                                            proto::TableBackupRequestWire::layout};

// FileTableRequest: caller form 1032 bytes, wire form 520 bytes.
inline constexpr Member kFileTableRequestMembers[] = {
    QUIRN_TEXT(FileTableRequest, text1, proto::FileTableRequestWire::table),
    QUIRN_TEXT(FileTableRequest, text2, proto::FileTableRequestWire::name),
    QUIRN_U32(FileTableRequest, value1, proto::FileTableRequestWire::value1),
    QUIRN_U32(FileTableRequest, value2, proto::FileTableRequestWire::value2),
};
inline constexpr Layout kFileTableRequest{kFileTableRequestMembers, sizeof(FileTableRequest),
                                          proto::FileTableRequestWire::layout};

// BackupRequest: caller form 800 bytes, wire form 412 bytes.
inline constexpr Member kBackupRequestMembers[] = {
    QUIRN_U16(BackupRequest, short1, proto::BackupRequestWire::short1),
    QUIRN_U16(BackupRequest, short2, proto::BackupRequestWire::short2),
    QUIRN_U16(BackupRequest, short3, proto::BackupRequestWire::short3),
    QUIRN_U16(BackupRequest, short4, proto::BackupRequestWire::short4),
    QUIRN_U32(BackupRequest, value1, proto::BackupRequestWire::value1),
    QUIRN_TEXT(BackupRequest, text1, proto::BackupRequestWire::name),
    QUIRN_TEXT(BackupRequest, text2, proto::BackupRequestWire::text2),
    QUIRN_RAW(BackupRequest, bytes1, proto::BackupRequestWire::bytes1),
};
inline constexpr Layout kBackupRequest{kBackupRequestMembers, sizeof(BackupRequest),
                                       proto::BackupRequestWire::layout};

}  // namespace quirn::api
