// Table definition records: caller form against wire form, byte by byte, and the length rule.
#include <gtest/gtest.h>

#include <cstring>

#include "api/catalog/table_records.h"
#include "common/catalog_wire.h"
#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::api;
using namespace quirn::test;

namespace {

// A definition whose every member holds a value of its own.
CallerBuffer fullDefinition(int32_t n) {
    CallerBuffer b = callerTable(u"表名tbl", n);
    TableStructure& d = *b.def();
    // Unlike any real record size, so a test can tell whether the caller's value or a computed one
    // was written.
    d.size = 0xDEADBEEFu;
    TableInfo& i = d.info;
    i.value1 = 0x01010101;
    i.value2 = 0x02020202;
    setText(i.text1, u"说明text1");
    setText(i.text2, u"text2");
    setText(i.text3, u"t3");
    i.short1 = 0x1111;
    i.short2 = 0x2222;
    // Rising values let a check of the first and last byte reveal a shifted or shortened array:
    // 0x90 to 0x98 here, then 0x40 to 0x5A and 0xC0 to 0xE7 below.
    for (int k = 0; k < 9; ++k) i.bytes1[k] = static_cast<uint8_t>(0x90 + k);
    for (int k = 0; k < 27; ++k) i.bytes2[k] = static_cast<uint8_t>(0x40 + k);
    i.value3 = 3;
    i.value4 = 4;
    setText(i.text4, u"t4");
    i.value5 = 5;
    for (int k = 0; k < 40; ++k) i.bytes3[k] = static_cast<uint8_t>(0xC0 + k);
    i.value6 = 6;
    setText(i.text5, u"t5");
    setText(i.text6, u"t6");
    i.value7 = 7;
    i.value8 = 0x08080808;
    for (int32_t k = 0; k < n; ++k) {
        FieldInfo& f = *b.field(static_cast<size_t>(k));
        // The letter after the common prefix differs per field, as do value1 and value8, so
        // swapped or repeated records would show.
        setText(f.text1, u"字段" + std::u16string(1, static_cast<char16_t>(u'a' + k)));
        setText(f.text2, u"f2");
        setText(f.text3, u"f3");
        f.typeWord = TOV_TYPEWORD(1030, 1);
        f.short1 = 0x3333;
        f.value1 = 0x10 + k;
        f.value2 = 0x20;
        f.value3 = 0x30;
        f.value4 = 0x40;
        // Above the 255 that the length rule allows for type 1030, so a test can see whether
        // packing changed it.
        f.length = 300;
        f.value6 = 0x60;
        f.value7 = 0x70;
        f.short2 = 0x4444;
        f.short3 = 0x5555;
        f.value8 = 0x80 + k;
    }
    return b;
}

}  // namespace

TEST(CatalogRecords, PackedFormHasEveryMemberAtItsWireOffset) {
    CallerBuffer b = fullDefinition(2);
    std::vector<uint8_t> w;
    ASSERT_EQ(packTable(*b.def(), SizeWord::kCallerValue, w), 0);
    // A 696-byte header and two field records of 216 bytes each: 696 + 432 = 1128.
    ASSERT_EQ(w.size(), 1128u);
    const std::string name = ansi(u"表名tbl");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data())), name);
    for (size_t k = name.size(); k < 256; ++k) ASSERT_EQ(w[k], 0) << k;  // zero-filled text field
    EXPECT_EQ(getLe32(w, 256), 0xDEADBEEFu);  // the caller's size, as asked
    EXPECT_EQ(getLe32(w, 260), 0x01010101u);
    EXPECT_EQ(getLe32(w, 264), 0x02020202u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + 268)), ansi(u"说明text1"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + 396)), "text2");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + 524)), "t3");
    EXPECT_EQ(getLe16(w, 540), 0x1111);
    EXPECT_EQ(getLe16(w, 542), 0x2222);
    EXPECT_EQ(w[544], 0x90);
    EXPECT_EQ(w[552], 0x98);
    // Nine bytes from 544 end at 552, and the next array starts right behind them at an odd
    // offset. Its 27 bytes end at 579, so the following number falls on 580 with no padding.
    EXPECT_EQ(w[553], 0x40);
    EXPECT_EQ(w[579], 0x40 + 26);
    EXPECT_EQ(getLe32(w, 580), 3u);
    EXPECT_EQ(getLe32(w, 584), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + 588)), "t4");
    EXPECT_EQ(getLe32(w, 604), 5u);
    EXPECT_EQ(w[608], 0xC0);
    EXPECT_EQ(w[647], 0xC0 + 39);
    EXPECT_EQ(getLe32(w, 648), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + 652)), "t5");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + 668)), "t6");
    EXPECT_EQ(getLe32(w, 684), 7u);
    // The number of field records, which tells a reader how many follow the header.
    EXPECT_EQ(getLe32(w, 688), 2u);
    EXPECT_EQ(getLe32(w, 692), 0x08080808u);
    for (size_t k = 0; k < 2; ++k) {
        const size_t f = 696 + 216 * k;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + f)),
                  ansi(u"字段" + std::u16string(1, static_cast<char16_t>(u'a' + k))));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + f + 64)), "f2");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + f + 128)), "f3");
        // The type number sits above four low bits: 1030 is 0x406, so the word is 0x4061.
        EXPECT_EQ(getLe16(w, f + 176), (1030 << 4) | 1);
        EXPECT_EQ(getLe16(w, f + 178), 0x3333);
        EXPECT_EQ(getLe32(w, f + 180), 0x10 + k);
        EXPECT_EQ(getLe32(w, f + 192), 0x40u);
        EXPECT_EQ(getLe32(w, f + 196), 300u);  // packing never applies the length rule
        EXPECT_EQ(getLe32(w, f + 204), 0x70u);
        EXPECT_EQ(getLe16(w, f + 208), 0x4444);
        EXPECT_EQ(getLe16(w, f + 210), 0x5555);
        EXPECT_EQ(getLe32(w, f + 212), 0x80 + k);
    }

    std::vector<uint8_t> computed;
    ASSERT_EQ(packTable(*b.def(), SizeWord::kComputed, computed), 0);
    // Here the size word holds the total packed length in place of the caller's value.
    EXPECT_EQ(getLe32(computed, 256), 1128u);
}

TEST(CatalogRecords, UnpackingRestoresTheCallerForm) {
    // No field, one field and several, since the sizes below are written relative to one field:
    // with n = 0 they must shrink to the bare header, 696 bytes on the wire and 1272 for the
    // caller.
    for (int32_t n : {0, 1, 10}) {
        SCOPED_TRACE(n);
        CallerBuffer original = fullDefinition(n);
        std::vector<uint8_t> w;
        // The caller's size has to be kept, or the size word would come back different and the
        // byte comparison below would fail.
        ASSERT_EQ(packTable(*original.def(), SizeWord::kCallerValue, w), 0);
        EXPECT_EQ(w.size(), static_cast<size_t>((n - 1) * 216 + 912));
        // The 64 spare bytes let the test notice writing past the end of the result.
        CallerBuffer back(original.bytes.size() + 64);
        const size_t written = unpackTable(w.data(), w.size(), back.def(), back.bytes.size());
        // The caller form is larger because each text byte on the wire becomes a 16-bit character.
        // A field has 176 text bytes, so 216 + 176 = 392; the header has 576, so 696 + 576 = 1272.
        EXPECT_EQ(written, static_cast<size_t>((n - 1) * 392 + 1664));
        // Texts come back zero-filled after their terminator, like the original.
        EXPECT_EQ(std::memcmp(back.bytes.data(), original.bytes.data(), written), 0);
        EXPECT_TRUE(back.untouchedFrom(written));
    }
}

TEST(CatalogRecords, TextsThatDoNotFitTheirFieldAreCutAtACharacterBoundary) {
    CallerBuffer b = callerTable(u"t", 0);
    setText(b.def()->info.text3, u"一二三四五六七八九");  // 18 bytes for a 16-byte field
    b.def()->info.text4[0] = u'x';                        // the rest of text4 stays empty
    std::vector<uint8_t> w;
    ASSERT_EQ(packTable(*b.def(), SizeWord::kComputed, w), 0);
    // Seven characters take 14 bytes. An eighth would fit the 16 bytes exactly but leave no room
    // for the terminator, so it is dropped as well and the last two bytes are zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + 524)), ansi(u"一二三四五六七"));
    EXPECT_EQ(w[524 + 14], 0);
    EXPECT_EQ(w[524 + 15], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + 588)), "x");
    for (size_t k = 589; k < 604; ++k) EXPECT_EQ(w[k], 0);

    // A received text that fills its whole field keeps all the characters the caller field holds.
    std::vector<uint8_t> r = wireTable("t", {});
    // Fills the 16-byte field to its end with no terminator, so the reader must stop at the
    // field's width and not run into the next member.
    std::memcpy(r.data() + 524, "ABCDEFGHIJKLMNOP", 16);
    CallerBuffer back(1272);
    ASSERT_EQ(unpackTable(r.data(), r.size(), back.def(), back.bytes.size()), 1272u);
    // The caller's field needs one of its 16 places for the terminator, so 15 letters remain and
    // the P is lost.
    EXPECT_EQ(wide(back.def()->info.text3), u"ABCDEFGHIJKLMNO");
}

TEST(CatalogRecords, NegativeFieldCountIsRefused) {
    CallerBuffer b = callerTable(u"t", 0);
    b.def()->info.fieldCount = -1;
    // Filled beforehand to show that a refused call does not resize the output: the count is
    // rejected before any packing begins.
    std::vector<uint8_t> w{1, 2, 3};
    EXPECT_EQ(packTable(*b.def(), SizeWord::kComputed, w), -1100);
    EXPECT_EQ(w.size(), 3u);
}

TEST(CatalogRecords, UnpackingReadsOnlyWholeRecordsAndWritesOnlyTheRoomGiven) {
    std::vector<uint8_t> w = wireTable("t", {{1030, 1}, {1030, 2}, {1030, 3}}, 3);
    // 1344 bytes become 1343, leaving 647 after the header, which is two whole records of 216 and
    // a remainder.
    w.resize(w.size() - 1);  // the third record is cut short
    CallerBuffer out(3000);
    EXPECT_EQ(unpackTable(w.data(), w.size(), out.def(), out.bytes.size()), 1272u + 2 * 392);
    EXPECT_EQ(out.def()->info.fieldCount, 2);  // names only the records written
    // The declared lengths are 1, 2 and 3, so a 2 here shows that the second record landed in the
    // second place.
    EXPECT_EQ(out.field(1)->length, 2u);
    EXPECT_TRUE(out.untouchedFrom(1272 + 2 * 392));

    // A count beyond the records present.
    w = wireTable("t", {{1030, 1}}, 1000);
    CallerBuffer big(3000);
    // The data present limits the result, not the promised 1000: 1272 + 392 = 1664.
    EXPECT_EQ(unpackTable(w.data(), w.size(), big.def(), big.bytes.size()), 1664u);
    EXPECT_EQ(big.def()->info.fieldCount, 1);
    EXPECT_TRUE(big.untouchedFrom(1664));

    // Room for the header and one field only.
    w = wireTable("t", {{1030, 1}, {1030, 2}});
    CallerBuffer small(1664 + 100);
    // A second field would need 1272 + 2 * 392 = 2056 bytes and the stated room is 2055, so it is
    // left out whole and not written in part.
    EXPECT_EQ(unpackTable(w.data(), w.size(), small.def(), 1664 + 391), 1664u);
    EXPECT_TRUE(small.untouchedFrom(1664));

    // No whole header, or no room for one: nothing is written.
    CallerBuffer none(2000);
    // One byte less than the 696-byte wire header; the next call offers one byte less than the
    // 1272 the caller's header needs.
    EXPECT_EQ(unpackTable(w.data(), 695, none.def(), none.bytes.size()), 0u);
    EXPECT_EQ(unpackTable(w.data(), w.size(), none.def(), 1271), 0u);
    EXPECT_TRUE(none.untouchedFrom(0));

    // A negative count yields the header alone.
    w = wireTable("t", {{1030, 1}}, -4);
    CallerBuffer neg(2000);
    EXPECT_EQ(unpackTable(w.data(), w.size(), neg.def(), neg.bytes.size()), 1272u);
    // The count handed back is 0 and not -4, so a caller can loop over it directly.
    EXPECT_EQ(neg.def()->info.fieldCount, 0);
}

TEST(CatalogRecords, LengthRuleFollowsTheFieldTypeTable) {
    // Some types cap the declared length: 1030 turns 300 into 255 but keeps 40, and 1029 turns 13
    // into 12. Others replace it, even upwards: 1031 turns 10 into 255 and 1033 turns 5 into
    // 2147483647. For 1024 a signed comparison would read 0xFFFFFFFF as -1 and keep it. Numbers
    // just outside the table, 1023 and 1050, keep what was declared.
    struct Case {
        uint16_t sn;
        uint32_t declared, expected;
    } cases[] = {
        {1030, 300, 255},       {1030, 40, 40},          {1030, 255, 255}, {1031, 10, 255},
        {1037, 99, 0},          {1024, 0xFFFFFFFFu, 32},  // compared unsigned
        {1033, 5, 2147483647u}, {1049, 0, 2147483647u},  {1029, 12, 12},   {1029, 13, 12},
        {1023, 77, 77},         {1050, 77, 77},          {2048, 77, 77},   {0, 9, 9},
        {0xFFF, 9, 9},
    };
    std::vector<WireField> fields;
    for (const Case& c : cases) fields.push_back({c.sn, c.declared});
    std::vector<uint8_t> w = wireTable("t", fields);
    const std::vector<uint8_t> before = w;
    applyLengthRule(w.data(), w.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const size_t at = 696 + 216 * i;
        EXPECT_EQ(getLe32(w, at + 196), cases[i].expected)
            << cases[i].sn << " " << cases[i].declared;
    }
    // Nothing but the lengths changes.
    for (size_t k = 0; k < w.size(); ++k) {
        // The length takes bytes 196 to 199 of each 216-byte record, and the records start at 696.
        const bool isLength = k >= 696 && (k - 696) % 216 >= 196 && (k - 696) % 216 < 200;
        if (!isLength) {
            ASSERT_EQ(w[k], before[k]) << k;
        }
    }

    // Records that are not wholly present, or not promised, are left alone.
    w = wireTable("t", {{1030, 300}, {1030, 300}, {1030, 300}}, 2);
    // 1344 - 217 = 1127 bytes leave 431 after the header, one short of two records, so only the
    // first may be changed although two are promised.
    applyLengthRule(w.data(), w.size() - 217);
    EXPECT_EQ(getLe32(w, 696 + 196), 255u);
    EXPECT_EQ(getLe32(w, 912 + 196), 300u);  // promised but cut short
    // With all bytes present the promised count of 2 becomes the limit, and the third record stays
    // as it was.
    applyLengthRule(w.data(), w.size());
    EXPECT_EQ(getLe32(w, 912 + 196), 255u);
    EXPECT_EQ(getLe32(w, 1128 + 196), 300u);  // present but not promised
}

TEST(CatalogRecords, TypeWordTravelsAsItsTwoBitFields) {
    FieldInfo f{};
    f.typeWord = TOV_TYPEWORD(1030, 1);
    EXPECT_EQ(TOV_TYPEWORD_SN(f.typeWord), 1030);
    EXPECT_EQ(TOV_TYPEWORD_LOW(f.typeWord), 1);
    uint8_t w[216];
    packFieldInfo(f, w);
    // The wire order is low byte first: 0x4061 is stored as 0x61, then 0x40.
    EXPECT_EQ(w[176] | (w[177] << 8), (1030 << 4) | 1);
    EXPECT_EQ(wireBits(kFieldTypeSN, w, sizeof w), 1030u);
    EXPECT_EQ(wireBits(kFieldTypeLow, w, sizeof w), 1u);
    FieldInfo back{};
    unpackFieldInfo(w, sizeof w, &back);
    EXPECT_EQ(back.typeWord, f.typeWord);

    // Every bit of the word belongs to one of the two fields.
    f.typeWord = 0xFFFF;
    packFieldInfo(f, w);
    EXPECT_EQ(w[176], 0xFF);
    EXPECT_EQ(w[177], 0xFF);
    // Writing one bit field must keep its neighbour: the low four bits stay 0xF while the upper
    // twelve change, giving 0x800F.
    setWireBits(kFieldTypeSN, w, 2048);
    EXPECT_EQ(w[176] | (w[177] << 8), (2048 << 4) | 0xF);
}

TEST(CatalogRecords, BitMembersOfAWordAreMergedBothWays) {
    // A 32-bit word of three fields, of which the layout carries two: the third stays zero.
    struct Caller {
        uint32_t word;
    };
    // Both members lie in the same word, at offset 0 for the caller and offset 2 on the wire. The
    // first covers 3 bits from bit 0 and the second 12 bits from bit 20, so bits 3 to 19 belong to
    // no member.
    static constexpr Member members[] = {bits32(0, 2, 0, 3), bits32(0, 2, 20, 12)};
    static constexpr Layout layout{members, sizeof(Caller), 6};
    // The word is 0xABCFFF05, with bits set in the uncovered middle. Only the 5 at the bottom and
    // the 0xABC at the top may survive packing.
    const Caller c{0xABC00005u | 0x000FFF00u};
    uint8_t w[6];
    // A nonzero fill proves that packing clears the two leading bytes, which no member covers.
    std::memset(w, 0x77, sizeof w);
    packRecord(layout, &c, w);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[2] | (w[3] << 8) | (w[4] << 16) | (static_cast<uint32_t>(w[5]) << 24), 0xABC00005u);
    Caller back{0x12345678u};
    // The word needs wire bytes 2 to 5 and only two of them are present. The result is zero,
    // neither half a value nor the old content of back.
    unpackRecord(layout, w, 4, &back);  // a word cut short is not taken
    EXPECT_EQ(back.word, 0u);
    // The same rule for a single member: the bits wanted lie in byte 2, yet all six bytes must be
    // there before the word is read.
    EXPECT_EQ(wireBits(members[0], w, 5), 0u);
    EXPECT_EQ(wireBits(members[0], w, 6), 5u);
    unpackRecord(layout, w, sizeof w, &back);
    EXPECT_EQ(back.word, 0xABC00005u);
    // Bit 10 plus a width of 7 ends at 17, beyond a 16-bit word. Both sizes given to the check are
    // large enough for the word, so the bit range alone makes it fail, and that at compile time.
    static constexpr Member tooWide[] = {bits16(0, 0, 10, 7)};
    static_assert(!Layout::holds(tooWide, 2, 2));
}
