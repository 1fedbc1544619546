// XML output made by the server: a batch of SQL statements, or one field of a record. The
// library builds and parses no XML; it lays out the request and converts the reply text.
#include <algorithm>
#include <memory>
#include <vector>

#include "api/records/record_helpers.h"
#include "api/records/record_layouts.h"
#include "api/road/layout.h"
#include "api/road/request.h"
#include "api/road/shared_layouts.h"
#include "quirn/tov_records.h"

namespace quirn::api {
namespace {

// The tag that opens a batch request, agreed with the server.
constexpr uint32_t kMultiSqlTag = 0x20080512u;
constexpr int32_t kDefaultLimit = 20;
constexpr int32_t kMinXmlOutput = 128;  // bytes

bool isLetter(uint8_t c, uint8_t upper) {
    return c == upper || c == upper + ('a' - 'A');
}

// Appends the statements of a batch: a line of its own reading GO (line feed, g or G, o or O,
// line feed) ends a statement and becomes one zero byte; any other line feed is dropped, so the
// lines of one statement join without a break. Carriage returns are kept: a separator written
// with them is not one. The server reads the count and the zero-ended statements that follow.
// Returns the number of statements.
uint32_t appendStatements(RequestBlock& out, const uint8_t* sql, size_t len) {
    uint32_t count = 1;
    size_t p = 0;
    for (;;) {
        size_t lf = p;
        while (lf < len && sql[lf] != '\n') ++lf;
        if (lf == len) break;
        out.raw(sql + p, lf - p);
        if (lf + 3 < len && isLetter(sql[lf + 1], 'G') && isLetter(sql[lf + 2], 'O') &&
            sql[lf + 3] == '\n') {
            out.zeros(1);
            p = lf + 4;
            ++count;
        } else {
            p = lf + 1;
        }
    }
    if (p < len) out.raw(sql + p, len - p).zeros(1);
    out.zeros(1);
    return count;
}

template <unsigned CP>
int32_t multiSql(uint32_t hConn, const char16_t* szSql, char16_t* szOut, int32_t size,
                 int32_t nLimit, const char16_t* szTextA, const char16_t* szTextB) {
    const MultiByteString<CP> sql(szSql);
    const bool withTexts = szTextA != nullptr && szTextB != nullptr;
    const AnsiString textA(withTexts ? szTextA : nullptr), textB(withTexts ? szTextB : nullptr);

    RequestBlock block;
    block.u32(kMultiSqlTag).i32(size).i32(nLimit < 1 ? kDefaultLimit : nLimit);
    block.u8(withTexts ? 1 : 0).text(textA).text(textB);
    const size_t countAt = block.size();
    block.u32(1);
    const uint32_t count = appendStatements(block, reinterpret_cast<const uint8_t*>(sql.c_str()),
                                            static_cast<size_t>(sql.length()));
    block.patchU32(countAt, count);
    if (const int32_t bad = block.check()) return bad;

    std::unique_ptr<char[]> reply(std::make_unique<char[]>(static_cast<size_t>(size)));
    int32_t L = size;
    const int32_t result = execute(hConn, cmd::kMultiSql, {block.block()}, Reply{reply.get(), &L});
    if (result != 0) return result;
    if (L <= 0) {
        szOut[0] = 0;
        return 0;
    }
    // The server cuts its text to the size it was told; a last byte that is not the
    // terminator shows the cut.
    const size_t last = static_cast<size_t>(L) - 1;
    const bool cut = reply[last] != 0;
    reply[last] = 0;
    int32_t room = size;
    if (deliverText(reply.get(), L, szOut, &room, CP) != 0) return kBufferTooSmall;
    return cut ? kBufferTooSmall : 0;
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetXmlRecordByMultiSQL(TOV_HCONN hConn, const TOV_WCHAR* szSql,
                                           TOV_WCHAR* szOut, int32_t* pnOutSize, int32_t nLimit,
                                           const TOV_WCHAR* szTextA, const TOV_WCHAR* szTextB,
                                           TOV_BOOL bUtf8) {
    return guarded(__func__, [&]() -> int32_t {
        if (szSql == nullptr || szSql[0] == 0 || szOut == nullptr || pnOutSize == nullptr ||
            *pnOutSize < 1)
            return kBadTransferArgument;
        const int32_t size = *pnOutSize;
        if (size < kMinXmlOutput) return kBufferTooSmall;
        return bUtf8 != 0 ? multiSql<codepage::kCodePageUtf8>(hConn, szSql, szOut, size, nLimit,
                                                              szTextA, szTextB)
                          : multiSql<codepage::kCodePageAnsi>(hConn, szSql, szOut, size, nLimit,
                                                              szTextA, szTextB);
    });
}

TOV_API int32_t TOV_GetFieldValueByXml(TOV_HCONN hConn, const XmlFieldRequest* pRequest,
                                       TOV_WCHAR* szOut, int32_t* pnOutSize) {
    return guarded(__func__, [&]() -> int32_t {
        if (pRequest == nullptr || szOut == nullptr || pnOutSize == nullptr)
            return kBadTransferArgument;
        const RecordSetHandle& set = pRequest->RecordSet;
        if (set.iQueryNo < 0 || set.iCurRec < 0 || set.iCurRec >= set.iRecCount)
            return kBadTransferArgument;
        if (pRequest->szText1 == nullptr || pRequest->szText1[0] == 0 || *pnOutSize < 1)
            return kBadTransferArgument;
        const int32_t chars = *pnOutSize;

        uint8_t head[kXmlField.wireSize];
        packRecord(kXmlField, pRequest, head);
        const AnsiString text1(pRequest->szText1), text2(pRequest->szText2);

        // The reply buffer takes the caller's size in characters as a byte count.
        std::unique_ptr<char[]> reply(std::make_unique<char[]>(static_cast<size_t>(chars)));
        reply[0] = 0;
        int32_t L = chars;
        const int32_t result = execute(hConn, cmd::kGetFieldValueByXml,
                                       {bytes(head, sizeof head, true),
                                        withoutTerminator(text1, true), withoutTerminator(text2)},
                                       Reply{reply.get(), &L});
        const int32_t got = receivedBytes(result, L, chars);

        // Room for chars units, the terminator included.
        const int64_t roomBytes = static_cast<int64_t>(chars) * 2;
        int32_t room = roomBytes > INT32_MAX ? INT32_MAX - 1 : static_cast<int32_t>(roomBytes);
        if (got == 0) {
            szOut[0] = 0;
            *pnOutSize = 0;
        } else if (deliverText(reply.get(), got, szOut, &room) == 0) {
            *pnOutSize = room / 2;
        } else {
            *pnOutSize = -1;
        }
        return result;
    });
}
