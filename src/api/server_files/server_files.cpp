// The server machine's file system: disks, directory listings, copying, renaming and deleting,
// and writing and reading file contents. The library does no file work of its own; every call
// is one command of main command 16.
#include <algorithm>
#include <cstddef>
#include <memory>

#include "api/road/layout.h"
#include "api/road/records.h"
#include "api/road/request.h"
#include "api/server_files/server_files_layouts.h"
#include "proto/layouts.h"
#include "quirn/tov_server_files.h"

namespace quirn::api {
namespace {

constexpr int32_t kMaxDisks = 128;

// DiskInfo: the server's 12 bytes, the same in both forms.
constexpr Member kDiskInfoMembers[] = {QUIRN_RAW(DiskInfo, abData, proto::DiskInfoWire::data)};
constexpr Layout kDiskInfo{kDiskInfoMembers, sizeof(DiskInfo), proto::DiskInfoWire::asBlock};

// DirEntry: caller form 516 bytes, wire form 260 bytes.
constexpr Member kDirEntryMembers[] = {
    QUIRN_TEXT(DirEntry, Name, proto::DirEntryWire::name),
    QUIRN_U32(DirEntry, Value, proto::DirEntryWire::value),
};
constexpr Layout kDirEntry{kDirEntryMembers, sizeof(DirEntry), proto::DirEntryWire::layout};

// The zero word that ends a write block; it is counted in the block's length.
constexpr uint8_t kWriteTail[4] = {};
// A write block is Length + 276 bytes; the whole message (header, block, trailer) must still
// fit a 32-bit length.
constexpr int32_t kMaxWriteLength =
    INT32_MAX - static_cast<int32_t>(kFileBlockHead.wireSize) - 4 - 28;

// The first word of a read reply is the server's; the text follows it.
constexpr int32_t kReadValueBytes = 4;

// A path in a zero-filled 260-byte field, at most limit bytes of it used (terminator
// included), so the bytes behind the limit stay zero.
class PathField {
  public:
    PathField(const char16_t* path, int limit) {
        std::memset(field_, 0, sizeof field_);
        putFixedText(codepage::kCodePageAnsi, field_, limit, path);
    }
    Block block() const { return bytes(field_, sizeof field_); }

  private:
    uint8_t field_[260];
};

int32_t pathCommand(uint32_t hConn, Command cmd, const char16_t* szPath) {
    const AnsiString path(szPath);
    return execute(hConn, cmd, {withoutTerminator(path)});
}

int32_t pathPairCommand(uint32_t hConn, Command cmd, const PathPair* pPaths) {
    if (pPaths == nullptr) return kNullArgument;
    const WireRecord<kPathPair> paths(pPaths);
    return execute(hConn, cmd, {paths.block()});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_GetServerDiskInfo(TOV_HCONN hConn, DiskInfo* pList, int32_t* pnCount) {
    return guarded(__func__, [&]() -> int32_t {
        RecordsShape disks = kServerList;
        disks.maxRoom = kMaxDisks;
        return recordsReply(hConn, cmd::kGetServerDiskInfo, {}, {kDiskInfo, pList, pnCount}, disks);
    });
}

TOV_API int32_t TOV_GetServerDirCount(TOV_HCONN hConn, const TOV_WCHAR* szPath) {
    return guarded(__func__, [&] {
        const PathField path(szPath, 256);
        return execute(hConn, cmd::kGetServerDirCount, {path.block()});
    });
}

TOV_API int32_t TOV_GetServerDirList(TOV_HCONN hConn, DirEntry* pList, int32_t* pnCount,
                                     const TOV_WCHAR* szPath, uint32_t nValueA, uint32_t nValueB) {
    return guarded(__func__, [&]() -> int32_t {
        const RecordList list{kDirEntry, pList, pnCount};
        if (const int32_t bad = checkRecordRoom(list, kServerList)) return bad;
        const PathField path(szPath, 256);
        // A, the caller's room, B: the room sits between the two server values.
        RequestBlock values;
        values.u32(nValueA).i32(*pnCount).u32(nValueB);
        return recordsReply(hConn, cmd::kGetServerDirList, {path.block(), values.block()}, list,
                            kServerList);
    });
}

TOV_API int32_t TOV_CopyFiles(TOV_HCONN hConn, const PathPair* pPaths) {
    return guarded(__func__, [&] { return pathPairCommand(hConn, cmd::kCopyFiles, pPaths); });
}

TOV_API int32_t TOV_CopyDir(TOV_HCONN hConn, const PathPair* pPaths) {
    return guarded(__func__, [&] { return pathPairCommand(hConn, cmd::kCopyDir, pPaths); });
}

TOV_API int32_t TOV_FileRename(TOV_HCONN hConn, const PathPair* pPaths) {
    return guarded(__func__, [&] { return pathPairCommand(hConn, cmd::kFileRename, pPaths); });
}

TOV_API int32_t TOV_MakeDir(TOV_HCONN hConn, const TOV_WCHAR* szPath) {
    return guarded(__func__, [&] { return pathCommand(hConn, cmd::kMakeDir, szPath); });
}

TOV_API int32_t TOV_DeleteFiles(TOV_HCONN hConn, const TOV_WCHAR* szPath) {
    return guarded(__func__, [&] { return pathCommand(hConn, cmd::kDeleteFiles, szPath); });
}

TOV_API int32_t TOV_RemoveDir(TOV_HCONN hConn, const TOV_WCHAR* szPath) {
    return guarded(__func__, [&] { return pathCommand(hConn, cmd::kRemoveDir, szPath); });
}

TOV_API int32_t TOV_FileIsExist(TOV_HCONN hConn, const TOV_WCHAR* szPath) {
    return guarded(__func__, [&] { return pathCommand(hConn, cmd::kFileIsExist, szPath); });
}

TOV_API int32_t TOV_WriteFile(TOV_HCONN hConn, const FileBlock* pBlock) {
    return guarded(__func__, [&]() -> int32_t {
        if (pBlock == nullptr) return kNullArgument;
        const int32_t length = pBlock->Length;
        if (length < 0 || length > kMaxWriteLength) return kBadArgument;
        // The block is head, data, zero word. The data goes out straight from the caller's
        // record: the page socket gathers the three parts, so a large file is never copied.
        const WireRecord<kFileBlockHead> head(pBlock);
        return execute(hConn, cmd::kWriteFile,
                       {head.block(), bytes(pBlock->Data, length), bytes(kWriteTail, 4)});
    });
}

TOV_API int32_t TOV_ReadFile(TOV_HCONN hConn, void* pBuffer, int32_t* pnLength,
                             const FileBlock* pRequest) {
    return guarded(__func__, [&]() -> int32_t {
        if (pBuffer == nullptr || pnLength == nullptr || pRequest == nullptr) return kNullArgument;
        const int32_t room = *pnLength;  // UTF-16 units: pBuffer holds 2 × room bytes
        if (room < 0) return kBadArgument;
        const WireRecord<kFileBlockRead> request(pRequest);
        // At most room reply bytes, plus a terminator behind them; it starts as an empty text.
        std::unique_ptr<char[]> reply(std::make_unique<char[]>(static_cast<size_t>(room) + 1));
        reply[0] = 0;
        int32_t got = room;
        const int32_t result =
            execute(hConn, cmd::kReadFile, {request.block()}, Reply{reply.get(), &got});
        if (result < 0) return result;
        got = std::clamp(got, 0, room);
        reply[static_cast<size_t>(got)] = 0;
        auto* out = static_cast<uint8_t*>(pBuffer);
        // The server's value first: the bytes of it that arrived (got <= room <= 2 × room).
        std::memcpy(out, reply.get(), static_cast<size_t>(std::min(got, kReadValueBytes)));
        // Then the text, with room for as many units as the reply had bytes behind the value:
        // it ends at byte 4 + 2 × (got - 4), inside the caller's 2 × room bytes.
        const int32_t units = got - kReadValueBytes;
        int written = 0;
        if (units > 0) {
            std::unique_ptr<char16_t[]> wide(
                std::make_unique_for_overwrite<char16_t[]>(static_cast<size_t>(units)));
            written = codepage::narrowToWide(codepage::kCodePageAnsi, reply.get() + kReadValueBytes,
                                             -1, wide.get(), units);
            if (written > 0)
                std::memcpy(out + kReadValueBytes, wide.get(), static_cast<size_t>(written) * 2);
            else
                std::memset(out + kReadValueBytes, 0, 2);  // an empty text where none fits
        }
        *pnLength = written > 0 ? written : 0;
        return result;
    });
}
