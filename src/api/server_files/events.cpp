// Scheduled events: commands the server keeps and runs on the application's behalf by a plan.
// Handing one over packs the event command's own data blocks behind an event head; the
// listing, querying and deleting of events are plain commands of main command 18.
#include <cstddef>
#include <memory>

#include "api/maint/maint_layouts.h"
#include "api/road/layout.h"
#include "api/road/records.h"
#include "api/road/request.h"
#include "api/road/shared_layouts.h"
#include "proto/layouts.h"
#include "quirn/tov_server_files.h"
#include "session/user_list.h"

namespace quirn::api {
namespace {

// EventEntry: caller form 532 bytes, wire form 276 bytes.
constexpr Member kEventEntryMembers[] = {
    QUIRN_U32(EventEntry, Value1, proto::EventEntryWire::id),
    QUIRN_RAW(EventEntry, Plan, proto::EventEntryWire::plan),
    QUIRN_U32(EventEntry, Value2, proto::EventEntryWire::lastResult),
    QUIRN_TEXT(EventEntry, Text, proto::EventEntryWire::text),
};
constexpr Layout kEventEntry{kEventEntryMembers, sizeof(EventEntry), proto::EventEntryWire::layout};

// The record-output event's data: the fixed part of an ExportRequest behind the block's own
// length, then its body with the terminator. The caller's nSize is not read: the block is
// 524 + n bytes for a body of n narrow bytes, the terminator included.
constexpr Member kRecordOutputMembers[] = {
    nested(kExportNamesAt, proto::ExportHeadWire::names.offset, kExportNames)};
constexpr Layout kRecordOutputHead{kRecordOutputMembers, offsetof(ExportRequest, szBody),
                                   proto::ExportHeadWire::layout.size};

// What the two data arguments of an event are, by the event's command.
enum class EventData {
    kText,          // a wide text; no second block
    kTableBackup,   // a TableBackupRequest; no second block
    kFileTable,     // a FileTableRequest; no second block
    kRecordOutput,  // an ExportRequest, then a wide text
    kRawBytes,      // both blocks as the caller gives them
    kTwoTexts,      // two wide texts
};

struct EventRow {
    uint32_t main, sub;
    EventData data;
};
constexpr EventRow kEventRows[] = {
    {32, 5, EventData::kText},         {58, 0, EventData::kText},
    {57, 1, EventData::kText},         {59, 0, EventData::kTableBackup},
    {60, 0, EventData::kTableBackup},  {35, 0, EventData::kFileTable},
    {67, 1, EventData::kRecordOutput}, {61, 0, EventData::kRawBytes},
};

// Only the low 16 bits of a command travel, so they alone decide what the server will take the
// data for.
EventData eventDataOf(uint32_t main, uint32_t sub) {
    for (const EventRow& row : kEventRows)
        if (row.main == (main & 0xFFFFu) && row.sub == (sub & 0xFFFFu)) return row.data;
    return EventData::kTwoTexts;
}

// An event's text goes out with its terminator, its length what the conversion wrote: a null
// text is an empty block, an empty one a single zero byte. A length the caller gives for a text
// is not used.
class EventText {
  public:
    explicit EventText(const void* text) : text_(static_cast<const char16_t*>(text), &converted_) {}
    Block block() const { return bytes(text_.c_str(), converted_); }

  private:
    int32_t converted_ = 0;  // declared first: the conversion below stores into it
    AnsiString text_;
};

// The record-output event's block 2, built for one call.
class RecordOutputEvent {
  public:
    explicit RecordOutputEvent(const ExportRequest* request)
        : body_(reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(request) +
                                                  kRecordOutputHead.callerSize),
                &bodyBytes_) {
        // The body is read up to its terminator; its whole narrow form goes out (a UTF-16 unit
        // never takes more than 3 narrow bytes, so a limit of 3 bytes a unit never cuts the body).
        if (bodyBytes_ > INT32_MAX - kHeadBytes) return;  // left empty: too large
        // The head's first word is the block's whole size.
        block_.record(kRecordOutputHead, request)
            .raw(body_.c_str(), static_cast<size_t>(bodyBytes_));
        fits_ = block_.patchU32(0, static_cast<uint32_t>(block_.size()));
    }
    bool fits() const { return fits_; }
    Block block() const { return block_.block(); }

  private:
    static constexpr int32_t kHeadBytes = static_cast<int32_t>(kRecordOutputHead.wireSize);
    int32_t bodyBytes_ = 0;  // declared first: the conversion below stores into it
    AnsiString body_;
    RequestBlock block_;
    bool fits_ = false;
};

int32_t setEvent(uint32_t hConn, const EventPlan* plan, uint32_t main, uint32_t sub, Block b2,
                 Block b3 = {}) {
    uint8_t answer[4];  // the server's answer is received and dropped
    const Block data[] = {b2, b3};
    return userList().SetEvent(hConn, answer, main, sub, plan->abPlan, data);
}

int32_t eventList(uint32_t hConn, Command cmd, EventEntry* pList, int32_t* pnCount,
                  const uint32_t* pValue) {
    const RecordList list{kEventEntry, pList, pnCount};
    if (const int32_t bad = checkRecordRoom(list, kServerList)) return bad;
    if (pValue == nullptr) return kNullArgument;
    const U32 room(*pnCount);
    return recordsReply(hConn, cmd, {room.block(), bytes(pValue, 4)}, list, kServerList);
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_QueryEvent(TOV_HCONN hConn, uint32_t nValue) {
    return guarded(__func__, [&] {
        const U32 value(nValue);
        return execute(hConn, cmd::kQueryEvent, {value.block()});
    });
}

TOV_API int32_t TOV_SetEvent(TOV_HCONN hConn, const EventPlan* pPlan, uint32_t nMain, uint32_t nSub,
                             const void* pData1, int32_t nLen1, const void* pData2, int32_t nLen2) {
    return guarded(__func__, [&]() -> int32_t {
        if (pPlan == nullptr) return kNullArgument;
        switch (eventDataOf(nMain, nSub)) {
            case EventData::kText: {
                const EventText text(pData1);
                return setEvent(hConn, pPlan, nMain, nSub, text.block());
            }
            case EventData::kTableBackup: {
                if (pData1 == nullptr) return kNullArgument;
                const WireRecord<kTableBackupRequest> record(pData1);
                return setEvent(hConn, pPlan, nMain, nSub, record.block());
            }
            case EventData::kFileTable: {
                if (pData1 == nullptr) return kNullArgument;
                const WireRecord<kFileTableRequest> record(pData1);
                return setEvent(hConn, pPlan, nMain, nSub, record.block());
            }
            case EventData::kRecordOutput: {
                if (pData1 == nullptr) return kNullArgument;
                const RecordOutputEvent record(static_cast<const ExportRequest*>(pData1));
                if (!record.fits()) return kBadArgument;
                const EventText text(pData2);
                return setEvent(hConn, pPlan, nMain, nSub, record.block(), text.block());
            }
            case EventData::kRawBytes:
                if (nLen1 < 0 || nLen2 < 0) return kBadArgument;
                if ((nLen1 > 0 && pData1 == nullptr) || (nLen2 > 0 && pData2 == nullptr))
                    return kNullArgument;
                return setEvent(hConn, pPlan, nMain, nSub, bytes(pData1, nLen1),
                                bytes(pData2, nLen2));
            case EventData::kTwoTexts: {
                const EventText first(pData1), second(pData2);
                return setEvent(hConn, pPlan, nMain, nSub, first.block(), second.block());
            }
        }
        return kBadArgument;
    });
}

TOV_API int32_t TOV_DeleteEvent(TOV_HCONN hConn, uint32_t nValue1, uint32_t nValue2) {
    return guarded(__func__, [&] {
        const U32 value1(nValue1), value2(nValue2);
        return execute(hConn, cmd::kDeleteEvent, {value1.block(), value2.block()});
    });
}

TOV_API int32_t TOV_GetEventPlan(TOV_HCONN hConn, EventEntry* pList, int32_t* pnCount,
                                 const uint32_t* pValue) {
    return guarded(__func__,
                   [&] { return eventList(hConn, cmd::kGetEventPlan, pList, pnCount, pValue); });
}

TOV_API int32_t TOV_GetEventQueue(TOV_HCONN hConn, EventEntry* pList, int32_t* pnCount,
                                  const uint32_t* pValue) {
    return guarded(__func__,
                   [&] { return eventList(hConn, cmd::kGetEventQueue, pList, pnCount, pValue); });
}
