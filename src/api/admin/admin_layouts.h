// Wire layouts of the account, group, rights and server-settings records.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "quirn/tov_admin.h"

namespace quirn::api {

// Every row covers exactly the struct member it stands for (its width is the member's), so a
// text of the wrong width can never spill into its neighbour.

// UserInfo: caller form 784 bytes, wire form 400 bytes.
inline constexpr Member kUserInfoMembers[] = {
    QUIRN_TEXT(UserInfo, name, 0),    QUIRN_TEXT(UserInfo, text1, 64),
    QUIRN_U32(UserInfo, value1, 128), QUIRN_U32(UserInfo, value2, 132),
    QUIRN_TEXT(UserInfo, text2, 136), QUIRN_TEXT(UserInfo, text3, 264),
    QUIRN_TEXT(UserInfo, text4, 328), QUIRN_TEXT(UserInfo, text5, 360),
    QUIRN_U32(UserInfo, value3, 392), QUIRN_U32(UserInfo, value4, 396),
};
inline constexpr Layout kUserInfo{kUserInfoMembers, sizeof(UserInfo), 400};

// GroupInfo: caller form 388 bytes, wire form 196 bytes.
inline constexpr Member kGroupInfoMembers[] = {
    QUIRN_U32(GroupInfo, value1, 0),
    QUIRN_TEXT(GroupInfo, name, 4),
    QUIRN_TEXT(GroupInfo, text1, 68),
};
inline constexpr Layout kGroupInfo{kGroupInfoMembers, sizeof(GroupInfo), 196};

// AccountRef: caller form 132 bytes, wire form 68 bytes.
inline constexpr Member kAccountRefMembers[] = {
    QUIRN_U32(AccountRef, value1, 0),
    QUIRN_TEXT(AccountRef, name, 4),
};
inline constexpr Layout kAccountRef{kAccountRefMembers, sizeof(AccountRef), 68};

// RightItem: caller form 388 bytes, wire form 196 bytes (the GroupInfo layout).
inline constexpr Member kRightItemMembers[] = {
    QUIRN_U32(RightItem, value1, 0),
    QUIRN_TEXT(RightItem, name, 4),
    QUIRN_TEXT(RightItem, text1, 68),
};
inline constexpr Layout kRightItem{kRightItemMembers, sizeof(RightItem), 196};

// The fixed part of a RightGrant entry: caller bytes 0 to 391, wire bytes 0 to 199. The length
// words and text2 depend on the entry and are written by the bulk grant code.
inline constexpr uint32_t kRightGrantFixedCaller = offsetof(RightGrant, text2);
inline constexpr uint32_t kRightGrantFixedWire = 200;
inline constexpr Member kRightGrantMembers[] = {
    QUIRN_U32(RightGrant, value1, 4),
    QUIRN_TEXT(RightGrant, name, 8),
    QUIRN_TEXT(RightGrant, text1, 72),
};
inline constexpr Layout kRightGrantFixed{kRightGrantMembers, kRightGrantFixedCaller,
                                         kRightGrantFixedWire};

// SystemInfo: caller form 660 bytes, wire form 368 bytes (366 and a 2-byte end gap). The 72
// bytes from value1 to value17 share one layout in both forms.
inline constexpr uint32_t kSystemInfoValuesBytes =
    offsetof(SystemInfo, value17) + sizeof(int32_t) - offsetof(SystemInfo, value1);
static_assert(kSystemInfoValuesBytes == 72);

// Reading: the 72 bytes are taken as the server sent them, gap included.
inline constexpr Member kSystemInfoReadMembers[] = {
    QUIRN_TEXT(SystemInfo, text1, 0),
    raw(offsetof(SystemInfo, value1), 16, kSystemInfoValuesBytes),
    QUIRN_TEXT(SystemInfo, text2, 88),
    QUIRN_TEXT(SystemInfo, text3, 348),
};
inline constexpr Layout kSystemInfoRead{kSystemInfoReadMembers, sizeof(SystemInfo), 368};

// Writing: member by member, so whatever the caller left in the gap never reaches the server.
inline constexpr Member kSystemInfoWriteMembers[] = {
    QUIRN_TEXT(SystemInfo, text1, 0),      QUIRN_U32(SystemInfo, value1, 16),
    QUIRN_U32(SystemInfo, value2, 20),     QUIRN_U32(SystemInfo, value3, 24),
    QUIRN_U32(SystemInfo, value4, 28),     QUIRN_U32(SystemInfo, value5, 32),
    QUIRN_U32(SystemInfo, value6, 36),     QUIRN_U32(SystemInfo, value7, 40),
    QUIRN_U32(SystemInfo, value8, 44),     QUIRN_U32(SystemInfo, value9, 48),
    QUIRN_U32(SystemInfo, tableCount, 52), QUIRN_U32(SystemInfo, viewCount, 56),
    QUIRN_U32(SystemInfo, value12, 60),    QUIRN_U32(SystemInfo, value13, 64),
    QUIRN_U8(SystemInfo, byte1, 68),       QUIRN_U32(SystemInfo, logDays, 72),
    QUIRN_U32(SystemInfo, value15, 76),    QUIRN_U32(SystemInfo, value16, 80),
    QUIRN_U32(SystemInfo, value17, 84),    QUIRN_TEXT(SystemInfo, text2, 88),
    QUIRN_TEXT(SystemInfo, text3, 348),
};
inline constexpr Layout kSystemInfoWrite{kSystemInfoWriteMembers, sizeof(SystemInfo), 368};

// SystemInfoEx: caller form 2408 bytes, wire form 1764 bytes. The caller's size word is not
// read from the wire; the settings sit 4 bytes in, and their 2-byte end gap is the gap before
// value18.
inline constexpr Member kSystemInfoExMembers[] = {
    QUIRN_NESTED(SystemInfoEx, base, 4, kSystemInfoRead),
    QUIRN_U32(SystemInfoEx, value18, 372),
    QUIRN_U32(SystemInfoEx, value19, 376),
    QUIRN_RAW(SystemInfoEx, bytes1, 380),
    QUIRN_TEXT(SystemInfoEx, text4, 1404),
    QUIRN_TEXT(SystemInfoEx, text5, 1420),
    QUIRN_TEXT(SystemInfoEx, text6, 1436),
    QUIRN_TEXT(SystemInfoEx, text7, 1452),
    QUIRN_RAW(SystemInfoEx, bytes2, 1468),
    QUIRN_TEXT(SystemInfoEx, text8, 1476),
    QUIRN_TEXT(SystemInfoEx, text9, 1508),
};
inline constexpr Layout kSystemInfoEx{kSystemInfoExMembers, sizeof(SystemInfoEx), 1764};

// OnlineUser: caller form 244 bytes, wire form 132 bytes.
inline constexpr Member kOnlineUserMembers[] = {
    QUIRN_U32(OnlineUser, value1, 0),  QUIRN_U32(OnlineUser, value2, 4),
    QUIRN_U32(OnlineUser, value3, 8),  QUIRN_U32(OnlineUser, value4, 12),
    QUIRN_U32(OnlineUser, value5, 16), QUIRN_TEXT(OnlineUser, text1, 20),
    QUIRN_TEXT(OnlineUser, text2, 84), QUIRN_TEXT(OnlineUser, text3, 116),
};
inline constexpr Layout kOnlineUser{kOnlineUserMembers, sizeof(OnlineUser), 132};

}  // namespace quirn::api
