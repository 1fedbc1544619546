// Wire layouts of the account, group, rights and server-settings records.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "quirn/tov_admin.h"

namespace quirn::api {

// Where a layout member reads the caller's record: it must cover exactly the struct member it
// stands for, so a text of the wrong width can never spill into its neighbour.
struct CallerSpan {
    size_t offset;
    size_t size;
};
#define QUIRN_SPAN(S, field)                 \
    ::quirn::api::CallerSpan {               \
        offsetof(S, field), sizeof(S::field) \
    }

template <size_t N>
constexpr bool coversExactly(const Member (&members)[N], const CallerSpan (&spans)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (members[i].callerOffset != spans[i].offset) return false;
        if (members[i].callerBytes() != spans[i].size) return false;
    }
    return true;
}

// UserInfo: caller form 784 bytes, wire form 400 bytes.
inline constexpr Member kUserInfoMembers[] = {
    text(offsetof(UserInfo, name), 0, 64),     text(offsetof(UserInfo, text1), 64, 64),
    u32(offsetof(UserInfo, value1), 128),      u32(offsetof(UserInfo, value2), 132),
    text(offsetof(UserInfo, text2), 136, 128), text(offsetof(UserInfo, text3), 264, 64),
    text(offsetof(UserInfo, text4), 328, 32),  text(offsetof(UserInfo, text5), 360, 32),
    u32(offsetof(UserInfo, value3), 392),      u32(offsetof(UserInfo, value4), 396),
};
inline constexpr Layout kUserInfo{kUserInfoMembers, sizeof(UserInfo), 400};
static_assert(kUserInfo.fits());
static_assert(coversExactly(kUserInfoMembers,
                            {QUIRN_SPAN(UserInfo, name), QUIRN_SPAN(UserInfo, text1),
                             QUIRN_SPAN(UserInfo, value1), QUIRN_SPAN(UserInfo, value2),
                             QUIRN_SPAN(UserInfo, text2), QUIRN_SPAN(UserInfo, text3),
                             QUIRN_SPAN(UserInfo, text4), QUIRN_SPAN(UserInfo, text5),
                             QUIRN_SPAN(UserInfo, value3), QUIRN_SPAN(UserInfo, value4)}));

// GroupInfo: caller form 388 bytes, wire form 196 bytes.
inline constexpr Member kGroupInfoMembers[] = {
    u32(offsetof(GroupInfo, value1), 0),
    text(offsetof(GroupInfo, name), 4, 64),
    text(offsetof(GroupInfo, text1), 68, 128),
};
inline constexpr Layout kGroupInfo{kGroupInfoMembers, sizeof(GroupInfo), 196};
static_assert(kGroupInfo.fits());
static_assert(coversExactly(kGroupInfoMembers,
                            {QUIRN_SPAN(GroupInfo, value1), QUIRN_SPAN(GroupInfo, name),
                             QUIRN_SPAN(GroupInfo, text1)}));

// AccountRef: caller form 132 bytes, wire form 68 bytes.
inline constexpr Member kAccountRefMembers[] = {
    u32(offsetof(AccountRef, value1), 0),
    text(offsetof(AccountRef, name), 4, 64),
};
inline constexpr Layout kAccountRef{kAccountRefMembers, sizeof(AccountRef), 68};
static_assert(kAccountRef.fits());
static_assert(coversExactly(kAccountRefMembers,
                            {QUIRN_SPAN(AccountRef, value1), QUIRN_SPAN(AccountRef, name)}));

// RightItem: caller form 388 bytes, wire form 196 bytes (the GroupInfo layout).
inline constexpr Member kRightItemMembers[] = {
    u32(offsetof(RightItem, value1), 0),
    text(offsetof(RightItem, name), 4, 64),
    text(offsetof(RightItem, text1), 68, 128),
};
inline constexpr Layout kRightItem{kRightItemMembers, sizeof(RightItem), 196};
static_assert(kRightItem.fits());
static_assert(coversExactly(kRightItemMembers,
                            {QUIRN_SPAN(RightItem, value1), QUIRN_SPAN(RightItem, name),
                             QUIRN_SPAN(RightItem, text1)}));

// The fixed part of a RightGrant entry: caller bytes 0 to 391, wire bytes 0 to 199. The length
// words and text2 depend on the entry and are written by the bulk grant code.
inline constexpr uint32_t kRightGrantFixedCaller = offsetof(RightGrant, text2);
inline constexpr uint32_t kRightGrantFixedWire = 200;
inline constexpr Member kRightGrantMembers[] = {
    u32(offsetof(RightGrant, value1), 4),
    text(offsetof(RightGrant, name), 8, 64),
    text(offsetof(RightGrant, text1), 72, 128),
};
inline constexpr Layout kRightGrantFixed{kRightGrantMembers, kRightGrantFixedCaller,
                                         kRightGrantFixedWire};
static_assert(kRightGrantFixed.fits());
static_assert(coversExactly(kRightGrantMembers,
                            {QUIRN_SPAN(RightGrant, value1), QUIRN_SPAN(RightGrant, name),
                             QUIRN_SPAN(RightGrant, text1)}));

// SystemInfo: caller form 660 bytes, wire form 368 bytes (366 and a 2-byte end gap). The 72
// bytes from value1 to value17 share one layout in both forms.
inline constexpr uint32_t kSystemInfoValuesBytes =
    offsetof(SystemInfo, value17) + sizeof(int32_t) - offsetof(SystemInfo, value1);
static_assert(kSystemInfoValuesBytes == 72);

// Reading: the 72 bytes are taken as the server sent them, gap included.
inline constexpr Member kSystemInfoReadMembers[] = {
    text(offsetof(SystemInfo, text1), 0, 16),
    raw(offsetof(SystemInfo, value1), 16, kSystemInfoValuesBytes),
    text(offsetof(SystemInfo, text2), 88, 260),
    text(offsetof(SystemInfo, text3), 348, 18),
};
inline constexpr Layout kSystemInfoRead{kSystemInfoReadMembers, sizeof(SystemInfo), 368};
static_assert(kSystemInfoRead.fits());
static_assert(coversExactly(kSystemInfoReadMembers,
                            {QUIRN_SPAN(SystemInfo, text1),
                             CallerSpan{offsetof(SystemInfo, value1), kSystemInfoValuesBytes},
                             QUIRN_SPAN(SystemInfo, text2), QUIRN_SPAN(SystemInfo, text3)}));

// Writing: member by member, so whatever the caller left in the gap never reaches the server.
inline constexpr Member kSystemInfoWriteMembers[] = {
    text(offsetof(SystemInfo, text1), 0, 16),   u32(offsetof(SystemInfo, value1), 16),
    u32(offsetof(SystemInfo, value2), 20),      u32(offsetof(SystemInfo, value3), 24),
    u32(offsetof(SystemInfo, value4), 28),      u32(offsetof(SystemInfo, value5), 32),
    u32(offsetof(SystemInfo, value6), 36),      u32(offsetof(SystemInfo, value7), 40),
    u32(offsetof(SystemInfo, value8), 44),      u32(offsetof(SystemInfo, value9), 48),
    u32(offsetof(SystemInfo, tableCount), 52),  u32(offsetof(SystemInfo, viewCount), 56),
    u32(offsetof(SystemInfo, value12), 60),     u32(offsetof(SystemInfo, value13), 64),
    u8(offsetof(SystemInfo, byte1), 68),        u32(offsetof(SystemInfo, logDays), 72),
    u32(offsetof(SystemInfo, value15), 76),     u32(offsetof(SystemInfo, value16), 80),
    u32(offsetof(SystemInfo, value17), 84),     text(offsetof(SystemInfo, text2), 88, 260),
    text(offsetof(SystemInfo, text3), 348, 18),
};
inline constexpr Layout kSystemInfoWrite{kSystemInfoWriteMembers, sizeof(SystemInfo), 368};
static_assert(kSystemInfoWrite.fits());
static_assert(coversExactly(kSystemInfoWriteMembers,
                            {QUIRN_SPAN(SystemInfo, text1),      QUIRN_SPAN(SystemInfo, value1),
                             QUIRN_SPAN(SystemInfo, value2),     QUIRN_SPAN(SystemInfo, value3),
                             QUIRN_SPAN(SystemInfo, value4),     QUIRN_SPAN(SystemInfo, value5),
                             QUIRN_SPAN(SystemInfo, value6),     QUIRN_SPAN(SystemInfo, value7),
                             QUIRN_SPAN(SystemInfo, value8),     QUIRN_SPAN(SystemInfo, value9),
                             QUIRN_SPAN(SystemInfo, tableCount), QUIRN_SPAN(SystemInfo, viewCount),
                             QUIRN_SPAN(SystemInfo, value12),    QUIRN_SPAN(SystemInfo, value13),
                             QUIRN_SPAN(SystemInfo, byte1),      QUIRN_SPAN(SystemInfo, logDays),
                             QUIRN_SPAN(SystemInfo, value15),    QUIRN_SPAN(SystemInfo, value16),
                             QUIRN_SPAN(SystemInfo, value17),    QUIRN_SPAN(SystemInfo, text2),
                             QUIRN_SPAN(SystemInfo, text3)}));

// SystemInfoEx: caller form 2408 bytes, wire form 1764 bytes. The caller's size word is not
// read from the wire; the settings sit 4 bytes in, and their 2-byte end gap is the gap before
// value18.
inline constexpr Member kSystemInfoExMembers[] = {
    nested(offsetof(SystemInfoEx, base), 4, kSystemInfoRead),
    u32(offsetof(SystemInfoEx, value18), 372),
    u32(offsetof(SystemInfoEx, value19), 376),
    raw(offsetof(SystemInfoEx, bytes1), 380, 1024),
    text(offsetof(SystemInfoEx, text4), 1404, 16),
    text(offsetof(SystemInfoEx, text5), 1420, 16),
    text(offsetof(SystemInfoEx, text6), 1436, 16),
    text(offsetof(SystemInfoEx, text7), 1452, 16),
    raw(offsetof(SystemInfoEx, bytes2), 1468, 8),
    text(offsetof(SystemInfoEx, text8), 1476, 32),
    text(offsetof(SystemInfoEx, text9), 1508, 256),
};
inline constexpr Layout kSystemInfoEx{kSystemInfoExMembers, sizeof(SystemInfoEx), 1764};
static_assert(kSystemInfoEx.fits());
static_assert(coversExactly(kSystemInfoExMembers,
                            {QUIRN_SPAN(SystemInfoEx, base), QUIRN_SPAN(SystemInfoEx, value18),
                             QUIRN_SPAN(SystemInfoEx, value19), QUIRN_SPAN(SystemInfoEx, bytes1),
                             QUIRN_SPAN(SystemInfoEx, text4), QUIRN_SPAN(SystemInfoEx, text5),
                             QUIRN_SPAN(SystemInfoEx, text6), QUIRN_SPAN(SystemInfoEx, text7),
                             QUIRN_SPAN(SystemInfoEx, bytes2), QUIRN_SPAN(SystemInfoEx, text8),
                             QUIRN_SPAN(SystemInfoEx, text9)}));

// OnlineUser: caller form 244 bytes, wire form 132 bytes.
inline constexpr Member kOnlineUserMembers[] = {
    u32(offsetof(OnlineUser, value1), 0),      u32(offsetof(OnlineUser, value2), 4),
    u32(offsetof(OnlineUser, value3), 8),      u32(offsetof(OnlineUser, value4), 12),
    u32(offsetof(OnlineUser, value5), 16),     text(offsetof(OnlineUser, text1), 20, 64),
    text(offsetof(OnlineUser, text2), 84, 32), text(offsetof(OnlineUser, text3), 116, 16),
};
inline constexpr Layout kOnlineUser{kOnlineUserMembers, sizeof(OnlineUser), 132};
static_assert(kOnlineUser.fits());
static_assert(coversExactly(kOnlineUserMembers,
                            {QUIRN_SPAN(OnlineUser, value1), QUIRN_SPAN(OnlineUser, value2),
                             QUIRN_SPAN(OnlineUser, value3), QUIRN_SPAN(OnlineUser, value4),
                             QUIRN_SPAN(OnlineUser, value5), QUIRN_SPAN(OnlineUser, text1),
                             QUIRN_SPAN(OnlineUser, text2), QUIRN_SPAN(OnlineUser, text3)}));

#undef QUIRN_SPAN

// One caller record in its wire form, as a request block.
template <const Layout& L>
struct Packed {
    uint8_t record[L.wireSize];
    explicit Packed(const void* caller) { packRecord(L, caller, record); }
    Block block() const { return bytes(record, sizeof record); }
};

}  // namespace quirn::api
