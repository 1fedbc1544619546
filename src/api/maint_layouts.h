// Wire layouts of the backup, restore and file-transfer requests. The maintenance exports send
// them directly; scheduled events carry the same records for those commands.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "quirn/tov_maint.h"

namespace quirn::api {

// TableBackupRequest: caller form 780 bytes, wire form 392 bytes.
inline constexpr Member kTableBackupRequestMembers[] = {
    u32(offsetof(TableBackupRequest, value1), 0),
    text(offsetof(TableBackupRequest, text1), 4, 128),
    text(offsetof(TableBackupRequest, text2), 132, 260),
};
inline constexpr Layout kTableBackupRequest{kTableBackupRequestMembers, sizeof(TableBackupRequest),
                                            392};
static_assert(kTableBackupRequest.fits());

// FileTableRequest: caller form 1032 bytes, wire form 520 bytes.
inline constexpr Member kFileTableRequestMembers[] = {
    text(offsetof(FileTableRequest, text1), 0, 256),
    text(offsetof(FileTableRequest, text2), 256, 256),
    u32(offsetof(FileTableRequest, value1), 512),
    u32(offsetof(FileTableRequest, value2), 516),
};
inline constexpr Layout kFileTableRequest{kFileTableRequestMembers, sizeof(FileTableRequest), 520};
static_assert(kFileTableRequest.fits());

// BackupRequest: caller form 800 bytes, wire form 412 bytes.
inline constexpr Member kBackupRequestMembers[] = {
    u16(offsetof(BackupRequest, short1), 0),        u16(offsetof(BackupRequest, short2), 2),
    u16(offsetof(BackupRequest, short3), 4),        u16(offsetof(BackupRequest, short4), 6),
    u32(offsetof(BackupRequest, value1), 8),        text(offsetof(BackupRequest, text1), 12, 128),
    text(offsetof(BackupRequest, text2), 140, 260), raw(offsetof(BackupRequest, bytes1), 400, 12),
};
inline constexpr Layout kBackupRequest{kBackupRequestMembers, sizeof(BackupRequest), 412};
static_assert(kBackupRequest.fits());

}  // namespace quirn::api
