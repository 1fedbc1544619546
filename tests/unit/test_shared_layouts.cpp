// The records the library and quirnd share: what the library packs, quirnd's member readers
// read back, and what quirnd's record writer builds is byte for byte what the library packs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/admin/admin_layouts.h"
#include "api/catalog/table_records.h"
#include "api/cluster/cluster_layouts.h"
#include "api/maint/maint_layouts.h"
#include "api/records/record_layouts.h"
#include "api/road/shared_layouts.h"
#include "api/server_files/server_files_layouts.h"
#include "api/sql/sql_layouts.h"
#include "proto/layouts.h"

using namespace quirn;
using proto::WireKind;
using proto::WireMember;

namespace {

// The layouts are held by reference, because the test compares their addresses and not just their
// contents.
struct Shared {
    const char* name;
    const api::Layout& client;
    const proto::WireLayout& wire;
};
// A row here puts a record through the whole round trip below. A record whose library form differs
// between writing and reading, such as SystemInfo, has a row for each form, with the wire layout
// that goes with it.
const Shared kShared[] = {
    {"UserInfo", api::kUserInfo, proto::UserInfoWire::layout},
    {"GroupInfo", api::kGroupInfo, proto::GroupInfoWire::layout},
    {"AccountRef", api::kAccountRef, proto::AccountRefWire::layout},
    {"RightItem", api::kRightItem, proto::RightItemWire::layout},
    {"RightGrant", api::kRightGrantFixed, proto::RightGrantWire::layout},
    {"SystemInfo", api::kSystemInfoWrite, proto::SystemInfoWire::layout},
    {"SystemInfo as read", api::kSystemInfoRead, proto::SystemInfoWire::asBlock},
    {"SystemInfoEx", api::kSystemInfoEx, proto::SystemInfoExWire::layout},
    {"OnlineUser", api::kOnlineUser, proto::OnlineUserWire::layout},
    {"TableInfo", api::kTableInfo, proto::TableInfoWire::layout},
    {"FieldInfo", api::kFieldInfo, proto::FieldInfoWire::layout},
    {"TableStructure head", api::kTableHeader, proto::TableHeadWire::layout},
    {"ModifyItem", api::kModifyItem, proto::ModifyItemWire::layout},
    {"TableBackupRequest", api::kTableBackupRequest, proto::TableBackupRequestWire::layout},
    {"FileTableRequest", api::kFileTableRequest, proto::FileTableRequestWire::layout},
    {"BackupRequest", api::kBackupRequest, proto::BackupRequestWire::layout},
    // record-set heads
    {"QueryKey", api::kQueryKey, proto::QueryKeyWire::layout},
    {"RecordSetHandle", api::kRecordSetHandle, proto::RecordSetHandleWire::layout},
    {"ReadParams", api::kReadParams, proto::ReadParamsWire::layout},
    {"ColDataRequest", api::kColDataRequest, proto::ColDataRequestWire::layout},
    {"BulkReadRequest head", api::kBulkReadHead, proto::BulkReadHeadWire::layout},
    {"BlobHead", api::kBlobHead, proto::BlobHeadWire::layout},
    {"RecordText head", api::kRecordTextHead, proto::RecordTextHeadWire::layout},
    {"XmlFieldRequest block 1", api::kXmlField, proto::XmlFieldWire::layout},
    {"MarkRequest head", api::kMarkHead, proto::MarkHeadWire::layout},
    {"ExportRequest names", api::kExportNames, proto::ExportNamesWire::layout},
    {"ExportRequest head", api::kExportHead, proto::ExportHeadWire::layout},

    // files and cluster
    {"PathPair", api::kPathPair, proto::PathPairWire::layout},
    {"FileBlock head", api::kFileBlockHead, proto::FileBlockWire::layout},
    {"FileBlock as read", api::kFileBlockRead, proto::FileBlockWire::asRead},
    {"IniEntry head", api::kIniEntryHead, proto::IniEntryWire::layout},
    {"ClusterLogQuery", api::kLogQuery, proto::ClusterLogQueryWire::layout},
    {"ClusterLogRecord", api::kLogRecord, proto::ClusterLogRecordWire::asBlock},
    {"StorageSpaceInfo head", api::kStorageSpace, proto::StorageSpaceWire::layout},

};

// A value of its own for member i: texts shorter than their field, numbers and bytes that
// differ from member to member, a bit field within its width.
std::string textOf(size_t i, const WireMember& m) {
    // At least one place of the field stays free, and no text is longer than 5: member 2 with
    // width 4 gets "CCC", with width 20 "CCCCC". Letters repeat after 26 members.
    return std::string(std::min<size_t>(m.width - 1, 5), static_cast<char>('A' + i % 26));
}
// The bytes differ from each other, so a swapped order shows. Member 5 gets 0x01020305; a 16-bit
// member keeps 0x0305 of it and an 8-bit one 0x05.
uint32_t numberOf(size_t i) {
    return 0x01020300u + static_cast<uint32_t>(i);
}
// With 3 bits, member 4 gets 5 and member 7 gets 8 & 7 = 0. The shift needs a width below 32 bits.
uint32_t bitsOf(size_t i, const WireMember& m) {
    return (static_cast<uint32_t>(i) + 1) & ((1u << m.bits) - 1u);
}

// The caller form with each member's value.
void fillCaller(const api::Layout& layout, uint8_t* caller) {
    // Member i of the library's layout and row i of its wire layout describe the same member: the
    // first gives the place in the caller's struct, the second the kind and width. The buffer must
    // be zeroed beforehand, since texts are written without a terminator and bit fields are only
    // ORed in.
    for (size_t i = 0; i < layout.count; ++i) {
        const api::Member& c = layout.members[i];
        const WireMember& w = layout.wire->rows[i];
        uint8_t* p = caller + c.callerOffset;
        switch (w.kind) {
            case WireKind::kText:
            case WireKind::kUtf8Text: {
                const std::string t = textOf(i, w);
                for (size_t u = 0; u < t.size(); ++u) {
                    const char16_t unit = static_cast<unsigned char>(t[u]);
                    // Copying with memcpy avoids any demand on the alignment of p, which points
                    // into a plain byte buffer.
                    std::memcpy(p + 2 * u, &unit, 2);
                }
                break;
            }
            case WireKind::kU8:
                *p = static_cast<uint8_t>(numberOf(i));
                break;
            case WireKind::kU16: {
                const auto v = static_cast<uint16_t>(numberOf(i));
                std::memcpy(p, &v, 2);
                break;
            }
            case WireKind::kU32: {
                const uint32_t v = numberOf(i);
                std::memcpy(p, &v, 4);
                break;
            }
            case WireKind::kBytes:
                // The fill byte follows the member's index, 0x43 for member 3, and writeWire uses
                // the same rule. Changing one without the other breaks the byte comparison.
                std::memset(p, static_cast<int>(0x40 + i), c.units);
                break;
            case WireKind::kBits: {
                uint32_t word = 0;
                // Several bit fields can share one storage word, so the word is read, extended and
                // put back; storing only this member's bits would wipe its neighbours. Copying
                // c.units bytes into the start of a 32-bit word gives the right value on a
                // little-endian machine and for at most 4 bytes.
                std::memcpy(&word, p, c.units);
                word |= bitsOf(i, w) << w.shift;
                std::memcpy(p, &word, c.units);
                break;
            }
            case WireKind::kRecord:
                // A nested record starts its member index again at 0, as it does in writeWire, so
                // both sides give its members the same values.
                fillCaller(*c.sub, p);
                break;
            case WireKind::kU64:
                // FAIL returns from the function it stands in, which works only because fillCaller
                // returns void. A shared record that gains a 64-bit member needs a value here, in
                // writeWire and in the reading loop.
                FAIL() << "no shared record has a 64-bit member";
        }
    }
}

// The same values written by quirnd's record writer.
void writeWire(const proto::WireLayout& layout, wire::Writer& out) {
    // Every value comes from the same helpers that fillCaller uses, so the two buffers can differ
    // only through the packing code under test.
    proto::RecordWriter rec(out, layout);
    for (size_t i = 0; i < layout.count; ++i) {
        const WireMember& w = layout.rows[i];
        switch (w.kind) {
            case WireKind::kText:
            case WireKind::kUtf8Text:
                rec.text(w, textOf(i, w));
                break;
            case WireKind::kU8:
                rec.u8(w, static_cast<uint8_t>(numberOf(i)));
                break;
            case WireKind::kU16:
                rec.u16(w, static_cast<uint16_t>(numberOf(i)));
                break;
            case WireKind::kU32:
                rec.u32(w, numberOf(i));
                break;
            case WireKind::kBytes: {
                // The vector has the member's full width, so no byte of it is left to the writer's
                // zero fill.
                const std::vector<uint8_t> b(w.width, static_cast<uint8_t>(0x40 + i));
                rec.bytes(w, b.data(), b.size());
                break;
            }
            case WireKind::kBits:
                rec.bits(w, bitsOf(i, w));
                break;
            case WireKind::kRecord: {
                // The nested record is built in a writer of its own, because its member offsets
                // count from its own start, and then goes into the outer one as plain bytes.
                wire::Writer sub;
                writeWire(*w.sub, sub);
                rec.bytes(w, sub.bytes().data(), sub.size());
                break;
            }
            // Nothing is written here, as fillCaller has already failed the test for such a
            // member.
            case WireKind::kU64:
                break;
        }
    }
}

}  // namespace

TEST(SharedLayouts, TheServerReadsWhatTheLibraryPacksAndWritesWhatItUnpacks) {
    for (const Shared& s : kShared) {
        SCOPED_TRACE(s.name);
        // Both sides must point at the very same wire layout, not at an equal copy. The loops
        // below rely on this when they use one index for the library's members and for the wire
        // rows.
        ASSERT_EQ(s.client.wire, &s.wire);
        std::vector<uint8_t> caller(s.client.callerSize, 0);
        fillCaller(s.client, caller.data());
        // The 0xEE fill exposes bytes that packRecord leaves alone: the writer's output has zeros
        // where no member lies, so a skipped gap fails the comparison further down.
        std::vector<uint8_t> packed(s.wire.size, 0xEE);
        api::packRecord(s.client, caller.data(), packed.data());

        // quirnd's readers, member by member, on what the library sent.
        const wire::Reader r(packed);
        for (size_t i = 0; i < s.wire.count; ++i) {
            const WireMember& w = s.wire.rows[i];
            std::string text;
            uint32_t v = 0;
            // Only texts, 32-bit numbers and bit fields are read back one by one. The other kinds
            // are checked by the byte comparison with the writer's output.
            if (w.kind == WireKind::kText) {
                ASSERT_TRUE(proto::readText(r, 0, w, text));
                EXPECT_EQ(text, textOf(i, w)) << "member " << i;
            } else if (w.kind == WireKind::kU32) {
                ASSERT_TRUE(proto::readU32(r, 0, w, v));
                EXPECT_EQ(v, numberOf(i)) << "member " << i;
                // A reader checks the member's kind and refuses a wrong one instead of converting
                // it.
                EXPECT_FALSE(proto::readText(r, 0, w, text)) << "a number is not a text";
            } else if (w.kind == WireKind::kBits) {
                ASSERT_TRUE(proto::readBits(r, 0, w, v));
                EXPECT_EQ(v, bitsOf(i, w)) << "member " << i;
            }
            // Cut the record just inside the member: it is not read.
            const wire::Reader cut(packed.data(), w.end() - 1);
            // All three readers must refuse: the one that fits the member's kind because its last
            // byte is missing, the others because of the kind.
            EXPECT_FALSE(proto::readText(cut, 0, w, text) || proto::readU32(cut, 0, w, v) ||
                         proto::readBits(cut, 0, w, v));
        }

        // quirnd's writer: the same bytes, and the library unpacks the caller form from them.
        wire::Writer out;
        out.zeros(4);  // a record need not start its writer
        writeWire(s.wire, out);
        // The record takes its full size from the layout, whichever members were written, and the
        // four zeros in front must not shift its offsets.
        ASSERT_EQ(out.size(), 4 + s.wire.size);
        const std::vector<uint8_t> written(out.bytes().begin() + 4, out.bytes().end());
        EXPECT_EQ(written, packed);
        std::vector<uint8_t> back(s.client.callerSize, 0);
        api::unpackRecord(s.client, written.data(), written.size(), back.data());
        // The gaps of the caller form are not members; compare member bytes only.
        for (size_t i = 0; i < s.client.count; ++i) {
            // Nested records are compared here as one block of callerBytes, so any gaps inside
            // them have to match too; both buffers start as zeros.
            const api::Member& c = s.client.members[i];
            EXPECT_EQ(0, std::memcmp(back.data() + c.callerOffset, caller.data() + c.callerOffset,
                                     c.callerBytes()))
                << "member " << i;
        }
    }
}

TEST(SharedLayouts, AWriterKeepsEveryMemberInsideItsRecord) {
    // A member of another, longer record is not written past the end of this one.
    wire::Writer out;
    // None of the three calls may leave a trace. Each is dropped without an error, the chain goes
    // on, and the record keeps its size with every byte zero.
    proto::RecordWriter(out, proto::AccountRefWire::layout)
        .text(proto::RightItemWire::object, "outside")
        .u32(proto::UserInfoWire::value4, 7)
        .u32(proto::AccountRefWire::name, 7);  // a text member is no number
    EXPECT_EQ(out.bytes(), std::vector<uint8_t>(proto::AccountRefWire::layout.size, 0));
}

TEST(SharedLayouts, TheLibraryKeepsTheNumbersOfALogRecordAsTheServerWroteThem) {
    // quirnd writes the cluster log's numbers one by one; the library copies them as one block.
    using Rec = proto::ClusterLogRecordWire;
    wire::Writer out;
    proto::RecordWriter(out, Rec::layout)
        .u32(Rec::id, 7)
        .u32(Rec::at, 0x01020304u)
        .u32(Rec::kind, 3)
        .text(Rec::text, "note");
    // The struct starts zeroed, and the test reads szText up to its first zero unit.
    ClusterLogRecord back{};
    api::unpackRecord(api::kLogRecord, out.bytes().data(), out.size(), &back);
    // The three numbers 7, 0x01020304 and 3 as the wire holds them, lowest byte first, 4 bytes
    // each: the second becomes 4, 3, 2, 1.
    const uint8_t head[12] = {7, 0, 0, 0, 4, 3, 2, 1, 3, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(back.byHead, head, sizeof head));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(back.szText)), u"note");
}
