// Rights of accounts and groups on databases, fields and client addresses.
#include <climits>
#include <string>
#include <vector>

#include "api/admin/admin_layouts.h"
#include "api/road/layout.h"
#include "api/road/request.h"
#include "quirn/tov_admin.h"

namespace quirn::api {
namespace {

// The validations answer a missing argument with their own code.
constexpr int32_t kMissingValidationArgument = -2;

// The bulk field grant needs at least this many bytes of entries.
constexpr uint32_t kGrantAllDBFieldMinimum = 400;

// The shortest entry of a bulk grant: its fixed part and an empty text2.
constexpr size_t kShortestGrant = kRightGrantFixedCaller + sizeof(char16_t);

// The wire form of nItems items, or the code that refuses them: -1 for a missing array or a
// negative count, -1100 for more items than a block can count.
int32_t packItems(const RightItem* pItems, int32_t nItems, RequestBlock& wire) {
    if (nItems < 0) return kNullArgument;
    if (nItems > 0 && pItems == nullptr) return kNullArgument;
    if (nItems > INT32_MAX / static_cast<int32_t>(kRightItem.wireSize)) return kBadArgument;
    wire.records(kRightItem, pItems, static_cast<uint32_t>(nItems));
    return 0;
}

int32_t grantItems(uint32_t hConn, Command cmd, const RightItem* pItems, const char16_t* szText1,
                   int32_t nItems) {
    if (szText1 == nullptr) return kNullArgument;
    RequestBlock items;
    if (const int32_t refused = packItems(pItems, nItems, items); refused != 0) return refused;
    const AnsiString text1(szText1);
    const U32 count(nItems);
    return execute(hConn, cmd, {count.block(), items.block(), withTerminator(text1)});
}

// Converts nItems bulk grant entries into their wire records. The entries are walked by their
// own length words and must lie within the nTotalBytes the caller gave; each needs room for
// its fixed part and its terminated text2, and all wire records together must fit those same
// nTotalBytes. Anything else is refused with -1100 before a byte is sent.
int32_t packGrants(const RightGrant* pGrants, int32_t nTotalBytes, int32_t nItems,
                   RequestBlock& wire) {
    if (nItems < 0) return kNullArgument;
    if (nItems > 0 && pGrants == nullptr) return kNullArgument;
    if (nTotalBytes < 0) return kBadArgument;
    const auto* base = reinterpret_cast<const uint8_t*>(pGrants);
    const size_t total = static_cast<size_t>(nTotalBytes);
    size_t at = 0;  // the current entry's start; never beyond total
    std::u16string text2;
    for (int32_t i = 0; i < nItems; ++i) {
        if (total - at < sizeof(int32_t)) return kBadArgument;
        int32_t length = 0;
        std::memcpy(&length, base + at, sizeof length);
        if (length < 0 || static_cast<size_t>(length) < kShortestGrant ||
            static_cast<size_t>(length) > total - at)
            return kBadArgument;
        // text2 must end within the entry; entries may be unaligned, so read unit by unit.
        const uint8_t* p = base + at + kRightGrantFixedCaller;
        const size_t units = (static_cast<size_t>(length) - kRightGrantFixedCaller) / 2;
        text2.clear();
        bool terminated = false;
        for (size_t u = 0; u < units; ++u) {
            char16_t c;
            std::memcpy(&c, p + u * 2, sizeof c);
            if (c == 0) {
                terminated = true;
                break;
            }
            text2.push_back(c);
        }
        if (!terminated) return kBadArgument;
        const AnsiString narrow(text2.c_str());
        const size_t wireLength = kRightGrantFixedWire + static_cast<size_t>(narrow.length()) + 1;
        if (wireLength > total - wire.size()) return kBadArgument;
        // The entry's length word leads its fixed part.
        const size_t w = wire.size();
        wire.record(kRightGrantFixed, base + at).textZ(narrow);
        wire.patchU32(w, static_cast<uint32_t>(wireLength));
        at += static_cast<size_t>(length);
    }
    return 0;
}

int32_t grantAll(uint32_t hConn, Command cmd, const RightGrant* pGrants, int32_t nTotalBytes,
                 int32_t nItems) {
    RequestBlock records;
    if (const int32_t refused = packGrants(pGrants, nTotalBytes, nItems, records); refused != 0)
        return refused;
    const U32 count(nItems);
    return execute(hConn, cmd, {count.block(), records.block()});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetAllDB(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                             const AccountRef* pAccount) {
    return guarded(__func__, [&]() -> int32_t {
        if (pAccount == nullptr) return kNullArgument;
        const WireRecord<kAccountRef> account(pAccount);
        return textReply(hConn, cmd::kGetAllDB, pwText, pnBytes, {account.block()});
    });
}

TOV_API int32_t TOV_GetIP(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                          const AccountRef* pAccount) {
    return guarded(__func__, [&]() -> int32_t {
        if (pAccount == nullptr) return kNullArgument;
        const WireRecord<kAccountRef> account(pAccount);
        return textReply(hConn, cmd::kGetIP, pwText, pnBytes, {account.block()});
    });
}

TOV_API int32_t TOV_GrantIP(TOV_HCONN hConn, const AccountRef* pAccount, const TOV_WCHAR* szText1) {
    return guarded(__func__, [&]() -> int32_t {
        if (pAccount == nullptr || szText1 == nullptr) return kNullArgument;
        const WireRecord<kAccountRef> account(pAccount);
        const AnsiString text1(szText1);
        return execute(hConn, cmd::kGrantIP, {account.block(), withTerminator(text1)});
    });
}

TOV_API int32_t TOV_GetDBField(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                               const RightItem* pItem) {
    return guarded(__func__, [&]() -> int32_t {
        if (pItem == nullptr) return kNullArgument;
        const WireRecord<kRightItem> item(pItem);
        return textReply(hConn, cmd::kGetDBField, pwText, pnBytes, {item.block()});
    });
}

TOV_API int32_t TOV_GetDBRight(TOV_HCONN hConn, const RightItem* pItem, int32_t* pAnswer) {
    return guarded(__func__, [&]() -> int32_t {
        if (pItem == nullptr || pAnswer == nullptr) return kNullArgument;
        const WireRecord<kRightItem> item(pItem);
        int32_t len = sizeof *pAnswer;
        return execute(hConn, cmd::kGetDBRight, {item.block()}, Reply{pAnswer, &len});
    });
}

TOV_API int32_t TOV_GrantDBField(TOV_HCONN hConn, const RightItem* pItems, const TOV_WCHAR* szText1,
                                 int32_t nItems) {
    return guarded(__func__,
                   [&] { return grantItems(hConn, cmd::kGrantDBField, pItems, szText1, nItems); });
}

TOV_API int32_t TOV_GrantDBRight(TOV_HCONN hConn, const RightItem* pItems, const TOV_WCHAR* szText1,
                                 int32_t nItems) {
    return guarded(__func__,
                   [&] { return grantItems(hConn, cmd::kGrantDBRight, pItems, szText1, nItems); });
}

TOV_API int32_t TOV_GrantAllDBField(TOV_HCONN hConn, const RightGrant* pGrants, int32_t nTotalBytes,
                                    int32_t nItems) {
    return guarded(__func__, [&]() -> int32_t {
        if (static_cast<uint32_t>(nTotalBytes) < kGrantAllDBFieldMinimum) return kBadArgument;
        return grantAll(hConn, cmd::kGrantAllDBField, pGrants, nTotalBytes, nItems);
    });
}

TOV_API int32_t TOV_GrantAllDBRight(TOV_HCONN hConn, const RightGrant* pGrants, int32_t nTotalBytes,
                                    int32_t nItems) {
    return guarded(__func__, [&] {
        return grantAll(hConn, cmd::kGrantAllDBRight, pGrants, nTotalBytes, nItems);
    });
}

TOV_API int32_t TOV_GetAllDBField(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                  const RightItem* pItems, int32_t nItems) {
    return guarded(__func__, [&]() -> int32_t {
        RequestBlock items;
        if (const int32_t refused = packItems(pItems, nItems, items); refused != 0) return refused;
        const U32 count(nItems);
        return textReply(hConn, cmd::kGetAllDBField, pwText, pnBytes,
                         {count.block(), items.block()});
    });
}

TOV_API int32_t TOV_GetAllDBRight(TOV_HCONN hConn, const RightItem* pItems, int32_t* pRights,
                                  int32_t nItems) {
    return guarded(__func__, [&]() -> int32_t {
        RequestBlock items;
        if (const int32_t refused = packItems(pItems, nItems, items); refused != 0) return refused;
        if (nItems > 0 && pRights == nullptr) return kNullArgument;
        const U32 count(nItems);
        // One 32-bit value per item; the reply's own length is not passed back.
        int32_t len = nItems * static_cast<int32_t>(sizeof(int32_t));
        return execute(hConn, cmd::kGetAllDBRight, {count.block(), items.block()},
                       Reply{pRights, &len});
    });
}

TOV_API int32_t TOV_ValidateDBField(TOV_HCONN hConn, const RightItem* pItem,
                                    const TOV_WCHAR* szText1) {
    return guarded(__func__, [&]() -> int32_t {
        if (pItem == nullptr || szText1 == nullptr) return kMissingValidationArgument;
        // The item, then the text in a zero-filled field of two bytes per unit and its
        // terminator; a narrow form longer than that is cut at a character boundary.
        const int units = wideLength(szText1);
        if (units > (INT32_MAX - static_cast<int>(kRightItem.wireSize) - 1) / 2)
            return kBadArgument;
        RequestBlock block;
        block.record(kRightItem, pItem).field(szText1, 2 * units + 1);
        return execute(hConn, cmd::kValidateDBField, {block.block()});
    });
}

TOV_API int32_t TOV_ValidateDBRight(TOV_HCONN hConn, const RightItem* pItem, int32_t nValue) {
    return guarded(__func__, [&]() -> int32_t {
        if (pItem == nullptr) return kMissingValidationArgument;
        RequestBlock block;
        block.record(kRightItem, pItem).i32(nValue);
        return execute(hConn, cmd::kValidateDBRight, {block.block()});
    });
}
