// Texts the server derives from queries and documents: related words and concepts of a file,
// the relevance and the SQL of a record set, keyword marking and test searches.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/records/record_helpers.h"
#include "api/records/record_layouts.h"
#include "api/road/layout.h"
#include "api/road/request.h"
#include "api/road/shared_layouts.h"
#include "quirn/tov_records.h"

namespace quirn::api {
namespace {

// The server takes paths of at most this many characters.
constexpr int kMaxPathChars = 510;

constexpr int32_t kMarkHeadSize = static_cast<int32_t>(kMarkHead.wireSize);

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetRelevantWords(TOV_HCONN hConn, const TOV_WCHAR* szDir, TOV_WCHAR* szOut,
                                     int32_t nOutSize, uint32_t dwArg1, uint32_t dwArg2,
                                     uint32_t dwArg3, const TOV_WCHAR* szFile) {
    // Folds the outcome into 1, 0 or -1, except that argument errors and a text that cannot be
    // delivered return their own codes.
    return guarded(__func__, [&]() -> int32_t {
        if (nOutSize < 0 || szOut == nullptr) return kNullArgument;
        int32_t size = nOutSize;  // becomes the length of the text received
        // Stays -1 when the path is too long and no command is sent. With nOutSize at 100, size is
        // then still 100 and the result is 0.
        int32_t server = -1;
        const int dirLen = wideLength(szDir), fileLen = wideLength(szFile);
        // The 1 counts the backslash, and the sum is made in 64 bits so that two long texts cannot
        // overflow it. Lengths 500 and 9 give 510 and pass; 500 and 10 give 511, and szOut is left
        // untouched.
        if (static_cast<int64_t>(dirLen) + 1 + fileLen <= kMaxPathChars) {
            // nOutSize counts bytes and a wide unit takes two, so a size of 0 or 1 has no room
            // even for the terminator.
            if (nOutSize >= 2) szOut[0] = 0;
            std::u16string path(szDir != nullptr ? szDir : u"", static_cast<size_t>(dirLen));
            path.push_back(u'\\');
            path.append(szFile != nullptr ? szFile : u"", static_cast<size_t>(fileLen));
            const AnsiString narrow(path.c_str());

            RequestBlock head;
            head.u32(dwArg1).u32(dwArg2).u32(dwArg3).i32(nOutSize);
            // The extra byte keeps the write to reply[0] valid when nOutSize is 0. It also lies
            // beyond the capacity given in L, so a reply that fills the buffer is still followed
            // by a zero.
            std::unique_ptr<char[]> reply(
                std::make_unique<char[]>(static_cast<size_t>(nOutSize) + 1));
            reply[0] = 0;
            int32_t L = nOutSize;
            server = execute(hConn, cmd::kGetRelevantWords, {head.block(), withTerminator(narrow)},
                             Reply{reply.get(), &L});
            const int32_t got = receivedBytes(server, L, nOutSize);
            if (got > 0) {
                // size goes in as the room in szOut, in bytes, and comes back as the length of the
                // text. On a failure here the server's own result is dropped.
                if (deliverText(reply.get(), got, szOut, &size) != 0) return kBufferTooSmall;
            }
        }
        // The caller learns only whether a text came, and whether the server succeeded.
        if (size < 1) return -1;
        return server < 0 ? 0 : 1;
    });
}

TOV_API int32_t TOV_GetRecordRelevant(TOV_HCONN hConn, const RecordSetHandle* pRecordSet) {
    return guarded(__func__, [&]() -> int32_t {
        if (pRecordSet == nullptr) return kNullArgument;
        // No Reply is passed, so the answer comes back in the result alone.
        return execute(hConn, cmd::kGetRecordRelevant, {bytes(pRecordSet, kRecordSetHandleSize)});
    });
}

TOV_API int32_t TOV_GetQuerySQL(TOV_HCONN hConn, const RecordSetHandle* pRecordSet,
                                TOV_WCHAR* szOut, int32_t* pnOutSize, TOV_BOOL bUtf8) {
    return guarded(__func__, [&]() -> int32_t {
        if (pRecordSet == nullptr) return kNullArgument;
        // bUtf8 is not sent to the server; it only selects the code page from which the reply text
        // is converted.
        return textReply(hConn, cmd::kGetQuerySQL, szOut, pnOutSize,
                         {bytes(pRecordSet, kRecordSetHandleSize)},
                         bUtf8 != 0 ? codepage::kCodePageUtf8 : codepage::kCodePageAnsi);
    });
}

TOV_API int32_t TOV_PredictRelevantConcept(TOV_HCONN hConn, const TOV_WCHAR* szDir, uint32_t dwArg1,
                                           TOV_WCHAR* szOut, int32_t* pnOutSize, uint8_t byFlag,
                                           const TOV_WCHAR* szFile, uint32_t dwArg2) {
    return guarded(__func__, [&]() -> int32_t {
        if (szDir == nullptr || szOut == nullptr || pnOutSize == nullptr || szFile == nullptr)
            return kNullArgument;
        const AnsiString dir(szDir), file(szFile);
        // The head, then the path dir\file with its terminator.
        RequestBlock block;
        // The path starts at byte 9, after two 4-byte numbers and the flag byte, with no padding.
        // A dir of "docs" and a file "a" give 9 + 4 + 1 + 1 + 1 = 16 bytes.
        block.u32(dwArg1).u32(dwArg2).u8(byFlag).text(dir).u8('\\').textZ(file);
        // Must come before the block is sent, so that a request that failed to build never reaches
        // the server.
        if (const int32_t bad = block.check()) return bad;
        return textReply(hConn, cmd::kPredictRelevantConcept, szOut, pnOutSize, {block.block()});
    });
}

TOV_API int32_t TOV_MarkKeyWordEx(TOV_HCONN hConn, const MarkRequest* pMark, TOV_WCHAR* szOut,
                                  int32_t* pnOutSize) {
    return guarded(__func__, [&]() -> int32_t {
        if (pMark == nullptr) return kNullArgument;
        const int32_t textLen = pMark->nTextLen, wordsLen = pMark->nWordsLen;
        // The two capacities size the blocks: a negative one describes no block at all.
        if (textLen < 0 || wordsLen < 0 || wordsLen > INT32_MAX - kMarkHeadSize)
            return kBadArgument;

        // The check above keeps this sum within 32 bits. A wordsLen of 100 gives a block of 144
        // bytes, with the keywords at 44 to 143.
        std::vector<uint8_t> head(static_cast<size_t>(kMarkHeadSize + wordsLen));
        packRecord(kMarkHead, pMark, head.data());
        putSizedText(head.data() + kMarkHeadSize, wordsLen, pMark->szKeyWords);
        std::vector<uint8_t> text(static_cast<size_t>(textLen));
        // textLen is the field's size in bytes with the terminator included, so a size of 10 holds
        // at most nine one-byte characters. The field goes out at full size, however short the
        // text is.
        putSizedText(text.data(), textLen, pMark->szText);

        return textReply(hConn, cmd::kMarkKeyWordEx, szOut, pnOutSize,
                         {bytes(head.data(), static_cast<int32_t>(head.size()), true),
                          bytes(text.data(), textLen)});
    });
}

TOV_API int32_t TOV_SearchTest(TOV_HCONN hConn, const TOV_WCHAR* szText, TOV_WCHAR* szOut,
                               int32_t* pnOutSize) {
    return guarded(__func__, [&] {
        const AnsiString text(szText);
        // This text goes out without its terminating zero, unlike the paths sent above.
        return textReply(hConn, cmd::kSearchTest, szOut, pnOutSize, {withoutTerminator(text)});
    });
}
