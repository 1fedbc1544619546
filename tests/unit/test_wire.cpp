// The message and page codec, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "proto/bytes.h"
#include "proto/wire.h"
#include "transport/reply_receiver.h"

using namespace quirn::wire;

namespace {

// The same four words that the key text in the PageKeyText test parses to.
constexpr PageKey kKey{{0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u}};

// The cipher exactly as described, one pair at a time, to hold the fast version against.
void referenceEncipher(uint8_t* p, size_t len, const PageKey& k) {
    // Only whole 32-bit words take part; up to three bytes at the end stay as they are.
    const size_t n = len / 4;
    // Words are paired from both ends inward, so 20 bytes give the pairs 0 with 4 and 1 with 3,
    // and word 2 is left alone. The test on n matters for an empty payload, where n - 1 wraps to a
    // huge index.
    for (size_t i = 0, j = n - 1; n >= 2 && i < j; ++i, --j) {
        // The sum starts afresh for each pair at 16 times 0x9E3779B9 modulo 2^32, so it comes down
        // to zero after the 16 rounds.
        uint32_t a = getU32le(p + 4 * i), b = getU32le(p + 4 * j), s = 0xE3779B90u;
        auto F = [](uint32_t x, uint32_t s, uint32_t pp, uint32_t q) {
            return ((x << 4) + (pp ^ x)) + (s ^ (x >> 5)) + q;
        };
        for (int r = 0; r < 16; ++r) {
            // The second word changes first and the first word is then mixed with its new value.
            // Swapping these two steps would give a different cipher.
            b ^= F(a, s, k.k[2], k.k[3]);
            a ^= F(b, s, k.k[0], k.k[1]);
            s -= 0x9E3779B9u;
        }
        putU32le(p + 4 * i, a);
        putU32le(p + 4 * j, b);
    }
}

// The generator's sequence is fixed by the C++ standard for a given seed, so a failure repeats
// with the same bytes.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(g());
    return v;
}

}  // namespace

TEST(Codec, Crc16ArcCheckValue) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0xBB3D);
    EXPECT_EQ(crc16(nullptr, 0), 0);
    // Every length through the slice-by-8 path and its tail agrees with the bytewise CRC.
    const auto data = randomBytes(1004, 7);
    // Lengths on both sides of 8 and 16 exercise an empty, a partial and a nearly full tail after
    // the 8-byte steps.
    for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 1003u, 1004u}) {
        uint16_t c = 0;
        // The reference starts from zero, takes the low bit first and has no final inversion, so
        // it needs no table that could share a mistake with the tested code.
        for (size_t i = 0; i < len; ++i) {
            c ^= data[i];
            for (int b = 0; b < 8; ++b)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(c >> 1);
        }
        EXPECT_EQ(crc16(data.data(), len), c) << len;
    }
}

// Every CRC and cipher implementation this processor runs, held against the reference (the
// table CRC, itself checked bitwise above, and the scalar cipher) on every payload length.
TEST(Codec, EveryPathMatchesTheReference) {
    const auto crcs = crcPaths();
    const auto ciphers = cipherPaths();
    // The first entry of each list is the baseline for the others below, so its identity is
    // settled before anything is compared.
    ASSERT_STREQ(crcs.front()->name, "table");
    ASSERT_STREQ(ciphers.front()->name, "scalar");
    // The chosen paths are the last, fastest ones.
    EXPECT_EQ(&activeCrcPath(), crcs.back());
    EXPECT_EQ(&activeCipherPath(), ciphers.back());
    const char* digits = "123456789";
    for (const CrcPath* c : crcs) {
        EXPECT_EQ(c->run(reinterpret_cast<const uint8_t*>(digits), 9), 0xBB3D) << c->name;
        EXPECT_EQ(c->run(nullptr, 0), 0) << c->name;
        // All 0xFF and all zero bytes stress the folding constants differently.
        const std::vector<uint8_t> ones(1004, 0xFF), zeros(1004, 0);
        for (size_t len : {16u, 64u, 128u, 1004u}) {
            EXPECT_EQ(c->run(ones.data(), len), crcs.front()->run(ones.data(), len)) << c->name;
            // With a starting value of zero, zero bytes never change the CRC, whatever the length.
            EXPECT_EQ(c->run(zeros.data(), len), 0) << c->name;
        }
    }
    std::mt19937 g(2024);
    // Each length at a few misalignments, since the vector paths load unaligned blocks.
    std::vector<uint8_t> space(1004 + 64);
    for (size_t len = 0; len <= 1004; ++len) {
        for (auto& b : space) b = static_cast<uint8_t>(g());
        // The shift is at most 6, so at least 58 of the 64 spare bytes remain behind the payload
        // to reveal a write past its end.
        const size_t shift = len % 7;
        const uint8_t* p = space.data() + shift;
        const uint16_t want = crcs.front()->run(p, len);
        for (const CrcPath* c : crcs) ASSERT_EQ(c->run(p, len), want) << c->name << " " << len;

        const PageKey key{{uint32_t(g()), uint32_t(g()), uint32_t(g()), uint32_t(g())}};
        // The plain bytes are saved because the cipher works in place and the deciphered result
        // has to match them.
        const std::vector<uint8_t> plain(p, p + len);
        std::vector<uint8_t> ref = plain;
        referenceEncipher(ref.data(), len, key);
        for (const CipherPath* c : ciphers) {
            // The whole space is copied, not just the payload, so that the bytes before and after
            // it can be compared too.
            std::vector<uint8_t> buf(space.begin(), space.end());
            uint8_t* q = buf.data() + shift;
            c->run(q, len, key, true);
            ASSERT_TRUE(std::equal(ref.begin(), ref.end(), q)) << c->name << " " << len;
            // Nothing around the payload is touched.
            ASSERT_EQ(std::memcmp(buf.data(), space.data(), shift), 0) << c->name;
            ASSERT_EQ(std::memcmp(q + len, p + len, space.size() - shift - len), 0) << c->name;
            // The last argument picks the direction: true enciphers, false undoes it.
            c->run(q, len, key, false);
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), q)) << c->name << " " << len;
        }
    }
}

TEST(Codec, ChecksumCountsWholeWordsOnly) {
    // The first word is 1 in little-endian order. The three 0xFF bytes after it do not make a
    // word, so lengths 4 and 7 give the same sum.
    const uint8_t p[7] = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(checksum32(p, 4), 1u);
    EXPECT_EQ(checksum32(p, 7), 1u);
    const uint8_t q[8] = {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
    EXPECT_EQ(checksum32(q, 8), 1u);  // modulo 2^32
}

TEST(Codec, CipherRoundTripsAndMatchesTheReference) {
    std::mt19937 g(1);
    // Every length below 40, where the pairing and the tail vary most, then steps of 37 from 40 up
    // to 1002. Unlike the test of the single paths, this goes through the general encipher and
    // decipher calls.
    for (size_t len = 0; len <= 1004; len += (len < 40 ? 1 : 37)) {
        for (int keyNo = 0; keyNo < 3; ++keyNo) {
            const PageKey key{{uint32_t(g()), uint32_t(g()), uint32_t(g()), uint32_t(g())}};
            const auto plain = randomBytes(len, static_cast<uint32_t>(len * 3 + keyNo));
            auto fast = plain, ref = plain;
            encipher(fast.data(), len, key);
            referenceEncipher(ref.data(), len, key);
            ASSERT_EQ(fast, ref) << len;
            decipher(fast.data(), len, key);
            ASSERT_EQ(fast, plain) << len;
        }
    }
}

TEST(Codec, ShortPayloadsAndTheOddTail) {
    // Fewer than 8 bytes hold at most one whole word, which has no partner, so the payload goes
    // out unchanged.
    for (size_t len = 1; len <= 7; ++len) {
        auto p = randomBytes(len, 3);
        const auto before = p;
        encipher(p.data(), len, kKey);
        EXPECT_EQ(p, before) << len;
    }
    // Nine bytes make two words and one byte over: the words form a pair and change, the ninth
    // byte does not.
    auto nine = randomBytes(9, 4);
    const auto before = nine;
    encipher(nine.data(), 9, kKey);
    EXPECT_NE(std::memcmp(nine.data(), before.data(), 8), 0);
    EXPECT_EQ(nine[8], before[8]);
    // An odd word count leaves the middle word alone.
    auto twelve = randomBytes(12, 5);
    const auto b12 = twelve;
    encipher(twelve.data(), 12, kKey);
    EXPECT_EQ(std::memcmp(twelve.data() + 4, b12.data() + 4, 4), 0);
}

TEST(Codec, HeaderLayout) {
    MessageHeader h;
    // The second argument lands in the high half and the first in the low half: 5 and 32 become
    // 0x00050020.
    h.commandWord = commandWord(32, 5);
    // The smallest message: 24 bytes of header, no data and the 4-byte trailer.
    h.totalLength = 28;
    h.serial = 7;
    h.session[0] = 0x11223344;
    h.session[1] = 0x55667788;
    uint8_t b[24];
    encodeHeader(h, b);
    EXPECT_EQ(getU32le(b), 409u);
    EXPECT_EQ(getU32le(b + 4), 0x00050020u);
    // The session words start at byte 16, low byte first, so 0x11223344 begins with 0x44.
    EXPECT_EQ(b[16], 0x44);
    EXPECT_EQ(getU32le(b + 20), 0x55667788u);
    PageHeader ph;
    // The length goes to byte 4, the next mode to 6, the mode to 7 and the page count to 12; the
    // reassembly tests below patch pages at such offsets by hand.
    ph.wPageLen = 28;
    ph.byNextMode = 1;
    ph.byMode = 0;
    ph.dwPageCount = 1;
    uint8_t p[20];
    encodePageHeader(ph, p);
    EXPECT_EQ(getU16le(p + 4), 28);
    EXPECT_EQ(p[6], 1);
    EXPECT_EQ(p[7], 0);
    EXPECT_EQ(getU32le(p + 12), 1u);
}

TEST(Codec, ProtectAndCheckInEachMode) {
    for (uint8_t mode : {kModeCipher, kModeChecksum}) {
        uint8_t page[kPageSize];
        const auto payload = randomBytes(100, 9);
        std::memcpy(page + kPageHeadLen, payload.data(), 100);
        PageHeader ph;
        ph.wPageLen = 100;
        ph.byMode = mode;
        ph.byNextMode = 7;
        ph.dwPageCount = 1;
        // The payload must be in place before this call, since the check value is computed from it
        // and cipher mode rewrites it where it lies.
        protectPage(page, ph, kKey);
        const PageHeader got = decodePageHeader(page);
        uint8_t sendMode = 0;
        ASSERT_TRUE(checkPage(page, got, sendMode, kKey));
        EXPECT_EQ(sendMode, 1);  // next mode 7 counts as 1
        // In cipher mode this holds only because checkPage deciphers the page in place.
        EXPECT_EQ(std::memcmp(page + kPageHeadLen, payload.data(), 100), 0);
        if (mode == kModeCipher) {
            // bytes 2-3 hold the CRC of the plain payload
            EXPECT_EQ(got.dwCheck >> 16, crc16(payload.data(), 100));
        }
        page[kPageHeadLen + 50] ^= 1;
        EXPECT_FALSE(checkPage(page, got, sendMode, kKey));
    }
    uint8_t page[kPageSize] = {};
    PageHeader ph;
    ph.wPageLen = 28;
    ph.byMode = kModePlain;
    // Starts at 1 so that the 0 below shows the mode being stored even though the page is refused.
    uint8_t sendMode = 1;
    EXPECT_FALSE(checkPage(page, ph, sendMode, kKey));
    EXPECT_EQ(sendMode, 0);
}

TEST(Codec, PageKeyText) {
    PageKey k{};
    ASSERT_TRUE(parsePageKey("0123456789abcdefFEDCBA9876543210", k));
    EXPECT_EQ(k.k[0], 0x01234567u);
    EXPECT_EQ(k.k[3], 0x76543210u);
    // The bad texts have 0, 4, 31 and 33 digits, and the last has the right length but ends in a
    // g.
    for (const char* bad :
         {"", "0123", "0123456789abcdefFEDCBA987654321", "0123456789abcdefFEDCBA98765432100",
          "0123456789abcdefFEDCBA987654321g"})
        EXPECT_FALSE(parsePageKey(bad, k)) << bad;
}

// ---- reassembly of replies, fed page bytes as a server would send them ----

namespace {

// Pages of one reply message holding `data`, in mode 1.
std::vector<uint8_t> replyPages(const std::vector<uint8_t>& data, uint32_t serial = 1) {
    // A 24-byte header, the data and a 4-byte trailer that stays zero.
    std::vector<uint8_t> msg(24 + data.size() + 4, 0);
    MessageHeader h;
    h.commandWord = 0;
    h.totalLength = static_cast<uint32_t>(msg.size());
    h.serial = serial;
    encodeHeader(h, msg.data());
    std::copy(data.begin(), data.end(), msg.begin() + 24);
    std::vector<uint8_t> out;
    // Rounds up: a message of 1005 bytes gives 2008 / 1004 = 2 pages.
    const uint32_t count = static_cast<uint32_t>((msg.size() + 1003) / 1004);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t page[kPageSize];
        const size_t len = std::min<size_t>(1004, msg.size() - i * 1004);
        std::memcpy(page + 20, msg.data() + i * 1004, len);
        PageHeader ph;
        ph.wPageLen = static_cast<uint16_t>(len);
        ph.byMode = kModeChecksum;
        ph.dwPageNo = i;
        ph.dwPageCount = count;
        protectPage(page, ph, kKey);
        // Only the used part of a page is sent, so a short last page is not padded to full size.
        out.insert(out.end(), page, page + 20 + len);
    }
    return out;
}

// How feeding ended, and the payload bytes counted over the pages, message header and trailer
// included.
struct Fed {
    ReplyReceiver::Step last;
    int64_t total;
};

// Stands in for the transport: the receiver says how much it wants and where to put it, then is
// told how much came. Empty input ends in kWait.
Fed feed(const std::vector<uint8_t>& bytes, uint8_t* header, uint8_t* buf, int32_t cap,
         size_t chunk = 1 << 20) {
    ReplyReceiver rx(header, buf, cap, kKey);
    uint8_t mode = 0;
    size_t off = 0;
    ReplyReceiver::Step step = ReplyReceiver::Step::kWait;
    while (off < bytes.size()) {
        // Never more than the receiver wants, since its write pointer is good for only that much.
        // A small chunk cuts headers and payloads across several reads.
        const size_t n = std::min({static_cast<size_t>(rx.wanted()), chunk, bytes.size() - off});
        std::memcpy(rx.writePtr(), bytes.data() + off, n);
        off += n;
        step = rx.received(static_cast<int>(n), mode);
        // After either step the message is settled, and bytes that may be left over are not fed.
        if (step == ReplyReceiver::Step::kDone || step == ReplyReceiver::Step::kReject) break;
    }
    return {step, rx.totalPayload()};
}

}  // namespace

TEST(Reassembly, EveryCapacityWritesNothingBeyondIt) {
    // Four pages, with the trailer split over the last two (2 of its bytes on the last page).
    const size_t dataLen = 1004 * 3 - 24 - 2;
    auto data = randomBytes(dataLen, 11);
    for (auto& b : data)
        b = b == 0xEE ? 0x11 : b;  // so an untouched byte is never mistaken for data
    // 2986 data bytes make a message of 24 + 2986 + 4 = 3014 bytes: three full pages of 1004 and 2
    // bytes on a fourth.
    const auto pages = replyPages(data);
    // Runs past the data by up to 4 bytes, so that the end of the buffer also falls inside the
    // trailer.
    for (size_t cap = 0; cap <= dataLen + 4; ++cap) {
        std::vector<uint8_t> buf(dataLen + 64, 0xEE);
        uint8_t header[28];
        // Every fifth capacity is fed 7 bytes at a time, the others in pieces as large as the
        // receiver asks for.
        const Fed f =
            feed(pages, header, buf.data(), static_cast<int32_t>(cap), cap % 5 == 0 ? 7 : 1 << 20);
        ASSERT_EQ(f.last, ReplyReceiver::Step::kDone) << cap;
        // The total does not depend on the capacity: payload that finds no room is still counted.
        EXPECT_EQ(f.total, static_cast<int64_t>(dataLen + 28));
        for (size_t i = cap; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "cap " << cap << " byte " << i;
        // Whatever was placed sits at its own offset: never a later page's bytes at an earlier one.
        for (size_t i = 0; i < std::min(cap, dataLen); ++i)
            ASSERT_TRUE(buf[i] == 0xEE || buf[i] == data[i]) << "cap " << cap << " byte " << i;
        // Once the data fits it must be complete, and room beyond it receives the zero bytes of
        // the trailer.
        if (cap >= dataLen) {
            ASSERT_EQ(std::memcmp(buf.data(), data.data(), dataLen), 0) << cap;
            for (size_t i = dataLen; i < cap; ++i) EXPECT_EQ(buf[i], 0) << "trailer byte " << i;
        }
    }
}

TEST(Reassembly, MessageSizesAndPageCounts) {
    // A message without data, exactly one full page, one byte more than a page, and five pages: 4
    // * 1004 = 4016 leaves 984 for the last.
    for (size_t msgLen : {28u, 1004u, 1005u, 5000u}) {
        const auto pages = replyPages(std::vector<uint8_t>(msgLen - 28, 0x42));
        uint8_t header[28];
        std::vector<uint8_t> buf(msgLen);
        const Fed f = feed(pages, header, buf.data(), static_cast<int32_t>(buf.size()));
        EXPECT_EQ(f.last, ReplyReceiver::Step::kDone);
        EXPECT_EQ(f.total, static_cast<int64_t>(msgLen));
        // Each page adds its own 20-byte header, so 5000 bytes of message travel as 5100.
        EXPECT_EQ(pages.size(), msgLen + 20 * ((msgLen + 1003) / 1004));
    }
}

TEST(Reassembly, RejectsPagesThatCannotBeRight) {
    // A message of 2028 bytes on three pages, of 1004, 1004 and 20 bytes.
    const auto good = replyPages(std::vector<uint8_t>(2000, 1));
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // A full page takes 1024 bytes, so offsets from 1024 on reach into the second page: its number
    // at 8 and its count at 12, where 4 contradicts the 3 of the first page.
    const Case cases[] = {
        {"page numbers 0, 2", [](auto& b) { putU32le(b.data() + 1024 + 8, 2); }},
        {"oversized page", [](auto& b) { putU16le(b.data() + 4, 1005); }},
        {"mode 2", [](auto& b) { b[7] = 2; }},
        {"bad checksum", [](auto& b) { b[0] ^= 1; }},
        {"page count 0",
         [](auto& b) {
             putU32le(b.data() + 12, 0);
             putU32le(b.data(), checksum32(b.data() + 20, 1004));
         }},
        {"page count changes", [](auto& b) { putU32le(b.data() + 1024 + 12, 4); }},
        {"first page shorter than 28 bytes", [](auto&) {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        // This case cannot be made by spoiling the good reply, so it builds its own page: 20 bytes
        // of header and 20 of payload. The checksum is right, which leaves the length as the
        // reason to refuse it.
        if (std::string(c.what) == "first page shorter than 28 bytes") {
            bytes.assign(40, 0);
            PageHeader ph;
            ph.wPageLen = 20;
            ph.byMode = kModeChecksum;
            ph.dwPageCount = 1;
            protectPage(bytes.data(), ph, kKey);
        } else {
            c.spoil(bytes);
        }
        uint8_t header[28];
        std::vector<uint8_t> buf(4000);
        EXPECT_EQ(feed(bytes, header, buf.data(), 4000).last, ReplyReceiver::Step::kReject)
            << c.what;
    }
}

TEST(Reassembly, TotalLength28HasNoDataEvenWithMorePayload) {
    // The executor takes the data length from totalLength; the receiver still counts payload.
    auto pages = replyPages(std::vector<uint8_t>(10, 9));
    // Behind the 20-byte page header, byte 8 of the message header holds the total length, which
    // was 24 + 10 + 4 = 38.
    putU32le(pages.data() + 20 + 8, 28);
    // The total length is part of the checked payload, so without a new checksum the page would be
    // refused before its length mattered.
    putU32le(pages.data(), checksum32(pages.data() + 20, getU16le(pages.data() + 4)));
    uint8_t header[28];
    std::vector<uint8_t> buf(100);
    const Fed f = feed(pages, header, buf.data(), 100);
    EXPECT_EQ(f.last, ReplyReceiver::Step::kDone);
    // The header comes back as sent, still saying 28 although 38 bytes of payload arrived.
    EXPECT_EQ(getU32le(header + 8), 28u);
}
