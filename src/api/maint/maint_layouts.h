// Wire layouts of the backup, restore and file-transfer requests. The maintenance exports send
// them directly; scheduled events carry the same records for those commands.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "quirn/tov_maint.h"

namespace quirn::api {

// TableBackupRequest: caller form 780 bytes, wire form 392 bytes.
inline constexpr Member kTableBackupRequestMembers[] = {
    QUIRN_U32(TableBackupRequest, value1, 0),
    QUIRN_TEXT(TableBackupRequest, text1, 4),
    QUIRN_TEXT(TableBackupRequest, text2, 132),
};
inline constexpr Layout kTableBackupRequest{kTableBackupRequestMembers, sizeof(TableBackupRequest),
                                            392};

// FileTableRequest: caller form 1032 bytes, wire form 520 bytes.
inline constexpr Member kFileTableRequestMembers[] = {
    QUIRN_TEXT(FileTableRequest, text1, 0),
    QUIRN_TEXT(FileTableRequest, text2, 256),
    QUIRN_U32(FileTableRequest, value1, 512),
    QUIRN_U32(FileTableRequest, value2, 516),
};
inline constexpr Layout kFileTableRequest{kFileTableRequestMembers, sizeof(FileTableRequest), 520};

// BackupRequest: caller form 800 bytes, wire form 412 bytes.
inline constexpr Member kBackupRequestMembers[] = {
    QUIRN_U16(BackupRequest, short1, 0),   QUIRN_U16(BackupRequest, short2, 2),
    QUIRN_U16(BackupRequest, short3, 4),   QUIRN_U16(BackupRequest, short4, 6),
    QUIRN_U32(BackupRequest, value1, 8),   QUIRN_TEXT(BackupRequest, text1, 12),
    QUIRN_TEXT(BackupRequest, text2, 140), QUIRN_RAW(BackupRequest, bytes1, 400),
};
inline constexpr Layout kBackupRequest{kBackupRequestMembers, sizeof(BackupRequest), 412};

}  // namespace quirn::api
