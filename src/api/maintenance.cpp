// Indexing, optimising, backing up and restoring tables and whole backups.
#include <cstdint>

#include "api/maint_layouts.h"
#include "api/marshal.h"
#include "quirn/tov_maint.h"

namespace quirn::api {
namespace {

// Each export runs its work inside guarded, checks its arguments, turns names and caller records
// into wire blocks and sends one of the commands defined here. Table names go through tableCommand
// and fixed records through recordCommand; both end in withAnswer, which adds the 4-byte answer
// area, except that whole-backup requests go straight to execute with no answer. The list of
// backup dates is fetched as text through textReply instead. Nothing is kept between calls, so the
// exports need no order among themselves.
constexpr Command kIndexTable{56, 0, kWait90s};
constexpr Command kIndexTableByCol{57, 0, kWait90s};
constexpr Command kOptimizeTable{58, 0, kWait90s};
constexpr Command kBackupTable{59, 0, kWait90s};
constexpr Command kRestoreTable{60, 0, kWait90s};
constexpr Command kReIndexTable{94, 0, kWait90s};
constexpr Command kFileTransfer{35, 0, kWait90s};  // appending a file and writing one out
constexpr Command kBackup{85, 0, kWait90s};
constexpr Command kRestore{86, 0, kWait90s};
constexpr Command kBakDateList{88, 0, kWait90s};

// Most of these commands answer with 4 bytes of the server's, placed in the caller's area
// unread; a longer answer gives -1107 from the executor.
int32_t withAnswer(uint32_t hConn, Command cmd, void* pAnswer,
                   std::initializer_list<Block> blocks) {
    // Checked before execute, so without an answer area the server never gets the command.
    if (pAnswer == nullptr) return kNullArgument;
    // The received length stays in this local: the caller gets the answer bytes and the result
    // code, and must supply at least 4 bytes of room.
    int32_t len = 4;
    return execute(hConn, cmd, blocks, Reply{pAnswer, &len});
}

// A command whose only block is a table name without its terminator.
int32_t tableCommand(uint32_t hConn, Command cmd, void* pAnswer, const char16_t* szTable) {
    // Must precede the conversion to AnsiString; a null pAnswer is caught later, in withAnswer,
    // but still before sending.
    if (szTable == nullptr) return kNullArgument;
    const AnsiString table(szTable);
    return withAnswer(hConn, cmd, pAnswer, {withoutTerminator(table)});
}

// L fixes the conversion at compile time, but pRequest is untyped, so the compiler can't notice a
// layout that doesn't match the struct. The export has to pair them: kTableBackupRequest reads a
// 780-byte TableBackupRequest and sends 392 bytes.
template <const Layout& L>
int32_t recordCommand(uint32_t hConn, Command cmd, void* pAnswer, const void* pRequest) {
    if (pRequest == nullptr || pAnswer == nullptr) return kNullArgument;
    const WireRecord<L> request(pRequest);
    return withAnswer(hConn, cmd, pAnswer, {request.block()});
}

// The overload without pAnswer, picked by its three arguments: execute gets no Reply, so the
// outcome is the result code alone.
template <const Layout& L>
int32_t recordCommand(uint32_t hConn, Command cmd, const void* pRequest) {
    if (pRequest == nullptr) return kNullArgument;
    const WireRecord<L> request(pRequest);
    return execute(hConn, cmd, {request.block()});
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_IndexTable(TOV_HCONN hConn, void* pAnswer, const TOV_WCHAR* szTable) {
    return guarded("TOV_IndexTable",
                   [&] { return tableCommand(hConn, kIndexTable, pAnswer, szTable); });
}

TOV_API int32_t TOV_OptimizeTable(TOV_HCONN hConn, void* pAnswer, const TOV_WCHAR* szTable) {
    return guarded("TOV_OptimizeTable",
                   [&] { return tableCommand(hConn, kOptimizeTable, pAnswer, szTable); });
}

TOV_API int32_t TOV_ReIndexTable(TOV_HCONN hConn, void* pAnswer, int32_t nValue, int32_t nValue2) {
    return guarded("TOV_ReIndexTable", [&] {
        const U32 value(nValue), value2(nValue2);
        // The two values travel as separate blocks, in parameter order.
        return withAnswer(hConn, kReIndexTable, pAnswer, {value.block(), value2.block()});
    });
}

// The list goes ahead of the table name. For pList = {3, 5, 7} the first block is 3 * 4 = 12
// bytes, the leading 3 included; {1} sends just its own length.
TOV_API int32_t TOV_IndexTableByCol(TOV_HCONN hConn, void* pAnswer, const TOV_WCHAR* szTable,
                                    const int32_t* pList) {
    return guarded("TOV_IndexTableByCol", [&]() -> int32_t {
        // The list carries its own length in elements, that element included.
        if (pList == nullptr || pList[0] < 1 || pList[0] > INT32_MAX / 4) return kBadArgument;
        // Tested after the list, so a call with both pointers null gets kBadArgument.
        if (szTable == nullptr) return kNullArgument;
        const AnsiString table(szTable);
        return withAnswer(hConn, kIndexTableByCol, pAnswer,
                          {bytes(pList, pList[0] * 4), withoutTerminator(table)});
    });
}

// Shares record and layout with TOV_RestoreTable; the command alone tells the two directions
// apart.
TOV_API int32_t TOV_BackupTable(TOV_HCONN hConn, void* pAnswer,
                                const TableBackupRequest* pRequest) {
    return guarded("TOV_BackupTable", [&] {
        return recordCommand<kTableBackupRequest>(hConn, kBackupTable, pAnswer, pRequest);
    });
}

TOV_API int32_t TOV_RestoreTable(TOV_HCONN hConn, void* pAnswer,
                                 const TableBackupRequest* pRequest) {
    return guarded("TOV_RestoreTable", [&] {
        return recordCommand<kTableBackupRequest>(hConn, kRestoreTable, pAnswer, pRequest);
    });
}

// Sends the same command as TOV_TableToFile, but with the record as its only block.
TOV_API int32_t TOV_FileAppendTable(TOV_HCONN hConn, void* pAnswer,
                                    const FileTableRequest* pRequest) {
    return guarded("TOV_FileAppendTable", [&] {
        return recordCommand<kFileTableRequest>(hConn, kFileTransfer, pAnswer, pRequest);
    });
}

TOV_API int32_t TOV_TableToFile(TOV_HCONN hConn, void* pAnswer, const FileTableRequest* pRequest,
                                const int32_t* pColumns, int32_t nCount) {
    return guarded("TOV_TableToFile", [&]() -> int32_t {
        // A negative count is reported as kNullArgument too, while one too large for the byte
        // length gives kBadArgument.
        if (pRequest == nullptr || pAnswer == nullptr || nCount < 0) return kNullArgument;
        // With nCount 0 a null pColumns is accepted, and the column block then has length 0.
        if (nCount > 0 && pColumns == nullptr) return kNullArgument;
        if (nCount > INT32_MAX / 4) return kBadArgument;  // the column block could not be sent
        const WireRecord<kFileTableRequest> request(pRequest);
        const U32 count(nCount);
        // Block order is record, count, columns: for nCount 3 the last block is 12 bytes.
        return withAnswer(hConn, kFileTransfer, pAnswer,
                          {request.block(), count.block(), bytes(pColumns, nCount * 4)});
    });
}

TOV_API int32_t TOV_Backup(TOV_HCONN hConn, const BackupRequest* pRequest) {
    return guarded("TOV_Backup",
                   [&] { return recordCommand<kBackupRequest>(hConn, kBackup, pRequest); });
}

TOV_API int32_t TOV_Restore(TOV_HCONN hConn, const BackupRequest* pRequest) {
    return guarded("TOV_Restore",
                   [&] { return recordCommand<kBackupRequest>(hConn, kRestore, pRequest); });
}

TOV_API int32_t TOV_GetBakDateList(TOV_HCONN hConn, int32_t nValue, const TOV_WCHAR* szName,
                                   TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded("TOV_GetBakDateList", [&]() -> int32_t {
        if (szName == nullptr) return kNullArgument;
        const AnsiString name(szName);
        const U32 value(nValue);
        // pwText and pnBytes are passed on unchecked here; the value block comes before the name.
        return textReply(hConn, kBakDateList, pwText, pnBytes,
                         {value.block(), withoutTerminator(name)});
    });
}
