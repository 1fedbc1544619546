// Text-mining dictionaries: segmenting a text with the text-mining engine, and loading,
// unloading and looking up the dictionaries it uses, which the server names by 32-bit handles.
#include "api/marshal.h"
#include "quirn/tov_dict.h"

namespace quirn::api {
namespace {

// Loading a dictionary can take the server minutes.
constexpr int32_t kWait180s = 180;
constexpr int32_t kWait270s = 270;

constexpr Command kDataSegment{24589, 0, kWait180s};
constexpr Command kLoadDict{24590, 0, kWait270s};
constexpr Command kUnLoadDict{24591, 0, kWait270s};
constexpr Command kGetDictHandle{24595, 0, kWait90s};
constexpr Command kDeleteDictHandle{24596, 0, kWait90s};

// Loading and unloading answer with up to 4 bytes, placed straight into the caller's buffer.
constexpr int32_t kAnswerBytes = 4;

int32_t runWithAnswer(uint32_t hConn, Command cmd, Block block, void* pReply4) {
    if (pReply4 == nullptr) return kNullArgument;
    int32_t len = kAnswerBytes;
    return execute(hConn, cmd, {block}, Reply{pReply4, &len});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_TM_DataSegment(TOV_HCONN hConn, const TOV_WCHAR* szText, int32_t nValueP,
                                   int32_t nValueQ, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded("TOV_TM_DataSegment", [&]() -> int32_t {
        if (szText == nullptr || pwText == nullptr || pnBytes == nullptr || *pnBytes < 1)
            return kBadArgument;
        const AnsiString text(szText);
        const U32 p(nValueP), q(nValueQ);
        return textReply(hConn, kDataSegment, pwText, pnBytes,
                         {p.block(), q.block(), withoutTerminator(text)});
    });
}

TOV_API int32_t TOV_TM_LoadDict(TOV_HCONN hConn, const TOV_WCHAR* szDict, void* pReply4) {
    return guarded("TOV_TM_LoadDict", [&] {
        const AnsiString dict(szDict);
        return runWithAnswer(hConn, kLoadDict, withoutTerminator(dict), pReply4);
    });
}

TOV_API int32_t TOV_TM_UnLoadDict(TOV_HCONN hConn, uint32_t dwDict, void* pReply4) {
    return guarded("TOV_TM_UnLoadDict", [&] {
        const U32 dict(dwDict);
        return runWithAnswer(hConn, kUnLoadDict, dict.block(), pReply4);
    });
}

TOV_API int32_t TOV_TM_GetDictHandle(TOV_HCONN hConn, const TOV_WCHAR* szDict) {
    return guarded("TOV_TM_GetDictHandle", [&] {
        const AnsiString dict(szDict);
        return execute(hConn, kGetDictHandle, {withoutTerminator(dict)});
    });
}

TOV_API int32_t TOV_TM_DeleteDictHandle(TOV_HCONN hConn, uint32_t dwDict) {
    return guarded("TOV_TM_DeleteDictHandle", [&] {
        const U32 dict(dwDict);
        return execute(hConn, kDeleteDictHandle, {dict.block()});
    });
}
