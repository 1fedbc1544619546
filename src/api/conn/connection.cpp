// Connections, pass-through commands and settings.
#include <memory>

#include "api/road/road.h"
#include "platform/clock.h"
#include "quirn/tov_conn.h"
#include "session/user_list.h"
#include "transport/page_socket.h"
#include "transport/socket_pool.h"

namespace quirn::api {
namespace {

// The code word that opens a client command, agreed with the server.
constexpr uint16_t kClientCommandCodeWord = 0x5143;

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

// The handle comes from AddUser, while the result code comes back through a separate out argument.
// The login record is handed on by pointer as UTF-16 units, with no wire conversion here.
TOV_API int32_t TOV_OpenConn(const TOV_WCHAR* szServer, uint16_t wPort, const LoginRecord* pLogin,
                             TOV_HCONN* phConn) {
    return guarded(__func__, [&]() -> int32_t {
        // Cleared ahead of the argument checks, so a call refused for a null server or login still
        // leaves 0 in the caller's handle instead of an old value.
        if (phConn != nullptr) *phConn = 0;
        if (szServer == nullptr || pLogin == nullptr || phConn == nullptr) return kNullArgument;
        // Starts as an error, so the call cannot report success unless AddUser stores a result of
        // its own.
        int32_t result = kUnknownError;
        *phConn = userList().AddUser(szServer, wPort, reinterpret_cast<const char16_t*>(pLogin),
                                     &result, cmd::kOpenConn.timeout);
        return result;
    });
}

// Takes the same DeleteUser path as TOV_CloseConn2, with an empty handle list.
TOV_API int32_t TOV_CloseConn(TOV_HCONN hConn) {
    return guarded(__func__, [&] { return userList().DeleteUser(hConn, nullptr, 0); });
}

// Closes a connection and hands over nCount entries of 24 bytes each. The largest count accepted
// is 89478485, since 24 times that is 2147483640, the last multiple of 24 that a signed 32-bit
// length can hold.
TOV_API int32_t TOV_CloseConn2(TOV_HCONN hConn, const void* pHandles, int32_t nCount) {
    return guarded(__func__, [&]() -> int32_t {
        // A count whose handles no block length can hold is refused like a negative one.
        if (nCount < 0 || nCount > INT32_MAX / 24) return kBadArgument;
        // A null list is accepted with a count of 0, which makes the call equal to TOV_CloseConn.
        if (nCount > 0 && pHandles == nullptr) return kNullArgument;
        return userList().DeleteUser(hConn, static_cast<const uint8_t*>(pHandles), nCount);
    });
}

TOV_API int32_t TOV_CheckServer(const TOV_WCHAR* szServer, uint16_t wPort) {
    return guarded(__func__, [&]() -> int32_t {
        if (szServer == nullptr) return kNullArgument;
        CTovUser probe(serverAddress(szServer), wPort);  // not entered in the table
        return probe.Execute(cmd::kCheckServer.main, cmd::kCheckServer.sub,
                             cmd::kCheckServer.timeout, nullptr, nullptr, {});
    });
}

TOV_API int32_t TOV_IsValidCon(TOV_HCONN hConn) {
    return guarded(__func__, [&] {
        // The command's own timeout is replaced by the connect timeout, so a value set through
        // TOV_SetConnectTimeout also limits how long this check may take.
        return execute(hConn, Command(cmd::kIsValidCon).withTimeout(connectTimeoutSeconds()), {});
    });
}

TOV_API int32_t TOV_RefreshCon(TOV_HCONN hConn, int32_t nValue, int32_t nCount,
                               const int32_t* pValues) {
    return guarded(__func__, [&]() -> int32_t {
        // Four bytes go out per value, so the limit of 536870911 keeps nCount * 4 at 2147483644 or
        // less, within int32_t. The test must precede the multiplication below.
        if (nCount < 0 || nCount > INT32_MAX / 4) return kBadArgument;
        if (nCount > 0 && pValues == nullptr) return kNullArgument;
        const U32 value(nValue), count(nCount);
        return execute(hConn, cmd::kRefreshCon,
                       {value.block(), count.block(), bytes(pValues, nCount * 4)});
    });
}

TOV_API int32_t TOV_ClientCommand(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                  const TOV_WCHAR* szCommand) {
    return guarded(__func__, [&] {
        const AnsiString command(szCommand);
        const platform::LocalTime t = platform::localNow();
        const U16 code(kClientCommandCodeWord);
        // Packs the client's local day into one decimal number: year 2024, month 3, day 7 gives
        // 20240000 + 300 + 7 = 20240307. It travels between the code word and the command text.
        const U32 date(static_cast<int32_t>(t.year * 10000 + t.month * 100 + t.day));
        return textReply(hConn, cmd::kClientCommand, pwText, pnBytes,
                         {code.block(), date.block(), withoutTerminator(command)});
    });
}

TOV_API int32_t TOV_SessionAccess(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                  const TOV_WCHAR* szText2) {
    return guarded(__func__, [&]() -> int32_t {
        // Empty texts are refused along with null ones, under one code. The null tests must stay
        // in front, because the later terms read the first character.
        if (szText1 == nullptr || szText2 == nullptr || szText1[0] == 0 || szText2[0] == 0)
            return kBadTransferArgument;
        const AnsiString text1(szText1), text2(szText2);
        return execute(hConn, cmd::kSessionAccess,
                       {withoutTerminator(text1, true), withoutTerminator(text2)});
    });
}

// The number is sent ahead of the text, the reverse of the parameter order.
TOV_API int32_t TOV_ServerConn(TOV_HCONN hConn, const TOV_WCHAR* szText, int32_t nValue,
                               void* pReply, int32_t* pnReplyLen) {
    return guarded(__func__, [&] {
        const AnsiString text(szText);
        const U32 value(nValue);
        return execute(hConn, cmd::kServerConn, {value.block(), withoutTerminator(text)},
                       Reply{pReply, pnReplyLen});
    });
}

// The unnamed parameter is neither read nor sent, so its value has no effect on the request.
TOV_API int32_t TOV_Command(TOV_HCONN hConn, const TOV_WCHAR* szText1, const TOV_WCHAR* szText2,
                            int32_t /*nUnused*/, TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&] {
        const AnsiString text1(szText1), text2(szText2);
        return textReply(hConn, cmd::kCommand, pwText, pnBytes,
                         {withoutTerminator(text1), withoutTerminator(text2)});
    });
}

// The caller supplies the command numbers and timeout in place of a cmd constant. Blocks go out in
// argument order; a nonzero nFlag1 or nFlag2 flags its block, and the third block has no flag.
TOV_API int32_t TOV_CommandEx(TOV_HCONN hConn, uint32_t nMain, uint32_t nSub, int32_t nTimeout,
                              void* pReply, int32_t* pnReplyLen, const void* pBlock1, int32_t nLen1,
                              int32_t nFlag1, const void* pBlock2, int32_t nLen2, int32_t nFlag2,
                              const void* pBlock3, int32_t nLen3) {
    return guarded(__func__, [&] {
        return execute(hConn, Command{nMain, nSub, nTimeout},
                       {bytes(pBlock1, nLen1, nFlag1 != 0), bytes(pBlock2, nLen2, nFlag2 != 0),
                        bytes(pBlock3, nLen3)},
                       Reply{pReply, pnReplyLen});
    });
}

// Takes no handle, so the setting is not tied to one connection.
TOV_API void TOV_SetConnectTimeout(int32_t nSeconds) {
    setConnectTimeoutSeconds(nSeconds);
}

TOV_API int32_t TOV_GetLoginParam(TOV_HCONN hConn, TOV_WCHAR* pwAddress, uint16_t* pwPort) {
    return guarded(__func__, [&]() -> int32_t {
        // Holding the shared pointer keeps the user object alive while its address and port are
        // read, even if the connection is closed on another thread meanwhile.
        const std::shared_ptr<CTovUser> user = userList().FindUser(hConn);
        // Tested before the output pointers, so an unknown handle is reported as such even when
        // those are null too.
        if (!user) return kInvalidHandle;
        if (pwAddress == nullptr || pwPort == nullptr) return kNullArgument;
        // Sixteen bytes hold the longest dotted IPv4 text, 15 characters, and its terminator.
        char text[16];
        formatIPv4(user->address(), text);
        int i = 0;
        for (; text[i] != 0 && i < 15; ++i) pwAddress[i] = static_cast<char16_t>(text[i]);
        pwAddress[i] = 0;
        *pwPort = static_cast<uint16_t>(user->port());
        return 0;
    });
}
