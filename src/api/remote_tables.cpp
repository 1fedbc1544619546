// Tables that stand for data held by another host: connecting them, their hosts and hit counts.
#include "api/fixed_blocks.h"
#include "api/shared_layouts.h"
#include "quirn/tov_cluster.h"

namespace quirn::api {
namespace {

// The exact bytes of the request. Every member is a byte array, so the struct has alignment 1 and
// no padding; a uint32_t member in place of value would round the size up from 1286 to 1288.
struct ConnectBlock {
    uint8_t value[4];
    uint8_t shortValue[2];
    uint8_t text1[256];
    uint8_t text2[256];
    uint8_t text3[256];
    uint8_t text4[256];
    uint8_t text5[256];
};
// Stops the build if an edit moves a field: 4 + 2 + 5 x 256 = 1286.
static_assert(offsetof(ConnectBlock, shortValue) == 4 && offsetof(ConnectBlock, text1) == 6 &&
              offsetof(ConnectBlock, text2) == 262 && offsetof(ConnectBlock, text3) == 518 &&
              offsetof(ConnectBlock, text4) == 774 && offsetof(ConnectBlock, text5) == 1030 &&
              sizeof(ConnectBlock) == 1286);

// Laid out by the same rule as ConnectBlock, but its texts have different sizes: 32, 64 and 32
// bytes. They end at 134, and the reserved bytes bring the block to 136.
struct ReconnectBlock {
    uint8_t table[4];
    uint8_t shortValue[2];
    uint8_t text1[32];
    uint8_t text2[64];
    uint8_t text3[32];
    uint8_t reserved[2];  // stays zero
};
static_assert(offsetof(ReconnectBlock, shortValue) == 4 && offsetof(ReconnectBlock, text1) == 6 &&
              offsetof(ReconnectBlock, text2) == 38 && offsetof(ReconnectBlock, text3) == 102 &&
              offsetof(ReconnectBlock, reserved) == 134 && sizeof(ReconnectBlock) == 136);

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_ConnectTable(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                 const TOV_WCHAR* szText2, uint32_t dwValue, uint16_t wValue,
                                 const TOV_WCHAR* szText3, const TOV_WCHAR* szText4,
                                 const TOV_WCHAR* szText5) {
    return guarded(__func__, [&] {
        // Zeroes the whole block first, so a byte that no putField writes goes out as zero.
        ConnectBlock b{};
        // The two numbers lead the block although they stand between the texts in the parameter
        // list.
        putField(b.value, dwValue);
        putField(b.shortValue, wValue);
        putField(b.text1, szText1);
        putField(b.text2, szText2);
        putField(b.text3, szText3);
        putField(b.text4, szText4);
        putField(b.text5, szText5);
        return execute(hConn, cmd::kConnectTable, {blockOf(b)});
    });
}

TOV_API int32_t TOV_GetTableHitCount(TOV_HCONN hConn, const QueryKey* pKey,
                                     const TOV_WCHAR* szTable) {
    return guarded(__func__, [&]() -> int32_t {
        if (pKey == nullptr) return kNullArgument;
        const AnsiString table(szTable);
        // The key's bytes come first, then the table name without its terminator. With no Reply
        // passed, the count can only arrive as the returned value.
        return execute(hConn, cmd::kGetTableHitCount,
                       {bytes(pKey, kQueryKeySize), withoutTerminator(table)});
    });
}

TOV_API int32_t TOV_GetTableHostIP(TOV_HCONN hConn, uint32_t hTable, TOV_WCHAR* pwText,
                                   int32_t* pnBytes) {
    return guarded(__func__, [&]() -> int32_t {
        // Both pointers are tested before the command is sent, so a null one costs no exchange.
        if (pwText == nullptr || pnBytes == nullptr) return kNullArgument;
        const U32 table(hTable);
        return textReply(hConn, cmd::kGetTableHostIP, pwText, pnBytes, {table.block()});
    });
}

TOV_API int32_t TOV_TableReConHost(TOV_HCONN hConn, uint32_t hTable, const TOV_WCHAR* szText1,
                                   uint16_t wValue, const TOV_WCHAR* szText2,
                                   const TOV_WCHAR* szText3) {
    return guarded(__func__, [&] {
        // The braces are what keeps reserved at zero, since no putField below writes it.
        ReconnectBlock b{};
        putField(b.table, hTable);
        putField(b.shortValue, wValue);
        // No size is passed: it comes from the array, so szText2 gets 64 bytes and the other two
        // texts 32 each.
        putField(b.text1, szText1);
        putField(b.text2, szText2);
        putField(b.text3, szText3);
        return execute(hConn, cmd::kTableReConHost, {blockOf(b)});
    });
}
