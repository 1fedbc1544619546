// Text-mining dictionaries: segmenting a text with the text-mining engine, and loading,
// unloading and looking up the dictionaries it uses, which the server names by 32-bit handles.
#include "api/road/road.h"
#include "quirn/tov_dict.h"

namespace quirn::api {
namespace {

// Loading a dictionary can take the server minutes.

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
    return guarded(__func__, [&]() -> int32_t {
        if (szText == nullptr || pwText == nullptr || pnBytes == nullptr || *pnBytes < 1)
            return kBadArgument;
        const AnsiString text(szText);
        const U32 p(nValueP), q(nValueQ);
        return textReply(hConn, cmd::kTMDataSegment, pwText, pnBytes,
                         {p.block(), q.block(), withoutTerminator(text)});
    });
}

TOV_API int32_t TOV_TM_LoadDict(TOV_HCONN hConn, const TOV_WCHAR* szDict, void* pReply4) {
    return guarded(__func__, [&] {
        const AnsiString dict(szDict);
        return runWithAnswer(hConn, cmd::kTMLoadDict, withoutTerminator(dict), pReply4);
    });
}

TOV_API int32_t TOV_TM_UnLoadDict(TOV_HCONN hConn, uint32_t dwDict, void* pReply4) {
    return guarded(__func__, [&] {
        const U32 dict(dwDict);
        return runWithAnswer(hConn, cmd::kTMUnLoadDict, dict.block(), pReply4);
    });
}

TOV_API int32_t TOV_TM_GetDictHandle(TOV_HCONN hConn, const TOV_WCHAR* szDict) {
    return guarded(__func__, [&] {
        const AnsiString dict(szDict);
        return execute(hConn, cmd::kTMGetDictHandle, {withoutTerminator(dict)});
    });
}

TOV_API int32_t TOV_TM_DeleteDictHandle(TOV_HCONN hConn, uint32_t dwDict) {
    return guarded(__func__, [&] {
        const U32 dict(dwDict);
        return execute(hConn, cmd::kTMDeleteDictHandle, {dict.block()});
    });
}
