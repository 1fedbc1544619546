// Tables: create, describe, change, open, close, pack, clear, rename, move, import and drop
// tables, and create and describe union tables.
#include <algorithm>
#include <memory>
#include <vector>

#include "api/catalog/table_records.h"
#include "api/road/layout.h"
#include "api/road/request.h"
#include "quirn/tov_catalog.h"

namespace quirn::api {
namespace {

// The fixed field that carries the first text of a create request with a text.
constexpr int kCreateTextField = 128;
// The answer word of the modify requests.
constexpr int32_t kAnswerBytes = 4;

int32_t asBlockLength(int64_t n) {
    return n > INT32_MAX ? -1 : static_cast<int32_t>(n);
}

// A command whose only block is a table name with its terminator.
int32_t byName(uint32_t hConn, Command cmd, const char16_t* szTable, Reply reply = {}) {
    if (szTable == nullptr) return kNullArgument;
    const AnsiString name(szTable);
    return execute(hConn, cmd, {withTerminator(name)}, reply);
}

// A command of two texts: the first without terminator and followed by a separator, the second
// with its terminator.
int32_t byTwoTexts(uint32_t hConn, Command cmd, const char16_t* szText1, const char16_t* szText2) {
    if (szText1 == nullptr || szText2 == nullptr) return kNullArgument;
    const AnsiString text1(szText1), text2(szText2);
    return execute(hConn, cmd, {withoutTerminator(text1, true), withTerminator(text2)});
}

// The byte length of a counted integer list (its first element n counts the n that follow),
// or -1100 for a negative count or a list too long for one block.
int32_t countedListBytes(const int32_t* pList) {
    const int32_t n = pList[0];
    if (n < 0) return kBadArgument;
    const int32_t len = asBlockLength((static_cast<int64_t>(n) + 1) * 4);
    return len < 0 ? kBadArgument : len;
}

// Sends a packed definition (and whatever follows it in block 1) with the counted list as
// block 2; up to four answer bytes go to pAnswer (dropped when the caller passes none).
int32_t sendModify(uint32_t hConn, Command cmd, void* pAnswer, const RequestBlock& definition,
                   const int32_t* pList, int32_t listBytes) {
    if (const int32_t bad = definition.check()) return bad;
    uint8_t scratch[kAnswerBytes];
    int32_t answerLen = kAnswerBytes;
    return execute(hConn, cmd, {definition.block(), bytes(pList, listBytes)},
                   Reply{pAnswer != nullptr ? pAnswer : scratch, &answerLen});
}

// The caller form a wire reply of replyBytes would unpack to: the size to ask for when the
// reply did not fit the area offered.
int32_t callerBytesFor(int64_t replyBytes) {
    const int64_t records = replyBytes > kTableHeaderWireSize
                                ? (replyBytes - kTableHeaderWireSize) / kFieldInfoWireSize
                                : 0;
    return static_cast<int32_t>(std::min<int64_t>(tableCallerSize(records), INT32_MAX));
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetTableInfoByName(TOV_HCONN hConn, TableStructure* pDef, int32_t* pnBytes,
                                       const TOV_WCHAR* szTable) {
    return guarded(__func__, [&]() -> int32_t {
        if (pDef == nullptr || pnBytes == nullptr || szTable == nullptr) return kNullArgument;
        const AnsiString name(szTable);
        // The wire form is smaller than the caller form, so twice the caller's room always
        // holds the reply of a definition that fits that room.
        const int32_t L = *pnBytes;
        const int32_t area =
            L > 0 ? static_cast<int32_t>(std::min<int64_t>(2 * static_cast<int64_t>(L), INT32_MAX))
                  : 0;
        std::unique_ptr<uint8_t[]> reply(
            area > 0 ? std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(area))
                     : nullptr);
        int32_t got = area;
        const int32_t result = execute(hConn, cmd::kGetTableInfoByName, {withTerminator(name)},
                                       Reply{reply.get(), &got});
        if (result < 0) {
            if (result == kBufferTooSmall && area > 0 && got > area) *pnBytes = callerBytesFor(got);
            return result;
        }
        const size_t replyBytes = static_cast<size_t>(std::clamp(got, 0, area));
        const WireTable table = inspectWireTable(reply.get(), replyBytes);
        if (!table.complete())
            return kUnexpectedError;  // no header, or fewer fields than it promises
        const int64_t need = tableCallerSize(table.fieldCount);
        if (need > L) {
            *pnBytes = static_cast<int32_t>(std::min<int64_t>(need, INT32_MAX));
            return kBufferTooSmall;
        }
        if (result == 0) applyLengthRule(reply.get(), replyBytes);
        unpackTable(reply.get(), replyBytes, pDef, static_cast<size_t>(L));
        *pnBytes = static_cast<int32_t>(need);
        return result;
    });
}

TOV_API int32_t TOV_CreateTable(TOV_HCONN hConn, const TableStructure* pDef) {
    return guarded(__func__, [&]() -> int32_t {
        if (pDef == nullptr) return kNullArgument;
        RequestBlock definition;
        if (const int32_t r = packTable(*pDef, SizeWord::kComputed, definition); r != 0) return r;
        return execute(hConn, cmd::kCreateTable, {definition.block()});
    });
}

TOV_API int32_t TOV_CreateTable2(TOV_HCONN hConn, const TableStructure* pDef,
                                 const TOV_WCHAR* szText1) {
    return guarded(__func__, [&]() -> int32_t {
        if (pDef == nullptr || szText1 == nullptr) return kNullArgument;
        RequestBlock definition;
        if (const int32_t r = packTable(*pDef, SizeWord::kComputed, definition); r != 0) return r;
        RequestBlock text1;
        text1.field(szText1, kCreateTextField);
        return execute(hConn, cmd::kCreateTable2, {text1.block(), definition.block()});
    });
}

TOV_API int32_t TOV_ModiTableStru(TOV_HCONN hConn, void* pAnswer, const TableStructure* pDef,
                                  const int32_t* pList) {
    return guarded(__func__, [&]() -> int32_t {
        if (pDef == nullptr || pList == nullptr) return kNullArgument;
        const int32_t listBytes = countedListBytes(pList);
        if (listBytes < 0) return listBytes;
        RequestBlock definition;
        if (const int32_t r = packTable(*pDef, SizeWord::kCallerValue, definition); r != 0)
            return r;
        return sendModify(hConn, cmd::kModiTableStru, pAnswer, definition, pList, listBytes);
    });
}

TOV_API int32_t TOV_ModiTableStruEx(TOV_HCONN hConn, void* pAnswer, const TableStructure* pDef,
                                    const int32_t* pList, const ModifyItem* pItems,
                                    int32_t nItems) {
    return guarded(__func__, [&]() -> int32_t {
        if (pDef == nullptr || pList == nullptr) return kNullArgument;
        if (nItems < 0) return kBadArgument;
        if (nItems > 0 && pItems == nullptr) return kNullArgument;
        const int32_t listBytes = countedListBytes(pList);
        if (listBytes < 0) return listBytes;
        // Block 1: the definition, the item count, the items; refused before anything is built
        // when no block length holds them.
        const int64_t tail = 4 + static_cast<int64_t>(nItems) * kModifyItemWireSize;
        if (callerFieldCount(*pDef) >= 0 &&
            tableWireSize(callerFieldCount(*pDef)) + tail > INT32_MAX)
            return kBadArgument;
        RequestBlock block;
        if (const int32_t r = packTable(*pDef, SizeWord::kCallerValue, block); r != 0) return r;
        block.i32(nItems).records(kModifyItem, pItems, static_cast<uint32_t>(nItems));
        return sendModify(hConn, cmd::kModiTableStruEx, pAnswer, block, pList, listBytes);
    });
}

TOV_API int32_t TOV_DropTableByName(TOV_HCONN hConn, const TOV_WCHAR* szTable) {
    return guarded(__func__, [&] { return byName(hConn, cmd::kDropTableByName, szTable); });
}

TOV_API int32_t TOV_ClearTableByName(TOV_HCONN hConn, const TOV_WCHAR* szTable) {
    return guarded(__func__, [&] { return byName(hConn, cmd::kClearTableByName, szTable); });
}

TOV_API int32_t TOV_ImportTable(TOV_HCONN hConn, const TOV_WCHAR* szTable) {
    return guarded(__func__, [&] { return byName(hConn, cmd::kImportTable, szTable); });
}

TOV_API int32_t TOV_PackTable(TOV_HCONN hConn, const TOV_WCHAR* szTable) {
    return guarded(__func__, [&] {
        uint8_t answer[kAnswerBytes];  // the server's answer is not passed on
        int32_t answerLen = kAnswerBytes;
        return byName(hConn, cmd::kPackTable, szTable, Reply{answer, &answerLen});
    });
}

TOV_API int32_t TOV_OpenTable(TOV_HCONN hConn, const TOV_WCHAR* szTable) {
    return guarded(__func__, [&] { return byName(hConn, cmd::kOpenTable, szTable); });
}

TOV_API int32_t TOV_GetTableHandle(TOV_HCONN hConn, const TOV_WCHAR* szTable) {
    return guarded(__func__, [&] { return byName(hConn, cmd::kGetTableHandle, szTable); });
}

TOV_API int32_t TOV_CloseTable(TOV_HCONN hConn, const TOV_WCHAR* szTable) {
    return guarded(__func__, [&]() -> int32_t {
        if (szTable == nullptr) return kNullArgument;
        // The server closes by handle; whatever the lookup answered is passed on as the handle.
        const U32 handle(byName(hConn, cmd::kGetTableHandle, szTable));
        return execute(hConn, cmd::kCloseTable, {handle.block()});
    });
}

TOV_API int32_t TOV_ImportTable2(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                 const TOV_WCHAR* szText2) {
    return guarded(__func__,
                   [&] { return byTwoTexts(hConn, cmd::kImportTable2, szText1, szText2); });
}

TOV_API int32_t TOV_MoveTable(TOV_HCONN hConn, const TOV_WCHAR* szText1, const TOV_WCHAR* szText2) {
    return guarded(__func__, [&] { return byTwoTexts(hConn, cmd::kMoveTable, szText1, szText2); });
}

TOV_API int32_t TOV_TableRename(TOV_HCONN hConn, const TOV_WCHAR* szTable, const TOV_WCHAR* szName,
                                const TOV_WCHAR* szText1) {
    return guarded(__func__, [&]() -> int32_t {
        if (szTable == nullptr) return kNullArgument;
        const AnsiString current(szTable), renamed(szName), third(szText1);
        // Three words, the three texts without terminators, one zero byte.
        RequestBlock block;
        block.i32(current.length()).i32(renamed.length()).u32(third.length() > 0 ? 1u : 0u);
        block.text(current).text(renamed).text(third).zeros(1);
        if (const int32_t bad = block.check()) return bad;
        return execute(hConn, cmd::kTableRename, {block.block()});
    });
}

TOV_API int32_t TOV_CreateUnionTable(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                     const TOV_WCHAR* szText2, const TOV_WCHAR* szText3,
                                     const TOV_WCHAR* szText4) {
    return guarded(__func__, [&]() -> int32_t {
        if (szText1 == nullptr || szText2 == nullptr) return kNullArgument;
        // The header words count UTF-16 units of the caller's texts; the texts go as ANSI.
        const int a = wideLength(szText1), b = wideLength(szText2), c = wideLength(szText3),
                  d = wideLength(szText4);
        const AnsiString first(szText1), second(szText2), third(szText3), fourth(szText4);
        RequestBlock block;
        block.i32(a).i32(d).i32(b).text(first);
        if (d > 0) block.text(fourth);
        block.text(second);
        if (c > 0) block.textZ(third);
        if (const int32_t bad = block.check()) return bad;
        return execute(hConn, cmd::kCreateUnionTable, {block.block()});
    });
}

TOV_API int32_t TOV_GetUnionTableInfo(TOV_HCONN hConn, const TOV_WCHAR* szName, TOV_WCHAR* pwText,
                                      int32_t* pnBytes) {
    return guarded(__func__, [&]() -> int32_t {
        if (szName == nullptr) return kNullArgument;
        const AnsiString name(szName);
        return textReply(hConn, cmd::kGetUnionTableInfo, pwText, pnBytes,
                         {withoutTerminator(name)});
    });
}
