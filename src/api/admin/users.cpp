// Accounts, groups and their membership.
#include <climits>
#include <memory>

#include "api/admin/admin_layouts.h"
#include "api/road/layout.h"
#include "api/road/records.h"
#include "quirn/tov_admin.h"

namespace quirn::api {
namespace {

// The value every group record is sent with.
constexpr int32_t kGroupRecordValue = 3;

// Copies a text into a caller-form array, cut where a terminator still fits and never inside a
// surrogate pair; the packing then cuts the narrow form to its wire field.
template <size_t N>
void setText(char16_t (&field)[N], const char16_t* text) {
    size_t n = static_cast<size_t>(wideLength(text, static_cast<int>(N) - 1));
    if (n == N - 1 && n > 0 && text[n] != 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    for (size_t i = 0; i < n; ++i) field[i] = text[i];
    field[n] = 0;
}

// Reads an array of records named by szName. *pnCount is the room in the caller's array on
// entry and becomes the reply's length in whole records: the records received, or with -1107
// the records the server had to send. Only a reply that is not a failure is converted, and
// never more records than the room the caller gave. A room of 0 asks for the count alone.
int32_t readRecords(uint32_t hConn, Command cmd, const Layout& layout, void* pOut, int32_t* pnCount,
                    const char16_t* szName) {
    constexpr RecordsShape kRecordsOnly{};
    if (pnCount == nullptr || szName == nullptr) return kNullArgument;
    const int32_t room = *pnCount;
    if (room < 0) return kNullArgument;  // refused as a missing array is
    if (room > 0 && pOut == nullptr) return kNullArgument;
    const int32_t area = recordsArea(layout.wireSize, room, kRecordsOnly);
    if (area < 0) return kBadArgument;
    const AnsiString name(szName);
    std::unique_ptr<uint8_t[]> reply(
        std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(area) + 1));
    int32_t len = area;
    const int32_t result =
        execute(hConn, cmd, {withTerminator(name)}, Reply{room > 0 ? reply.get() : nullptr, &len});
    *pnCount = static_cast<int32_t>(
        inspectRecords(reply.get(), len, layout.wireSize, kRecordsOnly).announced);
    if (result >= 0 && len <= area) takeRecords(layout, reply.get(), len, kRecordsOnly, room, pOut);
    return result;
}

// A name list: the name with its terminator, or no bytes at all without a name.
int32_t nameList(uint32_t hConn, Command cmd, char16_t* pwText, int32_t* pnBytes,
                 const char16_t* szName) {
    const AnsiString name(szName);
    return textReply(hConn, cmd, pwText, pnBytes, {name.isNull() ? empty() : withTerminator(name)});
}

// Membership changes: the first name without its terminator and a separator, the second with
// its terminator.
int32_t membership(uint32_t hConn, Command cmd, const char16_t* szText1, const char16_t* szText2) {
    if (szText1 == nullptr || szText2 == nullptr) return kNullArgument;
    const AnsiString text1(szText1), text2(szText2);
    return execute(hConn, cmd, {withoutTerminator(text1, true), withTerminator(text2)});
}

int32_t byName(uint32_t hConn, Command cmd, const char16_t* szName) {
    if (szName == nullptr) return kNullArgument;
    const AnsiString name(szName);
    return execute(hConn, cmd, {withTerminator(name)});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_AddUser(TOV_HCONN hConn, const UserInfo* pUser, TOV_BOOL bFlag) {
    return guarded(__func__, [&]() -> int32_t {
        if (pUser == nullptr) return kNullArgument;
        const WireRecord<kUserInfo> user(pUser);
        return execute(hConn, bFlag != 0 ? cmd::kAddUserFlagSet : cmd::kAddUserFlagClear,
                       {user.block()});
    });
}

TOV_API int32_t TOV_DeleteUser(TOV_HCONN hConn, const TOV_WCHAR* szName) {
    return guarded(__func__, [&] { return byName(hConn, cmd::kDeleteUser, szName); });
}

TOV_API int32_t TOV_AddGroup(TOV_HCONN hConn, const TOV_WCHAR* szName, const TOV_WCHAR* szText1,
                             TOV_BOOL bFlag) {
    return guarded(__func__, [&]() -> int32_t {
        if (szName == nullptr) return kNullArgument;
        GroupInfo group{};
        group.value1 = kGroupRecordValue;
        setText(group.name, szName);
        setText(group.text1, szText1);
        const WireRecord<kGroupInfo> record(&group);
        return execute(hConn, bFlag != 0 ? cmd::kAddGroupFlagSet : cmd::kAddGroupFlagClear,
                       {record.block()});
    });
}

TOV_API int32_t TOV_DeleteGroup(TOV_HCONN hConn, const TOV_WCHAR* szName) {
    return guarded(__func__, [&] { return byName(hConn, cmd::kDeleteGroup, szName); });
}

TOV_API int32_t TOV_AddUserToGroup(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                   const TOV_WCHAR* szText2) {
    return guarded(__func__,
                   [&] { return membership(hConn, cmd::kAddUserToGroup, szText1, szText2); });
}

TOV_API int32_t TOV_DeleteUserFromGroup(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                        const TOV_WCHAR* szText2) {
    return guarded(__func__,
                   [&] { return membership(hConn, cmd::kDeleteUserFromGroup, szText1, szText2); });
}

TOV_API int32_t TOV_GetUser(TOV_HCONN hConn, UserInfo* pUsers, int32_t* pnCount,
                            const TOV_WCHAR* szName) {
    return guarded(__func__, [&] {
        return readRecords(hConn, cmd::kGetUser, kUserInfo, pUsers, pnCount, szName);
    });
}

TOV_API int32_t TOV_GetGroup(TOV_HCONN hConn, GroupInfo* pGroups, int32_t* pnCount,
                             const TOV_WCHAR* szName) {
    return guarded(__func__, [&] {
        return readRecords(hConn, cmd::kGetGroup, kGroupInfo, pGroups, pnCount, szName);
    });
}

TOV_API int32_t TOV_GetUserOfGroup(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                   const TOV_WCHAR* szName) {
    return guarded(__func__,
                   [&] { return nameList(hConn, cmd::kGetUserOfGroup, pwText, pnBytes, szName); });
}

TOV_API int32_t TOV_GetGroupOfUser(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                   const TOV_WCHAR* szName) {
    return guarded(__func__,
                   [&] { return nameList(hConn, cmd::kGetGroupOfUser, pwText, pnBytes, szName); });
}
