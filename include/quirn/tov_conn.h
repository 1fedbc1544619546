/* Connections, pass-through commands and settings. */
#ifndef QUIRN_TOV_CONN_H
#define QUIRN_TOV_CONN_H

#include "tov_base.h"

/* The caller form of a login: user name and password, each a terminated wide text. */
typedef struct LoginRecord {
    TOV_WCHAR szUser[64];     /* byte offset 0 */
    TOV_WCHAR szPassword[64]; /* byte offset 128; at most 31 narrow bytes reach the server */
} LoginRecord;
QUIRN_STATIC_ASSERT(offsetof(LoginRecord, szPassword) == 128, "LoginRecord layout");

/* Logs in to the server at szServer (dotted IPv4) and wPort. Returns the server's result (0 on
   success) and writes the new connection handle, or 0, to *phConn. */
TOV_API int32_t TOV_CALL TOV_OpenConn(const TOV_WCHAR* szServer, uint16_t wPort,
                                      const LoginRecord* pLogin, TOV_HCONN* phConn);
/* Logs out and forgets the handle: 0, or -1111 for an unknown handle. */
TOV_API int32_t TOV_CALL TOV_CloseConn(TOV_HCONN hConn);
/* Logs out, passing nCount 24-byte record-set handles for the server to close. */
TOV_API int32_t TOV_CALL TOV_CloseConn2(TOV_HCONN hConn, const void* pHandles, int32_t nCount);
/* Asks the server at szServer:wPort whether it answers (no login needed). */
TOV_API int32_t TOV_CALL TOV_CheckServer(const TOV_WCHAR* szServer, uint16_t wPort);
/* Asks the server whether the connection is still valid, waiting the connect time-out. */
TOV_API int32_t TOV_CALL TOV_IsValidCon(TOV_HCONN hConn);
TOV_API int32_t TOV_CALL TOV_RefreshCon(TOV_HCONN hConn, int32_t nValue, int32_t nCount,
                                        const int32_t* pValues);
TOV_API int32_t TOV_CALL TOV_ClientCommand(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                           const TOV_WCHAR* szCommand);
TOV_API int32_t TOV_CALL TOV_SessionAccess(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                           const TOV_WCHAR* szText2);
TOV_API int32_t TOV_CALL TOV_ServerConn(TOV_HCONN hConn, const TOV_WCHAR* szText, int32_t nValue,
                                        void* pReply, int32_t* pnReplyLen);
TOV_API int32_t TOV_CALL TOV_Command(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                     const TOV_WCHAR* szText2, int32_t nUnused, TOV_WCHAR* pwText,
                                     int32_t* pnBytes);
/* Runs any command m:s with up to three blocks; the reply data goes to pReply. */
TOV_API int32_t TOV_CALL TOV_CommandEx(TOV_HCONN hConn, uint32_t nMain, uint32_t nSub,
                                       int32_t nTimeout, void* pReply, int32_t* pnReplyLen,
                                       const void* pBlock1, int32_t nLen1, int32_t nFlag1,
                                       const void* pBlock2, int32_t nLen2, int32_t nFlag2,
                                       const void* pBlock3, int32_t nLen3);
/* Sets the connect time-out in seconds (default 3). */
TOV_API void TOV_CALL TOV_SetConnectTimeout(int32_t nSeconds);
/* Reads a connection's server address (at least 16 wide characters) and port, without traffic. */
TOV_API int32_t TOV_CALL TOV_GetLoginParam(TOV_HCONN hConn, TOV_WCHAR* pwAddress, uint16_t* pwPort);

#endif
