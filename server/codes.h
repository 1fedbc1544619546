// Result codes the server answers with. The client library has a text for each of them.
#pragma once

#include <cstdint>

namespace quirnd {

// Gives requests a shared set of signed 32-bit outcomes: zero is success and the refusals and
// failures are negative. Command handlers return them through result(), while the SQL authorizer
// leaves one in the principal's denied field as a statement is prepared. Clients look texts up by
// number, so a changed value would lose its meaning for them.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kBadArgument = -1100;
inline constexpr int32_t kBadVersion = -1101;
inline constexpr int32_t kUnsupported = -1102;
inline constexpr int32_t kBadQueryId = -1104;
inline constexpr int32_t kNoMemory = -1105;
inline constexpr int32_t kBufferTooSmall = -1107;
inline constexpr int32_t kTooMuchData = -1108;
inline constexpr int32_t kSqlError = -1109;
inline constexpr int32_t kBadMessage = -1200;
inline constexpr int32_t kNoTable = -3000;
inline constexpr int32_t kSystemRecord = -3002;
inline constexpr int32_t kCreateFailed = -3003;
inline constexpr int32_t kDropFailed = -3004;
inline constexpr int32_t kTableExists = -3008;
inline constexpr int32_t kBadTableName = -3010;
inline constexpr int32_t kBadFieldName = -3011;
inline constexpr int32_t kClearFailed = -3013;
// Covers names starting with quirn_ or sqlite_ in any letter case, and client writes to names
// containing '$'.
inline constexpr int32_t kSystemTable = -3017;
inline constexpr int32_t kWriteFieldFailed = -3019;
inline constexpr int32_t kDeleteRowsFailed = -3022;
inline constexpr int32_t kFieldLengthFailed = -3023;
inline constexpr int32_t kFieldValueFailed = -3024;
inline constexpr int32_t kBulkSetFailed = -3025;
inline constexpr int32_t kUnlockFailed = -3026;
inline constexpr int32_t kLockFailed = -3027;
inline constexpr int32_t kAddRecordFailed = -3028;
inline constexpr int32_t kReadRecordFailed = -3037;
inline constexpr int32_t kRecordFormat = -3038;
inline constexpr int32_t kTableInfoFailed = -3039;
inline constexpr int32_t kUnknownUser = -3200;
inline constexpr int32_t kWrongPassword = -3201;
inline constexpr int32_t kExists = -3203;
inline constexpr int32_t kNotFound = -3204;
inline constexpr int32_t kNoRight = -3205;
inline constexpr int32_t kDisabled = -3206;
inline constexpr int32_t kBadSession = -3208;
inline constexpr int32_t kTooManyLogins = -3209;
inline constexpr int32_t kNoReadRight = -3210;
// sessionAccess also answers this for "write" when the account lacks add, update and delete alike,
// so it need not mean that adding alone is refused.
inline constexpr int32_t kNoAddRight = -3211;
inline constexpr int32_t kNoDeleteRight = -3212;
inline constexpr int32_t kNoUpdateRight = -3213;
inline constexpr int32_t kNoManageRight = -3214;
inline constexpr int32_t kNoCreateRight = -3215;
inline constexpr int32_t kBadName = -3220;
inline constexpr int32_t kSqlLength = -3500;
// Replaces a denial already noted for the same statement; otherwise the first stays: -3210 then
// -3502 ends as -3502, but -3210 then -3017 stays -3210.
inline constexpr int32_t kSqlUnsupported = -3502;
inline constexpr int32_t kSqlSyntax = -3506;

}  // namespace quirnd
