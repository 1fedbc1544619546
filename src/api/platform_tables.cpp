// Tables of the external search platform: attaching them, describing them and fetching content
// by URL through the server.
#include <algorithm>
#include <memory>

#include "api/fixed_blocks.h"
#include "api/road/records.h"
#include "api/table_records.h"
#include "quirn/tov_cluster.h"

namespace quirn::api {
namespace {

// Everything fetching content can fail with, as that export reports it.
constexpr int32_t kContentFailed = -2;

// The struct is itself the wire image: every member is a byte array, so the compiler adds no
// padding and the size is 2 + 6 * 256 = 1538. Its order isn't the parameter order of
// TOV_ConWYDTable, which fills it by member name.
struct AttachBlock {
    uint8_t shortValue[2];
    uint8_t text3[256];  // text 3 comes first
    uint8_t text1[256];
    uint8_t text2[256];
    uint8_t text4[256];
    uint8_t text5[256];
    uint8_t text6[256];
};
// The size alone would not reveal two swapped texts, since all six are 256 bytes long; therefore
// each offset is pinned as well.
static_assert(offsetof(AttachBlock, text3) == 2 && offsetof(AttachBlock, text1) == 258 &&
              offsetof(AttachBlock, text2) == 514 && offsetof(AttachBlock, text4) == 770 &&
              offsetof(AttachBlock, text5) == 1026 && offsetof(AttachBlock, text6) == 1282 &&
              sizeof(AttachBlock) == 1538);

// The platform requests share a 64-byte zero head; each command lays out what follows its own
// way.
struct PlatformConnectBlock {
    // Stays zero because the exports create their blocks with {} and write nothing to this member.
    uint8_t reserved[64];
    uint8_t text1[64];
    uint8_t value[4];
    uint8_t text2[64];
    uint8_t text3[64];
};
static_assert(offsetof(PlatformConnectBlock, text1) == 64 &&
              offsetof(PlatformConnectBlock, value) == 128 &&
              offsetof(PlatformConnectBlock, text2) == 132 &&
              offsetof(PlatformConnectBlock, text3) == 196 && sizeof(PlatformConnectBlock) == 260);

struct PlatformTableCountBlock {
    uint8_t reserved[64];
    uint8_t value[4];
};
static_assert(offsetof(PlatformTableCountBlock, value) == 64 &&
              sizeof(PlatformTableCountBlock) == 68);

struct PlatformTableNameBlock {
    uint8_t reserved[64];
    uint8_t value1[4];
    uint8_t value2[4];
};
static_assert(offsetof(PlatformTableNameBlock, value1) == 64 &&
              offsetof(PlatformTableNameBlock, value2) == 68 &&
              sizeof(PlatformTableNameBlock) == 72);

// Here the text field has 256 bytes, not 64 as in PlatformConnectBlock.
struct PlatformFieldInfoBlock {
    uint8_t reserved[64];
    uint8_t value[4];
    uint8_t text[256];
};
static_assert(offsetof(PlatformFieldInfoBlock, value) == 64 &&
              offsetof(PlatformFieldInfoBlock, text) == 68 &&
              sizeof(PlatformFieldInfoBlock) == 324);

// The numbers follow the two texts in the order A, B, C, capacity, P, whereas TOV_WYDUrlGetContent
// takes P before C. Filling the block by member name keeps the two orders apart.
struct UrlContentRequest {
    uint8_t text1[256];
    uint8_t text2[256];
    uint8_t valueA[4];
    uint8_t valueB[4];
    uint8_t valueC[4];
    uint8_t capacity[4];
    uint8_t valueP[4];
};
static_assert(offsetof(UrlContentRequest, text2) == 256 &&
              offsetof(UrlContentRequest, valueA) == 512 &&
              offsetof(UrlContentRequest, valueB) == 516 &&
              offsetof(UrlContentRequest, valueC) == 520 &&
              offsetof(UrlContentRequest, capacity) == 524 &&
              offsetof(UrlContentRequest, valueP) == 528 && sizeof(UrlContentRequest) == 532);

// The content reply: R, the new length, the new value of P, then the content bytes.
constexpr int32_t kContentHead = 12;
// Room the reply buffer offers beyond the caller's capacity.
constexpr int32_t kContentSlack = 32;

// The field list reply: the count, then the entries.
constexpr Member kFieldEntryMembers[] = {
    u32(offsetof(PlatformFieldEntry, nValue1), 0),
    u32(offsetof(PlatformFieldEntry, nValue2), 4),
    text(offsetof(PlatformFieldEntry, szName), 8, 64),
};
// A wire entry is two 4-byte numbers and a 64-byte text, 8 + 64 = 72 bytes; the caller's entry has
// its own size, so the two forms must be stepped through separately.
constexpr Layout kFieldEntry{kFieldEntryMembers, sizeof(PlatformFieldEntry), 72};
static_assert(kFieldEntry.fits());
// One offset serves both forms: entries start there in the reply and in the caller's
// PlatformFieldList. The assertion stops the build if a change to the struct moves the caller's
// side away from the wire's 4.
constexpr int32_t kFieldListHead = offsetof(PlatformFieldList, entries);
static_assert(kFieldListHead == 4);
// Its reply: the entry count, then the entries.
constexpr RecordsShape kFieldList{.countAt = 0, .recordsAt = kFieldListHead};

// Column records name their field type by its row of the type table, in value4.
constexpr uint32_t kWireFieldValue4Offset = 192;
// TOV_WYD_GetColInfo reads value4 straight from the wire record. The check ties that raw offset to
// entry 9 of the member table, so reordering the table breaks the build rather than the lookup.
static_assert(kFieldInfoMembers[9].callerOffset == offsetof(FieldInfo, value4) &&
              kFieldInfoMembers[9].wireOffset == kWireFieldValue4Offset);

// An empty wide text at the start of the content buffer, as far as its capacity reaches.
void clearContent(void* pContent, int32_t capacity) {
    // Works in bytes: a capacity of 0 writes nothing, 1 clears a single byte, and 2 or more clears
    // one whole wide unit.
    std::memset(pContent, 0, static_cast<size_t>(std::clamp(capacity, 0, 2)));
}

}  // namespace
}  // namespace quirn::api

using namespace quirn;
using namespace quirn::api;

TOV_API int32_t TOV_ConWYDTable(TOV_HCONN hConn, const TOV_WCHAR* szText1, const TOV_WCHAR* szText2,
                                const TOV_WCHAR* szText3, uint16_t wValue, const TOV_WCHAR* szText4,
                                const TOV_WCHAR* szText5, const TOV_WCHAR* szText6) {
    return guarded(__func__, [&]() -> int32_t {
        // A wValue of 0 is refused with the same code as a null text.
        if (szText2 == nullptr || szText3 == nullptr || szText4 == nullptr || szText5 == nullptr ||
            szText6 == nullptr || wValue == 0)
            return kNullArgument;
        // The braces zero the whole block, so bytes that no field fills go out as zeros and not as
        // leftover stack contents.
        AttachBlock b{};
        putField(b.shortValue, wValue);
        putField(b.text3, szText3);
        putField(b.text1, szText1);
        putField(b.text2, szText2);
        putField(b.text4, szText4);
        putField(b.text5, szText5);
        putField(b.text6, szText6);
        return execute(hConn, cmd::kConWYDTable, {blockOf(b)});
    });
}

TOV_API int32_t TOV_WYDSetReplaceUrl(TOV_HCONN hConn, const TOV_WCHAR* szUrl) {
    return guarded(__func__, [&] {
        const AnsiString url(szUrl);
        // The URL is the only block and its terminator is sent with it.
        return execute(hConn, cmd::kWYDSetReplaceUrl, {withTerminator(url)});
    });
}

// On success the result is R, the first number of the reply, and *pnLen and *pnValueP are
// replaced. On failure both keep the caller's values, and a code from execute is not passed on but
// becomes kContentFailed.
TOV_API int32_t TOV_WYDUrlGetContent(TOV_HCONN hConn, const TOV_WCHAR* szText1,
                                     const TOV_WCHAR* szText2, int32_t nValueA, int32_t nValueB,
                                     int32_t* pnValueP, int32_t nValueC, void* pContent,
                                     int32_t* pnLen) {
    return guarded(
        "TOV_WYDUrlGetContent",
        [&]() -> int32_t {
            // A length of 0 is allowed. These refusals leave the content buffer untouched, unlike
            // a failed request, which empties it.
            if (pnLen == nullptr || *pnLen < 0 || szText1 == nullptr || szText2 == nullptr ||
                pnValueP == nullptr || pContent == nullptr)
                return kContentFailed;
            const int32_t capacity = *pnLen;
            // Keeps the sum capacity + kContentSlack below from overflowing int32_t.
            if (capacity > INT32_MAX - kContentSlack) return kContentFailed;  // cannot be offered
            UrlContentRequest req{};
            putField(req.text1, szText1);
            putField(req.text2, szText2);
            putField(req.valueA, static_cast<uint32_t>(nValueA));
            putField(req.valueB, static_cast<uint32_t>(nValueB));
            putField(req.valueC, static_cast<uint32_t>(nValueC));
            // The server is told the caller's own capacity, not the larger size of the reply
            // buffer.
            putField(req.capacity, static_cast<uint32_t>(capacity));
            putField(req.valueP, static_cast<uint32_t>(*pnValueP));

            // The 12-byte head has to fit in as well, which leaves 20 bytes to spare: for a
            // capacity of 100 the buffer is 132 bytes and up to 120 content bytes can arrive, of
            // which at most 100 are copied.
            const int32_t size = capacity + kContentSlack;
            std::unique_ptr<uint8_t[]> reply(new uint8_t[static_cast<size_t>(size)]);
            int32_t len = size;
            const int32_t result =
                execute(hConn, cmd::kWYDUrlGetContent, {blockOf(req)}, Reply{reply.get(), &len});
            // Any nonzero result counts as failure, positive ones included, and so does a reply of
            // exactly 12 bytes, a head with no content. Past this point the head is known to be
            // complete, so the reads at 0, 4 and 8 stay within received data.
            if (result != 0 || len <= kContentHead) {
                clearContent(pContent, capacity);
                return kContentFailed;
            }
            const int32_t r = static_cast<int32_t>(wire::getU32le(reply.get()));
            // Only a hint for the length handed back. With 60 bytes copied, an announced 40 gives
            // 40, while 500 or a negative number gives 60.
            const int32_t announced = static_cast<int32_t>(wire::getU32le(reply.get() + 4));
            // Bounded by both what arrived and what the caller can hold: len 112 with capacity 60
            // copies min(100, 60) = 60 bytes.
            const int32_t copied = std::min(len - kContentHead, capacity);
            std::memcpy(pContent, reply.get() + kContentHead, static_cast<size_t>(copied));
            // The length handed back says how much of the buffer holds content: never more
            // than was written there.
            *pnLen = announced >= 0 && announced <= copied ? announced : copied;
            *pnValueP = static_cast<int32_t>(wire::getU32le(reply.get() + 8));
            return r;
        },
        kContentFailed);
}

TOV_API int32_t TOV_WYD_Connect(TOV_HCONN hConn, const TOV_WCHAR* szText1, int32_t nValue,
                                const TOV_WCHAR* szText2, const TOV_WCHAR* szText3) {
    return guarded(__func__, [&]() -> int32_t {
        if (szText1 == nullptr || szText2 == nullptr || szText3 == nullptr) return kNullArgument;
        PlatformConnectBlock b{};
        putField(b.text1, szText1);
        // The cast keeps the bit pattern, so a negative value such as -1 is sent as four FF bytes.
        putField(b.value, static_cast<uint32_t>(nValue));
        putField(b.text2, szText2);
        putField(b.text3, szText3);
        return execute(hConn, cmd::kWYDConnect, {blockOf(b)});
    });
}

// No Reply is given to execute, so its result is the only thing the caller gets back.
TOV_API int32_t TOV_WYD_GetTableCount(TOV_HCONN hConn, int32_t nValue) {
    return guarded(__func__, [&] {
        PlatformTableCountBlock b{};
        putField(b.value, static_cast<uint32_t>(nValue));
        return execute(hConn, cmd::kWYDGetTableCount, {blockOf(b)});
    });
}

TOV_API int32_t TOV_WYD_GetTableName(TOV_HCONN hConn, int32_t nValue1, int32_t nValue2,
                                     TOV_WCHAR* pwText, int32_t* pnBytes) {
    return guarded(__func__, [&]() -> int32_t {
        // A byte count of 0 is treated like a missing buffer and never reaches the server.
        if (pwText == nullptr || pnBytes == nullptr || *pnBytes == 0) return kNullArgument;
        PlatformTableNameBlock b{};
        putField(b.value1, static_cast<uint32_t>(nValue1));
        putField(b.value2, static_cast<uint32_t>(nValue2));
        return textReply(hConn, cmd::kWYDGetTableName, pwText, pnBytes, {blockOf(b)});
    });
}

TOV_API int32_t TOV_WYD_GetFieldInfo(TOV_HCONN hConn, int32_t nValue, const TOV_WCHAR* szText,
                                     PlatformFieldList* pList, int32_t* pnLen) {
    return guarded(__func__, [&]() -> int32_t {
        // Lengths are sorted out in steps: 0 gives kNullArgument, a negative one kBadArgument, and
        // 1 to 3 kBufferTooSmall.
        if (szText == nullptr || pList == nullptr || pnLen == nullptr || *pnLen == 0)
            return kNullArgument;
        // Saved because execute overwrites *pnLen, while the caller's room is still needed to
        // bound the entries afterwards.
        const int32_t room = *pnLen;
        if (room < 0) return kBadArgument;
        if (room < kFieldListHead) return kBufferTooSmall;  // not even the count fits
        PlatformFieldInfoBlock b{};
        putField(b.value, static_cast<uint32_t>(nValue));
        putField(b.text, szText);
        std::unique_ptr<uint8_t[]> reply(new uint8_t[static_cast<size_t>(room)]);
        const int32_t result =
            execute(hConn, cmd::kWYDGetFieldInfo, {blockOf(b)}, Reply{reply.get(), pnLen});
        if (result < 0) return result;

        // On success *pnLen is the reply's length. Entries are taken only as far as they
        // arrived whole, and written only when all of them fit into the caller's room.
        const int32_t got = std::min(*pnLen, room);
        // Counts whole entries behind the 4-byte count: in 150 received bytes there are (150 - 4)
        // / 72, so 2, and the remaining 2 bytes are ignored.
        const ReplyRecords r = inspectRecords(reply.get(), got, kFieldEntry.wireSize, kFieldList);
        // The server's count is trimmed to what arrived: 5 announced with 2 arrived gives 2, and a
        // negative count gives 0.
        const int64_t n = std::clamp<int64_t>(r.announced, 0, r.arrived);
        // Computed in 64 bits, so a large count can't wrap round and pass the comparison with
        // room.
        const int64_t need = kFieldListHead + n * kFieldEntry.callerSize;
        // The list is left unwritten here, and *pnLen reports the bytes that the arrived entries
        // need in the caller's form, capped at INT32_MAX.
        if (need > room) {
            *pnLen = static_cast<int32_t>(std::min<int64_t>(need, INT32_MAX));
            return kBufferTooSmall;
        }
        // nCount is what tells the caller how many entries are valid; *pnLen still measures the
        // reply in wire form.
        pList->nCount = takeRecords(kFieldEntry, reply.get(), got, kFieldList, n,
                                    reinterpret_cast<uint8_t*>(pList) + kFieldListHead);
        return result;
    });
}

// nCapacity is in bytes, not in FieldInfo elements, and also sets the size offered for the reply.
// The return value is the number of elements written to pFields.
TOV_API int32_t TOV_WYD_GetColInfo(TOV_HCONN hConn, int32_t nValue, const TOV_WCHAR* szText,
                                   FieldInfo* pFields, int32_t nCapacity) {
    return guarded(__func__, [&]() -> int32_t {
        if (pFields == nullptr) return kNullArgument;
        if (nCapacity < 0) return kBadArgument;
        const AnsiString text(szText);
        const U32 value(nValue);
        // The extra byte keeps the allocation nonempty for a capacity of 0; adding it after the
        // cast to size_t avoids an int32_t overflow at INT32_MAX.
        std::unique_ptr<uint8_t[]> reply(new uint8_t[static_cast<size_t>(nCapacity) + 1]);
        int32_t len = nCapacity;
        const int32_t result =
            execute(hConn, cmd::kWYDGetColInfo, {value.block(), withTerminator(text)},
                    Reply{reply.get(), &len});
        if (result < 0) return result;

        // The result counts the records; only those that arrived whole are taken, and only
        // when all of them fit into the caller's room.
        const int64_t n =
            std::min<int64_t>(result, inspectRecords(reply.get(), std::min(len, nCapacity),
                                                     kFieldInfoWireSize, RecordsShape{})
                                          .arrived);
        // Tested before the loop, so pFields receives either all n records or none.
        if (n * static_cast<int64_t>(sizeof(FieldInfo)) > nCapacity) return kBufferTooSmall;
        for (int64_t i = 0; i < n; ++i) {
            // This reply has no count in front: record i starts at i * kFieldInfoWireSize, the
            // first one at byte 0.
            uint8_t* field = reply.get() + i * kFieldInfoWireSize;
            // Has to run before unpackFieldInfo: its return value isn't used, so whatever it sets
            // reaches the caller only through the wire record that is unpacked next.
            applyTypeLength(field, wire::getU32le(field + kWireFieldValue4Offset));
            unpackFieldInfo(field, kFieldInfoWireSize, pFields + i);
        }
        // Can be lower than the server's result: 10 reported with 7 whole records received returns
        // 7. The cast loses nothing, as n never exceeds the int32_t result.
        return static_cast<int32_t>(n);
    });
}
