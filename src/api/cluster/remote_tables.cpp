// Tables that stand for data held by another host: connecting them, their hosts and hit counts.
#include "api/road/request.h"
#include "api/road/shared_layouts.h"
#include "quirn/tov_cluster.h"

using namespace quirn;
using namespace quirn::api;

// Builds requests about tables whose data another host holds, and sends each as one command. The
// two connecting calls pack their arguments into a single RequestBlock of fixed-width fields,
// where the order of the appends is the wire format: the numbers go first even where the signature
// puts texts before them. The hit count and host lookups send separate parts instead and need no
// packing.
TOV_API int32_t TOV_ConnectTable(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                 const TOV_WCHAR* szText2, uint32_t dwValue, uint16_t wValue,
                                 const TOV_WCHAR* szText3, const TOV_WCHAR* szText4,
                                 const TOV_WCHAR* szText5) {
    return guarded(__func__, [&] {
        RequestBlock b;
        b.u32(dwValue).u16(wValue).field(szText1, 256).field(szText2, 256).field(szText3, 256);
        b.field(szText4, 256).field(szText5, 256);
        return execute(hConn, cmd::kConnectTable, {b.block()});
    });
}

TOV_API int32_t TOV_GetTableHitCount(TOV_HCONN hConn, const QueryKey* pKey,
                                     const TOV_WCHAR* szTable) {
    return guarded(__func__, [&]() -> int32_t {
        if (pKey == nullptr) return kNullArgument;
        const AnsiString table(szTable);
        // The key goes out as kQueryKeySize raw bytes from the caller's pointer, hence the null
        // test above. No reply buffer is passed, so the return value is all that comes back.
        return execute(hConn, cmd::kGetTableHitCount,
                       {bytes(pKey, kQueryKeySize), withoutTerminator(table)});
    });
}

TOV_API int32_t TOV_GetTableHostIP(TOV_HCONN hConn, uint32_t hTable, TOV_WCHAR* pwText,
                                   int32_t* pnBytes) {
    return guarded(__func__, [&]() -> int32_t {
        if (pwText == nullptr || pnBytes == nullptr) return kNullArgument;
        const U32 table(hTable);
        return textReply(hConn, cmd::kGetTableHostIP, pwText, pnBytes, {table.block()});
    });
}

TOV_API int32_t TOV_TableReConHost(TOV_HCONN hConn, uint32_t hTable, const TOV_WCHAR* szText1,
                                   uint16_t wValue, const TOV_WCHAR* szText2,
                                   const TOV_WCHAR* szText3) {
    return guarded(__func__, [&] {
        // The table, the short value, three texts and two zero bytes.
        RequestBlock b;
        // The second text is 64 wide, the others 32.
        b.u32(hTable).u16(wValue).field(szText1, 32).field(szText2, 64).field(szText3, 32);
        b.zeros(2);
        return execute(hConn, cmd::kTableReConHost, {b.block()});
    });
}
