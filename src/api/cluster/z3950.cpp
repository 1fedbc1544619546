// Tables whose records come from a Z39.50 source.
#include <vector>

#include "api/catalog/table_records.h"
#include "api/road/layout.h"
#include "api/road/request.h"
#include "quirn/tov_cluster.h"

namespace quirn::api {
namespace {

constexpr Member kZ3950SourceMembers[] = {
    QUIRN_TEXT(Z3950Source, szText1, 0),   QUIRN_U32(Z3950Source, dwValue1, 64),
    QUIRN_TEXT(Z3950Source, szText2, 68),  QUIRN_TEXT(Z3950Source, szText3, 132),
    QUIRN_TEXT(Z3950Source, szText4, 148), QUIRN_TEXT(Z3950Source, szText5, 164),
    QUIRN_TEXT(Z3950Source, szText6, 180), QUIRN_U32(Z3950Source, dwValue2, 196),
};
constexpr Layout kZ3950Source{kZ3950SourceMembers, sizeof(Z3950Source), 200};

// The request block: the text, the source, then the table definition in wire form.
constexpr int kTextField = 128;
constexpr uint32_t kTableOffset = kTextField + kZ3950Source.wireSize;
static_assert(kTableOffset == 328 && kTableOffset + tableWireSize(1) == 1240);

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_CreateZ3950Table(TOV_HCONN hConn, const TableStructure* pTable,
                                     const Z3950Source* pSource, const TOV_WCHAR* szText) {
    return guarded(__func__, [&]() -> int32_t {
        if (pTable == nullptr || pSource == nullptr || szText == nullptr) return kNullArgument;
        // The text, the source, then the definition; a negative fieldCount has no length and
        // is refused before anything is sent.
        RequestBlock block;
        block.field(szText, kTextField).record(kZ3950Source, pSource);
        if (const int32_t r = packTable(*pTable, SizeWord::kCallerValue, block); r != 0) return r;
        return execute(hConn, cmd::kCreateZ3950Table, {block.block()});
    });
}
