/* Users, groups, access rights, server information and control. */
#ifndef QUIRN_TOV_ADMIN_H
#define QUIRN_TOV_ADMIN_H

#include "tov_base.h"
#include "tov_recordset.h"

/* Texts in these records are terminated UTF-16 texts within their arrays. On the wire each
   becomes a narrow field of as many bytes as the array has units, terminator included; a text
   whose narrow form is longer is cut at a character boundary. Numbers pass unchanged; the
   server defines every member but the names and the three figures of SystemInfo. */

/* ---- users and groups ---- */

/* One account. */
typedef struct UserInfo {
    TOV_WCHAR name[64];   /* offset 0 */
    TOV_WCHAR text1[64];  /* offset 128 */
    int32_t value1;       /* offset 256 */
    int32_t value2;       /* offset 260 */
    TOV_WCHAR text2[128]; /* offset 264 */
    TOV_WCHAR text3[64];  /* offset 520 */
    TOV_WCHAR text4[32];  /* offset 648 */
    TOV_WCHAR text5[32];  /* offset 712 */
    int32_t value3;       /* offset 776 */
    int32_t value4;       /* offset 780 */
} UserInfo;
QUIRN_STATIC_ASSERT(offsetof(UserInfo, name) == 0, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, text1) == 128, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, value1) == 256, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, value2) == 260, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, text2) == 264, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, text3) == 520, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, text4) == 648, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, text5) == 712, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, value3) == 776, "UserInfo layout");
QUIRN_STATIC_ASSERT(offsetof(UserInfo, value4) == 780, "UserInfo layout");
QUIRN_STATIC_ASSERT(sizeof(UserInfo) == 784, "UserInfo is 784 bytes");

/* One group. */
typedef struct GroupInfo {
    int32_t value1;       /* offset 0; TOV_AddGroup sends 3 */
    TOV_WCHAR name[64];   /* offset 4 */
    TOV_WCHAR text1[128]; /* offset 132 */
} GroupInfo;
QUIRN_STATIC_ASSERT(offsetof(GroupInfo, value1) == 0, "GroupInfo layout");
QUIRN_STATIC_ASSERT(offsetof(GroupInfo, name) == 4, "GroupInfo layout");
QUIRN_STATIC_ASSERT(offsetof(GroupInfo, text1) == 132, "GroupInfo layout");
QUIRN_STATIC_ASSERT(sizeof(GroupInfo) == 388, "GroupInfo is 388 bytes");

/* Creates or changes an account: 17:4 when bFlag is not 0, 17:5 when it is 0. */
TOV_API int32_t TOV_CALL TOV_AddUser(TOV_HCONN hConn, const UserInfo* pUser, TOV_BOOL bFlag);
/* Deletes an account. */
TOV_API int32_t TOV_CALL TOV_DeleteUser(TOV_HCONN hConn, const TOV_WCHAR* szName);
/* Creates or changes a group from its name and second text (szText1 may be null): 17:1 when
   bFlag is not 0, 17:2 when it is 0. */
TOV_API int32_t TOV_CALL TOV_AddGroup(TOV_HCONN hConn, const TOV_WCHAR* szName,
                                      const TOV_WCHAR* szText1, TOV_BOOL bFlag);
/* Deletes a group. */
TOV_API int32_t TOV_CALL TOV_DeleteGroup(TOV_HCONN hConn, const TOV_WCHAR* szName);
/* Puts a user into a group; the two names reach the server in this order. */
TOV_API int32_t TOV_CALL TOV_AddUserToGroup(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                            const TOV_WCHAR* szText2);
/* Takes a user out of a group; the two names reach the server in this order. */
TOV_API int32_t TOV_CALL TOV_DeleteUserFromGroup(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                                 const TOV_WCHAR* szText2);
/* Reads accounts into pUsers. *pnCount: in the room in the array, out the records received;
   with -1107 the records the server had to send (the array is then untouched). A negative
   count gives -1, a count whose reply would exceed 2 GB gives -1100. */
TOV_API int32_t TOV_CALL TOV_GetUser(TOV_HCONN hConn, UserInfo* pUsers, int32_t* pnCount,
                                     const TOV_WCHAR* szName);
/* Reads groups into pGroups; *pnCount as for TOV_GetUser. */
TOV_API int32_t TOV_CALL TOV_GetGroup(TOV_HCONN hConn, GroupInfo* pGroups, int32_t* pnCount,
                                      const TOV_WCHAR* szName);
/* Lists the users of a group as one text (szName may be null). *pnBytes: in the buffer's size
   in bytes, out the bytes written without the terminator. */
TOV_API int32_t TOV_CALL TOV_GetUserOfGroup(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                            const TOV_WCHAR* szName);
/* Lists the groups of a user as one text; as TOV_GetUserOfGroup. */
TOV_API int32_t TOV_CALL TOV_GetGroupOfUser(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                            const TOV_WCHAR* szName);

/* ---- access rights ---- */

/* An account or group named in a request. */
typedef struct AccountRef {
    int32_t value1;     /* offset 0 */
    TOV_WCHAR name[64]; /* offset 4 */
} AccountRef;
QUIRN_STATIC_ASSERT(offsetof(AccountRef, value1) == 0, "AccountRef layout");
QUIRN_STATIC_ASSERT(offsetof(AccountRef, name) == 4, "AccountRef layout");
QUIRN_STATIC_ASSERT(sizeof(AccountRef) == 132, "AccountRef is 132 bytes");

/* An account or group and the text a grant is about (laid out as GroupInfo). */
typedef struct RightItem {
    int32_t value1;       /* offset 0 */
    TOV_WCHAR name[64];   /* offset 4 */
    TOV_WCHAR text1[128]; /* offset 132 */
} RightItem;
QUIRN_STATIC_ASSERT(offsetof(RightItem, value1) == 0, "RightItem layout");
QUIRN_STATIC_ASSERT(offsetof(RightItem, name) == 4, "RightItem layout");
QUIRN_STATIC_ASSERT(offsetof(RightItem, text1) == 132, "RightItem layout");
QUIRN_STATIC_ASSERT(sizeof(RightItem) == 388, "RightItem is 388 bytes");

/* One entry of the bulk grants, of variable length: text2 is a terminated text of any length
   that runs on from offset 392. The next entry starts `length` bytes after this one's start,
   so an entry needs at least 392 bytes plus text2 with its terminator; entries need not be
   aligned. */
typedef struct RightGrant {
    int32_t length;       /* offset 0: this entry's byte length */
    int32_t value1;       /* offset 4 */
    TOV_WCHAR name[64];   /* offset 8 */
    TOV_WCHAR text1[128]; /* offset 136 */
    TOV_WCHAR text2[1];   /* offset 392: the first unit of a terminated text */
} RightGrant;
QUIRN_STATIC_ASSERT(offsetof(RightGrant, length) == 0, "RightGrant layout");
QUIRN_STATIC_ASSERT(offsetof(RightGrant, value1) == 4, "RightGrant layout");
QUIRN_STATIC_ASSERT(offsetof(RightGrant, name) == 8, "RightGrant layout");
QUIRN_STATIC_ASSERT(offsetof(RightGrant, text1) == 136, "RightGrant layout");
QUIRN_STATIC_ASSERT(offsetof(RightGrant, text2) == 392, "RightGrant layout");

/* Lists the databases an account or group may use, as one text (*pnBytes as for
   TOV_GetUserOfGroup). */
TOV_API int32_t TOV_CALL TOV_GetAllDB(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                      const AccountRef* pAccount);
/* Reads the client addresses granted to an account or group, as one text. */
TOV_API int32_t TOV_CALL TOV_GetIP(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                   const AccountRef* pAccount);
/* Sets the client addresses of an account or group. */
TOV_API int32_t TOV_CALL TOV_GrantIP(TOV_HCONN hConn, const AccountRef* pAccount,
                                     const TOV_WCHAR* szText1);
/* Reads the field grant of one item, as one text. */
TOV_API int32_t TOV_CALL TOV_GetDBField(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                        const RightItem* pItem);
/* Reads the right of one item: up to 4 bytes of the reply into *pAnswer. */
TOV_API int32_t TOV_CALL TOV_GetDBRight(TOV_HCONN hConn, const RightItem* pItem, int32_t* pAnswer);
/* Grants fields to nItems items. A negative count gives -1. */
TOV_API int32_t TOV_CALL TOV_GrantDBField(TOV_HCONN hConn, const RightItem* pItems,
                                          const TOV_WCHAR* szText1, int32_t nItems);
/* Grants a right to nItems items. */
TOV_API int32_t TOV_CALL TOV_GrantDBRight(TOV_HCONN hConn, const RightItem* pItems,
                                          const TOV_WCHAR* szText1, int32_t nItems);
/* Grants fields by nItems RightGrant entries that lie within nTotalBytes bytes from pGrants.
   -1100 with nothing sent for a total below 400, an entry shorter than its fixed part and
   text, an entry reaching past the total, or entries whose wire form exceeds the total. */
TOV_API int32_t TOV_CALL TOV_GrantAllDBField(TOV_HCONN hConn, const RightGrant* pGrants,
                                             int32_t nTotalBytes, int32_t nItems);
/* Grants rights by nItems RightGrant entries; as TOV_GrantAllDBField, without the 400-byte
   minimum (a negative total gives -1100). */
TOV_API int32_t TOV_CALL TOV_GrantAllDBRight(TOV_HCONN hConn, const RightGrant* pGrants,
                                             int32_t nTotalBytes, int32_t nItems);
/* Reads the field grants of nItems items, as one text. */
TOV_API int32_t TOV_CALL TOV_GetAllDBField(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                           const RightItem* pItems, int32_t nItems);
/* Reads the rights of nItems items: the reply, one 32-bit value per item in the server's
   order, lands in pRights (room for nItems values). */
TOV_API int32_t TOV_CALL TOV_GetAllDBRight(TOV_HCONN hConn, const RightItem* pItems,
                                           int32_t* pRights, int32_t nItems);
/* Asks the server to validate a field grant; -2 for a null item or text. */
TOV_API int32_t TOV_CALL TOV_ValidateDBField(TOV_HCONN hConn, const RightItem* pItem,
                                             const TOV_WCHAR* szText1);
/* Asks the server to validate a right value; -2 for a null item. */
TOV_API int32_t TOV_CALL TOV_ValidateDBRight(TOV_HCONN hConn, const RightItem* pItem,
                                             int32_t nValue);

/* ---- server information and control ---- */

/* The server's general settings. */
typedef struct SystemInfo {
    TOV_WCHAR text1[16];  /* offset 0 */
    int32_t value1;       /* offset 32 */
    int32_t value2;       /* offset 36 */
    int32_t value3;       /* offset 40 */
    int32_t value4;       /* offset 44 */
    int32_t value5;       /* offset 48 */
    int32_t value6;       /* offset 52 */
    int32_t value7;       /* offset 56 */
    int32_t value8;       /* offset 60 */
    int32_t value9;       /* offset 64 */
    int32_t tableCount;   /* offset 68 */
    int32_t viewCount;    /* offset 72 */
    int32_t value12;      /* offset 76 */
    int32_t value13;      /* offset 80 */
    uint8_t byte1;        /* offset 84 */
    uint8_t gap1[3];      /* offset 85: read as the server sends it, sent as zero */
    int32_t logDays;      /* offset 88 */
    int32_t value15;      /* offset 92 */
    int32_t value16;      /* offset 96 */
    int32_t value17;      /* offset 100 */
    TOV_WCHAR text2[260]; /* offset 104 */
    TOV_WCHAR text3[18];  /* offset 624 */
} SystemInfo;
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, text1) == 0, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value1) == 32, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value2) == 36, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value3) == 40, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value4) == 44, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value5) == 48, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value6) == 52, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value7) == 56, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value8) == 60, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value9) == 64, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, tableCount) == 68, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, viewCount) == 72, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value12) == 76, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value13) == 80, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, byte1) == 84, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, gap1) == 85, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, logDays) == 88, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value15) == 92, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value16) == 96, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, value17) == 100, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, text2) == 104, "SystemInfo layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfo, text3) == 624, "SystemInfo layout");
QUIRN_STATIC_ASSERT(sizeof(SystemInfo) == 660, "SystemInfo is 660 bytes");

/* The server's extended settings. */
typedef struct SystemInfoEx {
    int32_t size;         /* offset 0: 2408 after a successful read */
    SystemInfo base;      /* offset 4 */
    int32_t value18;      /* offset 664 */
    int32_t value19;      /* offset 668 */
    uint8_t bytes1[1024]; /* offset 672: the server's bytes, unchanged */
    TOV_WCHAR text4[16];  /* offset 1696 */
    TOV_WCHAR text5[16];  /* offset 1728 */
    TOV_WCHAR text6[16];  /* offset 1760 */
    TOV_WCHAR text7[16];  /* offset 1792 */
    uint8_t bytes2[8];    /* offset 1824: the server's bytes, unchanged */
    TOV_WCHAR text8[32];  /* offset 1832 */
    TOV_WCHAR text9[256]; /* offset 1896 */
} SystemInfoEx;
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, size) == 0, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, base) == 4, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, value18) == 664, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, value19) == 668, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, bytes1) == 672, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, text4) == 1696, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, text5) == 1728, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, text6) == 1760, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, text7) == 1792, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, bytes2) == 1824, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, text8) == 1832, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(offsetof(SystemInfoEx, text9) == 1896, "SystemInfoEx layout");
QUIRN_STATIC_ASSERT(sizeof(SystemInfoEx) == 2408, "SystemInfoEx is 2408 bytes");

/* One logged-in user. */
typedef struct OnlineUser {
    int32_t value1;      /* offset 0 */
    int32_t value2;      /* offset 4 */
    int32_t value3;      /* offset 8 */
    int32_t value4;      /* offset 12 */
    int32_t value5;      /* offset 16 */
    TOV_WCHAR text1[64]; /* offset 20 */
    TOV_WCHAR text2[32]; /* offset 148 */
    TOV_WCHAR text3[16]; /* offset 212 */
} OnlineUser;
QUIRN_STATIC_ASSERT(offsetof(OnlineUser, value1) == 0, "OnlineUser layout");
QUIRN_STATIC_ASSERT(offsetof(OnlineUser, value2) == 4, "OnlineUser layout");
QUIRN_STATIC_ASSERT(offsetof(OnlineUser, value3) == 8, "OnlineUser layout");
QUIRN_STATIC_ASSERT(offsetof(OnlineUser, value4) == 12, "OnlineUser layout");
QUIRN_STATIC_ASSERT(offsetof(OnlineUser, value5) == 16, "OnlineUser layout");
QUIRN_STATIC_ASSERT(offsetof(OnlineUser, text1) == 20, "OnlineUser layout");
QUIRN_STATIC_ASSERT(offsetof(OnlineUser, text2) == 148, "OnlineUser layout");
QUIRN_STATIC_ASSERT(offsetof(OnlineUser, text3) == 212, "OnlineUser layout");
QUIRN_STATIC_ASSERT(sizeof(OnlineUser) == 244, "OnlineUser is 244 bytes");

/* The configuration record of the server's engine: 128 bytes passed unchanged. */
typedef struct MoravelConfig {
    uint8_t bytes[128];
} MoravelConfig;
QUIRN_STATIC_ASSERT(sizeof(MoravelConfig) == 128, "MoravelConfig is 128 bytes");

/* Reads the server's settings; the record is left as it was after a failure. */
TOV_API int32_t TOV_CALL TOV_GetSystemInfo(TOV_HCONN hConn, SystemInfo* pInfo);
/* Sets the server's settings. */
TOV_API int32_t TOV_CALL TOV_SetSystemInfo(TOV_HCONN hConn, const SystemInfo* pInfo);
/* Reads the extended settings; pIgnored is not read. */
TOV_API int32_t TOV_CALL TOV_GetSystemInfoEx(TOV_HCONN hConn, SystemInfoEx* pInfoEx,
                                             void* pIgnored);
/* The days the server keeps its logs, or the failure (or positive result) of reading the
   settings. */
TOV_API int32_t TOV_CALL TOV_GetLogDays(TOV_HCONN hConn);
/* Reads the number of tables into *pnValue (only when the result is 0). */
TOV_API int32_t TOV_CALL TOV_GetTableCount(TOV_HCONN hConn, int32_t* pnValue);
/* Reads the number of views into *pnValue (only when the result is 0). */
TOV_API int32_t TOV_CALL TOV_GetViewCount(TOV_HCONN hConn, int32_t* pnValue);
/* Lists the logged-in users. *pnCount: in the room in pUsers (1 to 30000, else -1107 with
   nothing sent), out the users received. When the server has more users than the room,
   -1107 with their number in *pnCount and pUsers untouched. */
TOV_API int32_t TOV_CALL TOV_GetUserOnlineInfo(TOV_HCONN hConn, OnlineUser* pUsers,
                                               int32_t* pnCount);
/* Throws a logged-in user out. */
TOV_API int32_t TOV_CALL TOV_KickOutUser(TOV_HCONN hConn, int32_t nValue);
/* Pauses the server. */
TOV_API int32_t TOV_CALL TOV_Pause(TOV_HCONN hConn);
/* Lets a paused server continue. */
TOV_API int32_t TOV_CALL TOV_Continue(TOV_HCONN hConn);
/* Reloads a dictionary (szName may be null). */
TOV_API int32_t TOV_CALL TOV_ReloadDict(TOV_HCONN hConn, const TOV_WCHAR* szName);
/* Reads the engine configuration: up to 128 bytes into *pConfig. */
TOV_API int32_t TOV_CALL TOV_GetMoravelConfigParam(TOV_HCONN hConn, MoravelConfig* pConfig);
/* Writes the engine configuration. */
TOV_API int32_t TOV_CALL TOV_SetMoravelConfigParam(TOV_HCONN hConn, const MoravelConfig* pConfig);
/* Reads the replication server's configuration as one text (*pnBytes as for
   TOV_GetUserOfGroup). */
TOV_API int32_t TOV_CALL TOV_GetRepliServerConfig(TOV_HCONN hConn, TOV_WCHAR* pwText,
                                                  int32_t* pnBytes);

#endif
