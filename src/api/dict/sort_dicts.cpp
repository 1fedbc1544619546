// Sort system dictionaries: named dictionaries with a head record and items.
#include <algorithm>
#include <cstddef>

#include "api/road/layout.h"
#include "quirn/tov_dict.h"

namespace quirn::api {
namespace {

// SortDictHead on the wire: the numbers as in memory, the texts as ANSI fields of as many
// bytes as the caller's field has units.
constexpr uint32_t kHeadWireSize = 1460;
constexpr Member kSortDictHeadMembers[] = {
    QUIRN_U32(SortDictHead, dwValue1, 0),     QUIRN_U32(SortDictHead, dwValue2, 4),
    QUIRN_U32(SortDictHead, dwValue3, 8),     QUIRN_U32(SortDictHead, dwValue4, 12),
    QUIRN_U32(SortDictHead, dwValue5, 16),    QUIRN_U32(SortDictHead, dwValue6, 20),
    QUIRN_U8(SortDictHead, byValue1, 24),     QUIRN_U8(SortDictHead, byValue2, 25),
    QUIRN_U16(SortDictHead, wValue, 26),      QUIRN_U32(SortDictHead, dwValue7, 28),
    QUIRN_U32(SortDictHead, dwValue8, 32),    QUIRN_U32(SortDictHead, dwValue9, 36),
    QUIRN_U32(SortDictHead, dwValue10, 40),   QUIRN_TEXT(SortDictHead, szText1, 44),
    QUIRN_TEXT(SortDictHead, szText2, 108),   QUIRN_TEXT(SortDictHead, szText3, 172),
    QUIRN_TEXT(SortDictHead, szText4, 428),   QUIRN_U32(SortDictHead, dwValue11, 1452),
    QUIRN_U32(SortDictHead, dwValue12, 1456),
};
constexpr Layout kSortDictHead{kSortDictHeadMembers, sizeof(SortDictHead), kHeadWireSize};

// Creating a dictionary and replacing its head send the same request: the name, flagged, then
// the whole head in wire form.
int32_t sendHead(uint32_t hConn, Command cmd, const char16_t* szDict, const SortDictHead* pHead) {
    if (pHead == nullptr) return kNullArgument;
    const AnsiString dict(szDict);
    uint8_t head[kHeadWireSize];
    packRecord(kSortDictHead, pHead, head);
    return execute(hConn, cmd, {withoutTerminator(dict, true), bytes(head, sizeof head)});
}

// Commands that send one text and read nothing back.
int32_t sendName(uint32_t hConn, Command cmd, const char16_t* szName) {
    const AnsiString name(szName);
    return execute(hConn, cmd, {withoutTerminator(name)});
}

// Commands that send two texts, the first flagged.
int32_t sendItem(uint32_t hConn, Command cmd, const char16_t* szText1, const char16_t* szText2) {
    const AnsiString text1(szText1), text2(szText2);
    return execute(hConn, cmd, {withoutTerminator(text1, true), withoutTerminator(text2)});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_CreateSortSysDict(TOV_HCONN hConn, const TOV_WCHAR* szDict,
                                      const SortDictHead* pHead) {
    return guarded(__func__,
                   [&] { return sendHead(hConn, cmd::kCreateSortSysDict, szDict, pHead); });
}

TOV_API int32_t TOV_GetAllSortSysDictName(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&] {
        return textReply(hConn, cmd::kGetAllSortSysDictName, pwText, pnBytes, {});
    });
}

TOV_API int32_t TOV_AddSortSysDictItem(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                       const TOV_WCHAR* szText2) {
    return guarded(__func__,
                   [&] { return sendItem(hConn, cmd::kAddSortSysDictItem, szText1, szText2); });
}

TOV_API int32_t TOV_AddSortSysDictItemByTables(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                               const TOV_WCHAR* szText2, int32_t nValue) {
    return guarded(__func__, [&] {
        const AnsiString text1(szText1), text2(szText2);
        const U32 value(nValue);
        uint8_t answer[4];  // the server's answer is not passed on
        int32_t len = sizeof answer;
        return execute(
            hConn, cmd::kAddSortSysDictItemByTables,
            {withoutTerminator(text1, true), withoutTerminator(text2, true), value.block()},
            Reply{answer, &len});
    });
}

TOV_API int32_t TOV_DeleteSortSysDictItem(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                          const TOV_WCHAR* szText2) {
    return guarded(__func__,
                   [&] { return sendItem(hConn, cmd::kDeleteSortSysDictItem, szText1, szText2); });
}

TOV_API int32_t TOV_UpdateSortSysDict(TOV_HCONN hConn, const TOV_WCHAR* szDict) {
    return guarded(__func__, [&] { return sendName(hConn, cmd::kUpdateSortSysDict, szDict); });
}

TOV_API int32_t TOV_ImportSortSysDict(TOV_HCONN hConn, const TOV_WCHAR* szText) {
    return guarded(__func__, [&] { return sendName(hConn, cmd::kImportSortSysDict, szText); });
}

TOV_API int32_t TOV_GetSortSysDictHead(TOV_HCONN hConn, const TOV_WCHAR* szDict,
                                       SortDictHead* pHead) {
    return guarded(__func__, [&]() -> int32_t {
        if (pHead == nullptr) return kNullArgument;
        const AnsiString dict(szDict);
        uint8_t head[kHeadWireSize] = {};
        int32_t got = sizeof head;
        const int32_t result =
            execute(hConn, cmd::kGetSortSysDictHead, {withoutTerminator(dict)}, Reply{head, &got});
        // Only what the reply filled is read; the rest of the head decodes as zero and empty texts.
        if (result >= 0)
            unpackRecord(kSortDictHead, head,
                         static_cast<size_t>(std::clamp<int32_t>(got, 0, sizeof head)), pHead);
        return result;
    });
}

TOV_API int32_t TOV_SetSortSysDictHead(TOV_HCONN hConn, const TOV_WCHAR* szDict,
                                       const SortDictHead* pHead) {
    return guarded(__func__,
                   [&] { return sendHead(hConn, cmd::kSetSortSysDictHead, szDict, pHead); });
}

TOV_API int32_t TOV_DropSortSysDict(TOV_HCONN hConn, const TOV_WCHAR* szDict) {
    return guarded(__func__, [&] { return sendName(hConn, cmd::kDropSortSysDict, szDict); });
}
