// Keyword-extraction dictionaries: named dictionaries of numbered item texts, and the keywords
// of a text.
#include <algorithm>
#include <memory>

#include "api/road/records.h"
#include "api/road/request.h"
#include "quirn/tov_dict.h"

namespace quirn::api {
namespace {

// Asks the server to create the item instead of replacing one.
constexpr int32_t kNewItem = -1;

// A dictionary name in the server's 512-byte name area: an optional item number, the name's
// length, then its bytes without terminator. Only the used part is sent. A name too long for
// the area is refused rather than cut, so it never names a different dictionary.
class NameArea {
  public:
    static constexpr int32_t kSize = 512;

    explicit NameArea(const AnsiString& name) { put(name); }
    NameArea(int32_t item, const AnsiString& name) {
        block_.i32(item);
        put(name);
    }
    bool fits() const { return fits_; }
    Block block() const { return block_.block(); }

  private:
    void put(const AnsiString& name) {
        fits_ = block_.size() + 4 + static_cast<size_t>(name.length()) <= kSize;
        if (fits_) block_.i32(name.length()).text(name);
    }

    RequestBlock block_;
    bool fits_ = false;
};

// The id list reply: a 32-bit count N, then N 32-bit values; the area offered holds the room
// and 4 bytes more. A count beyond the caller's room is reported, not cut. A room beyond what
// any id list holds is refused rather than offered: it would only allocate a reply area.
constexpr int32_t kMaxIds = 1 << 24;
constexpr Member kIdMembers[] = {u32(0, 0)};
constexpr Layout kId{kIdMembers, sizeof(uint32_t), 4};
constexpr RecordsShape kIdList{
    .countAt = 0, .recordsAt = 4, .slack = 4, .overflow = RecordsShape::Overflow::kNeedCount};

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_KECreateDict(TOV_HCONN hConn, const TOV_WCHAR* szDict) {
    return guarded(__func__, [&] {
        const AnsiString dict(szDict);
        return execute(hConn, cmd::kKECreateDict, {withoutTerminator(dict)});
    });
}

TOV_API int32_t TOV_KEGetDicts(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__,
                   [&] { return textReply(hConn, cmd::kKEGetDicts, pwText, pnBytes, {}); });
}

TOV_API int32_t TOV_KEGetRids(TOV_HCONN hConn, uint32_t* pdwIds, int32_t* pnCount,
                              const TOV_WCHAR* szDict, const TOV_WCHAR* szText) {
    return guarded(__func__, [&]() -> int32_t {
        const RecordList ids{kId, pdwIds, pnCount};
        if (const int32_t bad = checkRecordRoom(ids, kIdList)) return bad;
        if (*pnCount > kMaxIds) return kBadArgument;
        const AnsiString dict(szDict), text(szText);
        const NameArea name(dict);
        if (!name.fits()) return kBadArgument;
        return recordsReply(hConn, cmd::kKEGetRids, {name.block(), withoutTerminator(text)}, ids,
                            kIdList);
    });
}

TOV_API int32_t TOV_KEGetKeyWords(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                  const TOV_WCHAR* szText, int32_t nValueA, int32_t nValueB,
                                  int32_t nFlag) {
    return guarded(__func__, [&] {
        const AnsiString text(szText);
        const uint32_t a = static_cast<uint32_t>(nValueA);
        RequestBlock options;
        options.i32(nValueB).u32(nFlag != 0 ? a : 0u - a);
        return textReply(hConn, cmd::kKEGetKeyWords, pwText, pnBytes,
                         {options.block(), withoutTerminator(text)});
    });
}

TOV_API int32_t TOV_KELoadItem(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                               const TOV_WCHAR* szDict, int32_t nItem) {
    return guarded(__func__, [&] {
        const AnsiString dict(szDict);
        const U32 item(nItem);
        return textReply(hConn, cmd::kKELoadItem, pwText, pnBytes,
                         {item.block(), withoutTerminator(dict)});
    });
}

TOV_API int32_t TOV_KESaveItem(TOV_HCONN hConn, const TOV_WCHAR* szDict, int32_t nItem,
                               const TOV_WCHAR* szText) {
    return guarded(__func__, [&]() -> int32_t {
        const AnsiString dict(szDict), text(szText);
        const NameArea name(nItem, dict);
        if (!name.fits()) return kBadArgument;
        return execute(hConn, cmd::kKESaveItem, {name.block(), withoutTerminator(text)});
    });
}

TOV_API int32_t TOV_KENewItem(TOV_HCONN hConn, const TOV_WCHAR* szDict, const TOV_WCHAR* szText) {
    return TOV_KESaveItem(hConn, szDict, kNewItem, szText);
}

TOV_API int32_t TOV_KEDeleteItem(TOV_HCONN hConn, const TOV_WCHAR* szDict, int32_t nItem) {
    return guarded(__func__, [&] {
        const AnsiString dict(szDict);
        const U32 item(nItem);
        return execute(hConn, cmd::kKEDeleteItem, {item.block(), withoutTerminator(dict)});
    });
}
