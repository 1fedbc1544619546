// Indexing, optimising, backing up and restoring tables and whole backups.
#include <cstdint>

#include "api/maint/maint_layouts.h"
#include "api/road/layout.h"
#include "quirn/tov_maint.h"

namespace quirn::api {
namespace {

// Most of these commands answer with 4 bytes of the server's, placed in the caller's area
// unread; a longer answer gives -1107 from the executor.
int32_t withAnswer(uint32_t hConn, Command cmd, void* pAnswer,
                   std::initializer_list<Block> blocks) {
    // An answer area is mandatory for commands sent this way, and without one nothing is sent. It
    // must hold at least 4 bytes, because the caller passes no size.
    if (pAnswer == nullptr) return kNullArgument;
    // The length is local, so the caller gets the result code but never learns how many of the 4
    // bytes arrived.
    int32_t len = 4;
    return execute(hConn, cmd, blocks, Reply{pAnswer, &len});
}

// A command whose only block is a table name without its terminator.
int32_t tableCommand(uint32_t hConn, Command cmd, void* pAnswer, const char16_t* szTable) {
    // Refused before the conversion to ANSI. The answer pointer is left to withAnswer, which tests
    // it before sending.
    if (szTable == nullptr) return kNullArgument;
    const AnsiString table(szTable);
    return withAnswer(hConn, cmd, pAnswer, {withoutTerminator(table)});
}

// Sends a caller's record in the wire form described by L, for example 780 bytes in memory as 392
// on the wire. The request arrives as an untyped pointer, so the compiler cannot check that it
// matches L; each export must name the layout of its own record type.
template <const Layout& L>
int32_t recordCommand(uint32_t hConn, Command cmd, void* pAnswer, const void* pRequest) {
    // withAnswer tests pAnswer as well, but testing it here avoids converting a record for a call
    // that would be refused.
    if (pRequest == nullptr || pAnswer == nullptr) return kNullArgument;
    const WireRecord<L> request(pRequest);
    return withAnswer(hConn, cmd, pAnswer, {request.block()});
}

// Overload for commands that read nothing back, picked by leaving out the answer pointer. Backup
// and restore of whole backups use it, so their outcome is the result code alone.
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
    return guarded(__func__,
                   [&] { return tableCommand(hConn, cmd::kIndexTable, pAnswer, szTable); });
}

TOV_API int32_t TOV_OptimizeTable(TOV_HCONN hConn, void* pAnswer, const TOV_WCHAR* szTable) {
    return guarded(__func__,
                   [&] { return tableCommand(hConn, cmd::kOptimizeTable, pAnswer, szTable); });
}

// Works from two numbers instead of a table name, so the answer area is the one pointer that needs
// a check, and withAnswer makes it.
TOV_API int32_t TOV_ReIndexTable(TOV_HCONN hConn, void* pAnswer, int32_t nValue, int32_t nValue2) {
    return guarded(__func__, [&] {
        const U32 value(nValue), value2(nValue2);
        return withAnswer(hConn, cmd::kReIndexTable, pAnswer, {value.block(), value2.block()});
    });
}

TOV_API int32_t TOV_IndexTableByCol(TOV_HCONN hConn, void* pAnswer, const TOV_WCHAR* szTable,
                                    const int32_t* pList) {
    // Because pList[0] counts itself, 1 is the smallest valid value and stands for a list with no
    // further elements.
    return guarded(__func__, [&]() -> int32_t {
        // The list carries its own length in elements, that element included.
        if (pList == nullptr || pList[0] < 1 || pList[0] > INT32_MAX / 4) return kBadArgument;
        if (szTable == nullptr) return kNullArgument;
        const AnsiString table(szTable);
        // The list goes out whole, its length element included, and ahead of the table name: {3,
        // 5, 8} is sent as 3 * 4 = 12 bytes.
        return withAnswer(hConn, cmd::kIndexTableByCol, pAnswer,
                          {bytes(pList, pList[0] * 4), withoutTerminator(table)});
    });
}

TOV_API int32_t TOV_BackupTable(TOV_HCONN hConn, void* pAnswer,
                                const TableBackupRequest* pRequest) {
    return guarded(__func__, [&] {
        return recordCommand<kTableBackupRequest>(hConn, cmd::kBackupTable, pAnswer, pRequest);
    });
}

// Shares its record layout with TOV_BackupTable, so a change to that layout affects both requests;
// only the command differs.
TOV_API int32_t TOV_RestoreTable(TOV_HCONN hConn, void* pAnswer,
                                 const TableBackupRequest* pRequest) {
    return guarded(__func__, [&] {
        return recordCommand<kTableBackupRequest>(hConn, cmd::kRestoreTable, pAnswer, pRequest);
    });
}

// Uses the same command as TOV_TableToFile but sends the record alone, with no column count or
// list behind it.
TOV_API int32_t TOV_FileAppendTable(TOV_HCONN hConn, void* pAnswer,
                                    const FileTableRequest* pRequest) {
    return guarded(__func__, [&] {
        return recordCommand<kFileTableRequest>(hConn, cmd::kFileTransfer, pAnswer, pRequest);
    });
}

TOV_API int32_t TOV_TableToFile(TOV_HCONN hConn, void* pAnswer, const FileTableRequest* pRequest,
                                const int32_t* pColumns, int32_t nCount) {
    return guarded(__func__, [&]() -> int32_t {
        if (pRequest == nullptr || pAnswer == nullptr) return kNullArgument;
        // A negative count is refused as a missing array is; one whose column block could not
        // be sent gets -1100.
        if (nCount < 0) return kNullArgument;
        if (nCount > INT32_MAX / 4) return kBadArgument;
        if (nCount > 0 && pColumns == nullptr) return kNullArgument;
        const WireRecord<kFileTableRequest> request(pRequest);
        const U32 count(nCount);
        return withAnswer(hConn, cmd::kFileTransfer, pAnswer,
                          {request.block(), count.block(), bytes(pColumns, nCount * 4)});
    });
}

TOV_API int32_t TOV_Backup(TOV_HCONN hConn, const BackupRequest* pRequest) {
    return guarded(__func__,
                   [&] { return recordCommand<kBackupRequest>(hConn, cmd::kBackup, pRequest); });
}

// Sends the same 412-byte wire record as TOV_Backup, under its own command.
TOV_API int32_t TOV_Restore(TOV_HCONN hConn, const BackupRequest* pRequest) {
    return guarded(__func__,
                   [&] { return recordCommand<kBackupRequest>(hConn, cmd::kRestore, pRequest); });
}

// Unlike its neighbours it returns text, so the reply goes through textReply, which is handed the
// caller's buffer and byte count, and not through the 4-byte answer area.
TOV_API int32_t TOV_GetBakDateList(TOV_HCONN hConn, int32_t nValue, const TOV_WCHAR* szName,
                                   TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&]() -> int32_t {
        if (szName == nullptr) return kNullArgument;
        const AnsiString name(szName);
        const U32 value(nValue);
        return textReply(hConn, cmd::kGetBakDateList, pwText, pnBytes,
                         {value.block(), withoutTerminator(name)});
    });
}
