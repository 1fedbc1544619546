// Wire layouts of the account, group, rights and server-settings records.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "proto/layouts.h"
#include "quirn/tov_admin.h"

namespace quirn::api {

// Every row covers exactly the struct member it stands for (its width is the member's), so a
// text of the wrong width can never spill into its neighbour.

// UserInfo: caller form 784 bytes, wire form 400 bytes.
inline constexpr Member kUserInfoMembers[] = {
    QUIRN_TEXT(UserInfo, name, proto::UserInfoWire::name),
    QUIRN_TEXT(UserInfo, text1, proto::UserInfoWire::password),
    QUIRN_U32(UserInfo, value1, proto::UserInfoWire::role),
    QUIRN_U32(UserInfo, value2, proto::UserInfoWire::value2),
    QUIRN_TEXT(UserInfo, text2, proto::UserInfoWire::text2),
    QUIRN_TEXT(UserInfo, text3, proto::UserInfoWire::text3),
    QUIRN_TEXT(UserInfo, text4, proto::UserInfoWire::text4),
    QUIRN_TEXT(UserInfo, text5, proto::UserInfoWire::text5),
    QUIRN_U32(UserInfo, value3, proto::UserInfoWire::value3),
    QUIRN_U32(UserInfo, value4, proto::UserInfoWire::value4),
};
inline constexpr Layout kUserInfo{kUserInfoMembers, sizeof(UserInfo), proto::UserInfoWire::layout};

// GroupInfo: caller form 388 bytes, wire form 196 bytes.
inline constexpr Member kGroupInfoMembers[] = {
    QUIRN_U32(GroupInfo, value1, proto::GroupInfoWire::value1),
    QUIRN_TEXT(GroupInfo, name, proto::GroupInfoWire::name),
    QUIRN_TEXT(GroupInfo, text1, proto::GroupInfoWire::text1),
};
inline constexpr Layout kGroupInfo{kGroupInfoMembers, sizeof(GroupInfo),
                                   proto::GroupInfoWire::layout};

// AccountRef: caller form 132 bytes, wire form 68 bytes.
inline constexpr Member kAccountRefMembers[] = {
    QUIRN_U32(AccountRef, value1, proto::AccountRefWire::kind),
    QUIRN_TEXT(AccountRef, name, proto::AccountRefWire::name),
};
inline constexpr Layout kAccountRef{kAccountRefMembers, sizeof(AccountRef),
                                    proto::AccountRefWire::layout};

// RightItem: caller form 388 bytes, wire form 196 bytes (the GroupInfo layout).
inline constexpr Member kRightItemMembers[] = {
    QUIRN_U32(RightItem, value1, proto::RightItemWire::kind),
    QUIRN_TEXT(RightItem, name, proto::RightItemWire::name),
    QUIRN_TEXT(RightItem, text1, proto::RightItemWire::object),
};
inline constexpr Layout kRightItem{kRightItemMembers, sizeof(RightItem),
                                   proto::RightItemWire::layout};

// The fixed part of a RightGrant entry: caller bytes 0 to 391, wire bytes 0 to 199. The length
// word and text2 depend on the entry: the bulk grant code writes the wire length over the
// caller's and appends text2.
inline constexpr uint32_t kRightGrantFixedCaller = offsetof(RightGrant, text2);
inline constexpr uint32_t kRightGrantFixedWire = proto::RightGrantWire::layout.size;
inline constexpr Member kRightGrantMembers[] = {
    QUIRN_U32(RightGrant, length, proto::RightGrantWire::length),
    QUIRN_U32(RightGrant, value1, proto::RightGrantWire::kind),
    QUIRN_TEXT(RightGrant, name, proto::RightGrantWire::name),
    QUIRN_TEXT(RightGrant, text1, proto::RightGrantWire::object),
};
inline constexpr Layout kRightGrantFixed{kRightGrantMembers, kRightGrantFixedCaller,
                                         proto::RightGrantWire::layout};

// SystemInfo: caller form 660 bytes, wire form 368 bytes (366 and a 2-byte end gap). The 72
// bytes from value1 to value17 share one layout in both forms.
inline constexpr uint32_t kSystemInfoValuesBytes =
    offsetof(SystemInfo, value17) + sizeof(int32_t) - offsetof(SystemInfo, value1);
static_assert(kSystemInfoValuesBytes == 72);

// Reading: the 72 bytes are taken as the server sent them, gap included.
inline constexpr Member kSystemInfoReadMembers[] = {
    QUIRN_TEXT(SystemInfo, text1, proto::SystemInfoWire::text1),
    memberOf(Kind::kBytes, offsetof(SystemInfo, value1), kSystemInfoValuesBytes,
             proto::SystemInfoWire::values),
    QUIRN_TEXT(SystemInfo, text2, proto::SystemInfoWire::text2),
    QUIRN_TEXT(SystemInfo, text3, proto::SystemInfoWire::text3),
};
inline constexpr Layout kSystemInfoRead{kSystemInfoReadMembers, sizeof(SystemInfo),
                                        proto::SystemInfoWire::asBlock};

// Writing: member by member, so whatever the caller left in the gap never reaches the server.
inline constexpr Member kSystemInfoWriteMembers[] = {
    QUIRN_TEXT(SystemInfo, text1, proto::SystemInfoWire::text1),
    QUIRN_U32(SystemInfo, value1, proto::SystemInfoWire::value1),
    QUIRN_U32(SystemInfo, value2, proto::SystemInfoWire::value2),
    QUIRN_U32(SystemInfo, value3, proto::SystemInfoWire::value3),
    QUIRN_U32(SystemInfo, value4, proto::SystemInfoWire::value4),
    QUIRN_U32(SystemInfo, value5, proto::SystemInfoWire::value5),
    QUIRN_U32(SystemInfo, value6, proto::SystemInfoWire::value6),
    QUIRN_U32(SystemInfo, value7, proto::SystemInfoWire::value7),
    QUIRN_U32(SystemInfo, value8, proto::SystemInfoWire::value8),
    QUIRN_U32(SystemInfo, value9, proto::SystemInfoWire::value9),
    QUIRN_U32(SystemInfo, tableCount, proto::SystemInfoWire::tableCount),
    QUIRN_U32(SystemInfo, viewCount, proto::SystemInfoWire::viewCount),
    QUIRN_U32(SystemInfo, value12, proto::SystemInfoWire::value12),
    QUIRN_U32(SystemInfo, value13, proto::SystemInfoWire::value13),
    QUIRN_U8(SystemInfo, byte1, proto::SystemInfoWire::byte1),
    QUIRN_U32(SystemInfo, logDays, proto::SystemInfoWire::logDays),
    QUIRN_U32(SystemInfo, value15, proto::SystemInfoWire::value15),
    QUIRN_U32(SystemInfo, value16, proto::SystemInfoWire::value16),
    QUIRN_U32(SystemInfo, value17, proto::SystemInfoWire::value17),
    QUIRN_TEXT(SystemInfo, text2, proto::SystemInfoWire::text2),
    QUIRN_TEXT(SystemInfo, text3, proto::SystemInfoWire::text3),
};
inline constexpr Layout kSystemInfoWrite{kSystemInfoWriteMembers, sizeof(SystemInfo),
                                         proto::SystemInfoWire::layout};

// SystemInfoEx: caller form 2408 bytes, wire form 1764 bytes. The caller's size word is not
// read from the wire; the settings sit 4 bytes in, and their 2-byte end gap is the gap before
// value18.
inline constexpr Member kSystemInfoExMembers[] = {
    QUIRN_NESTED(SystemInfoEx, base, proto::SystemInfoExWire::base, kSystemInfoRead),
    QUIRN_U32(SystemInfoEx, value18, proto::SystemInfoExWire::value18),
    QUIRN_U32(SystemInfoEx, value19, proto::SystemInfoExWire::value19),
    QUIRN_RAW(SystemInfoEx, bytes1, proto::SystemInfoExWire::bytes1),
    QUIRN_TEXT(SystemInfoEx, text4, proto::SystemInfoExWire::text4),
    QUIRN_TEXT(SystemInfoEx, text5, proto::SystemInfoExWire::text5),
    QUIRN_TEXT(SystemInfoEx, text6, proto::SystemInfoExWire::text6),
    QUIRN_TEXT(SystemInfoEx, text7, proto::SystemInfoExWire::text7),
    QUIRN_RAW(SystemInfoEx, bytes2, proto::SystemInfoExWire::bytes2),
    QUIRN_TEXT(SystemInfoEx, text8, proto::SystemInfoExWire::text8),
    QUIRN_TEXT(SystemInfoEx, text9, proto::SystemInfoExWire::text9),
};
inline constexpr Layout kSystemInfoEx{kSystemInfoExMembers, sizeof(SystemInfoEx),
                                      proto::SystemInfoExWire::layout};

// OnlineUser: caller form 244 bytes, wire form 132 bytes.
inline constexpr Member kOnlineUserMembers[] = {
    QUIRN_U32(OnlineUser, value1, proto::OnlineUserWire::number),
    QUIRN_U32(OnlineUser, value2, proto::OnlineUserWire::role),
    QUIRN_U32(OnlineUser, value3, proto::OnlineUserWire::loginTime),
    QUIRN_U32(OnlineUser, value4, proto::OnlineUserWire::idleSeconds),
    QUIRN_U32(OnlineUser, value5, proto::OnlineUserWire::own),
    QUIRN_TEXT(OnlineUser, text1, proto::OnlineUserWire::user),
    QUIRN_TEXT(OnlineUser, text2, proto::OnlineUserWire::peer),
    QUIRN_TEXT(OnlineUser, text3, proto::OnlineUserWire::clientAddress),
};
inline constexpr Layout kOnlineUser{kOnlineUserMembers, sizeof(OnlineUser),
                                    proto::OnlineUserWire::layout};

}  // namespace quirn::api
