// Single entries of section-and-key configuration files on the server machine. The library packs
// the entry's name and value; reading and writing the file is the server's.
#include <algorithm>
#include <cstddef>
#include <memory>

#include "api/road/layout.h"
#include "api/road/request.h"
#include "api/server_files/server_files_layouts.h"
#include "quirn/tov_server_files.h"

namespace quirn::api {
namespace {

// The value field starts behind the head.
constexpr int32_t kValueOffset = static_cast<int32_t>(kIniEntryHead.wireSize);
constexpr int32_t kTailBytes = 4;
constexpr int32_t kReadValueBytes = 4;  // what a read sends of the caller's value area
// A write block is Length + 332 bytes; with the message header and trailer it must still fit a
// 32-bit length.
constexpr int32_t kMaxLength = INT32_MAX - kValueOffset - kTailBytes - 28;

int32_t writeEntry(uint32_t hConn, Command cmd, const IniEntry* pEntry) {
    if (pEntry == nullptr) return kNullArgument;
    const int32_t length = pEntry->Length;
    if (length < 0 || length > kMaxLength) return kBadArgument;
    // The head, the value in a field of Length bytes (cut so that its terminator always fits),
    // and the tail.
    RequestBlock block;
    block.record(kIniEntryHead, pEntry).field(pEntry->Value, length).zeros(kTailBytes);
    return execute(hConn, cmd, {block.block()});
}

int32_t readEntry(uint32_t hConn, Command cmd, TOV_WCHAR* pwText, int32_t* pnBytes,
                  const IniEntry* pEntry) {
    if (pEntry == nullptr) return kNullArgument;
    const int32_t length = pEntry->Length;
    if (length < 0) return kBadArgument;
    // Only the first four bytes of the value area travel, unconverted; a shorter value field
    // leaves the rest zero. Nothing beyond them is read from the caller's record.
    const int32_t valueBytes = std::min(length, kReadValueBytes);
    RequestBlock block;
    block.record(kIniEntryHead, pEntry).raw(pEntry->Value, static_cast<size_t>(valueBytes));
    block.zeros(static_cast<size_t>(kReadValueBytes - valueBytes));
    return textReply(hConn, cmd, pwText, pnBytes, {block.block()});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_INIWriteString(TOV_HCONN hConn, const IniEntry* pEntry) {
    return guarded(__func__, [&] { return writeEntry(hConn, cmd::kINIWriteString, pEntry); });
}

TOV_API int32_t TOV_INIWriteStruct(TOV_HCONN hConn, const IniEntry* pEntry) {
    return guarded(__func__, [&] { return writeEntry(hConn, cmd::kINIWriteStruct, pEntry); });
}

TOV_API int32_t TOV_INIReadString(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                  const IniEntry* pEntry) {
    return guarded(__func__,
                   [&] { return readEntry(hConn, cmd::kINIReadString, pwText, pnBytes, pEntry); });
}

TOV_API int32_t TOV_INIReadStruct(TOV_HCONN hConn, TOV_WCHAR* pwText, int32_t* pnBytes,
                                  const IniEntry* pEntry) {
    return guarded(__func__,
                   [&] { return readEntry(hConn, cmd::kINIReadStruct, pwText, pnBytes, pEntry); });
}
