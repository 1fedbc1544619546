// Word segmentation in the ANSI code page and in UTF-8.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Runs TOV_WordSegment and TOV_NWordSegment against a scripted peer and checks the result, the
// count, the buffer bytes and the request. A test scripts a Response for main code 16384 or 16385,
// passes a CallerText filled with kFill, and then asks that buffer what was written, zeroed or
// left alone. segReply() builds the usual reply, a size word L followed by narrow text. The script
// must be set before the call, and the count must be set again before each reuse because a call
// can overwrite it.
constexpr uint8_t kFill = 0xA5;

// A caller's wide buffer of `bytes` bytes filled with a pattern, with guard bytes behind it.
struct CallerText {
    // The 16 extra units leave at least 31 guard bytes: a size of 100 gives 66 units, so 32
    // guards, and an odd size of 5 gives 18 units, so 31.
    explicit CallerText(int32_t bytes) : size(bytes), units(static_cast<size_t>(bytes) / 2 + 16) {
        std::memset(units.data(), kFill, units.size() * 2);
    }
    char16_t* data() { return units.data(); }
    const uint8_t* raw() const { return reinterpret_cast<const uint8_t*>(units.data()); }
    // Starts at byte `size`, not at a unit boundary, so with an odd size the second half of the
    // split unit already counts as guard.
    bool guardsIntact() const {
        for (size_t i = static_cast<size_t>(size); i < units.size() * 2; ++i)
            if (raw()[i] != kFill) return false;
        return true;
    }
    bool untouched() const {
        for (size_t i = 0; i < units.size() * 2; ++i)
            if (raw()[i] != kFill) return false;
        return true;
    }
    // Covers only the caller's part, because the guards behind it must keep kFill.
    bool allZero() const {
        for (int32_t i = 0; i < size; ++i)
            if (raw()[i] != 0) return false;
        return true;
    }
    // Stops at the first zero or after size / 2 whole units, so text without a terminator is never
    // read on into the guards. An unwritten buffer of two bytes or more yields fill units, not an
    // empty string.
    std::u16string text() const {
        std::u16string s;
        for (int32_t i = 0; i < size / 2 && units[static_cast<size_t>(i)] != 0; ++i)
            s += units[static_cast<size_t>(i)];
        return s;
    }
    int32_t size;
    std::vector<char16_t> units;
};

// wideBytes is independent of the length of `narrow`, so a case can announce a size that does not
// match its text. segReply(4, "ab") is 4 + 2 + 1 = 7 bytes.
std::vector<uint8_t> segReply(int32_t wideBytes, const std::string& narrow,
                              bool terminated = true) {
    std::vector<uint8_t> r = cat({u32le(static_cast<uint32_t>(wideBytes)), bytesOf(narrow)});
    if (terminated) r.push_back(0);
    return r;
}

Response dropped() {
    Response r = ok(0, std::vector<uint8_t>(60, 'q'));
    r.fault = Fault::kCloseMidPage;
    return r;
}

using Segmenter = int32_t (*)(TOV_HCONN, TOV_WCHAR*, int32_t*, const TOV_WCHAR*);

}  // namespace

class Segmentation : public Connected {};

// Both functions send the narrow length and the text, and return the text in their code page.
TEST_F(Segmentation, SendsTheTextAndReturnsTheSegmentedText) {
    struct Row {
        const char* name;
        Segmenter call;
        uint32_t main;
        std::string (*narrow)(const std::u16string&);
    };
    const Row rows[] = {{"ansi", TOV_WordSegment, 16384, ansi},
                        {"utf8", TOV_NWordSegment, 16385, utf8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Eight UTF-16 units including the two spaces: 16 bytes, which is both the L of the reply
        // and the count expected back. The terminator is not counted.
        const std::u16string out = u"全文 检索 系统";
        peer.script(row.main, 0,
                    ok(0, segReply(static_cast<int32_t>(out.size()) * 2, row.narrow(out))));
        CallerText buf(100);
        int32_t len = 100;
        EXPECT_EQ(row.call(h, buf.data(), &len, u"全文检索系统"), 0);
        EXPECT_EQ(buf.text(), out);
        EXPECT_EQ(len, 16);
        EXPECT_TRUE(buf.guardsIntact());
        const Request req = peer.lastRequest();
        EXPECT_EQ(req.main, row.main);
        EXPECT_EQ(req.sub, 0u);
        const std::string text = row.narrow(u"全文检索系统");
        // The length word counts narrow bytes, not characters: six characters take two bytes each
        // in the ANSI code page and three each in UTF-8.
        EXPECT_EQ(text.size(), std::string(row.name) == "ansi" ? 12u : 18u);
        EXPECT_EQ(req.body, cat({u32le(static_cast<uint32_t>(text.size())), bytesOf(text)}));

        // An empty text sends a zero length and an empty block.
        peer.script(row.main, 0, ok(0, segReply(0, "")));
        // The first call left 16 here, so the room has to be offered again. The buffer still holds
        // the earlier text, so an empty text() shows that a terminator was written over it.
        len = 100;
        EXPECT_EQ(row.call(h, buf.data(), &len, u""), 0);
        EXPECT_EQ(peer.lastRequest().body, u32le(0));
        EXPECT_EQ(len, 0);
        EXPECT_EQ(buf.text(), u"");
    }
}

TEST_F(Segmentation, ArgumentErrorsSendNothing) {
    for (Segmenter call : {TOV_WordSegment, TOV_NWordSegment}) {
        const size_t before = peer.requestCount();
        char16_t out[8];
        // A count of 0 is answered like a missing buffer, a negative one has its own code, and a
        // missing count or text pointer gives -1.
        int32_t len = 0;
        EXPECT_EQ(call(h, out, &len, u"x"), -1107);
        len = -4;
        EXPECT_EQ(call(h, out, &len, u"x"), -1100);
        len = 16;
        EXPECT_EQ(call(h, nullptr, &len, u"x"), -1107);
        EXPECT_EQ(call(h, out, nullptr, u"x"), -1);
        EXPECT_EQ(call(h, out, &len, nullptr), -1);
        EXPECT_EQ(len, 16);
        EXPECT_EQ(peer.requestCount(), before);
    }
}

// The ANSI function zeroes the caller's buffer and lends it its count as the reply count.
TEST_F(Segmentation, AnsiFailuresLeaveTheTransportCountAndAZeroedBuffer) {
    struct Row {
        const char* name;
        bool closed;
        Response reply;
        int32_t result, len;
    };
    // 108 is the 100 bytes offered plus 8, and it stays when no whole reply arrives. Otherwise the
    // count becomes the length of the reply data: 0 without data, 7 for L, "ab" and the
    // terminator, 120 for the reply that exceeds 108.
    const Row rows[] = {
        {"closed handle", true, ok(), -6031, 108},
        {"connection dropped mid-reply", false, dropped(), -1201, 108},
        {"server error without data", false, ok(-3602), -3602, 0},
        {"server error with data", false, ok(-4404, segReply(4, "ab")), -4404, 7},
        {"reply too long", false, ok(0, std::vector<uint8_t>(120, 'a')), -1107, 120},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer.script(16384, 0, row.reply);
        CallerText buf(100);
        int32_t len = 100;
        EXPECT_EQ(TOV_WordSegment(row.closed ? 0 : h, buf.data(), &len, u"abc"), row.result);
        EXPECT_EQ(len, row.len);
        EXPECT_TRUE(buf.allZero());
        EXPECT_TRUE(buf.guardsIntact());
    }
}

TEST_F(Segmentation, UnicodeFailuresLeaveTheCallerAlone) {
    struct Row {
        const char* name;
        bool closed;
        Response reply;
        int32_t result;
    };
    // Here the count reports nothing about the failure. The last reply is one byte longer than the
    // 108 that a size of 100 allows.
    const Row rows[] = {
        {"closed handle", true, ok(), -6031},
        {"connection dropped mid-reply", false, dropped(), -1201},
        {"server error with data", false, ok(-3602, segReply(4, "ab")), -3602},
        {"reply too long", false, ok(0, std::vector<uint8_t>(109, 'a')), -1107},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer.script(16385, 0, row.reply);
        CallerText buf(100);
        int32_t len = 100;
        EXPECT_EQ(TOV_NWordSegment(row.closed ? 0 : h, buf.data(), &len, u"abc"), row.result);
        EXPECT_EQ(len, 100);
        EXPECT_TRUE(buf.untouched());
    }
}

// The size L comes from the server: the text is written only where it fits with a terminator,
// never beyond the caller's size, and L is passed back so the caller can retry.
TEST_F(Segmentation, ServerSizesAreBoundedByTheCallersBuffer) {
    struct Row {
        const char* name;
        std::vector<uint8_t> reply;
        int32_t len;             // the caller's size
        std::u16string ansiOut;  // what TOV_WordSegment delivers
        std::u16string utf8Out;  // what TOV_NWordSegment delivers
        bool utf8Written;        // whether TOV_NWordSegment writes the buffer at all
    };
    const std::string ten(10, 'w');
    // TOV_NWordSegment writes only where L is not negative and L + 2 bytes fit: 10 + 2 fits in 20,
    // but 20 + 2 does not, nor does 4 + 2 in 5. With L = 4 and six letters the size is accepted,
    // yet the text is not cut to it: an empty text is written.
    const Row rows[] = {
        {"fits", segReply(10, "abcde"), 20, u"abcde", u"abcde", true},
        {"L equal to the size", segReply(20, ten), 20, u"", u"", false},
        {"L larger than the size", segReply(40, ten + ten), 20, u"", u"", false},
        {"L smaller than the text", segReply(4, "abcdef"), 20, u"", u"", true},
        {"L larger than the text", segReply(12, "ab"), 20, u"ab", u"ab", true},
        {"L odd", segReply(5, "ab"), 20, u"ab", u"ab", true},
        {"L negative", segReply(-8, "ab"), 20, u"", u"", false},
        {"L huge", segReply(INT32_MAX, ten), 20, u"", u"", false},
        {"reply without L", {7, 0}, 20, u"", u"", true},
        {"text without terminator fills the reply", segReply(20, std::string(24, 'z'), false), 20,
         u"", u"", false},
        {"odd caller size", segReply(4, "ab"), 5, u"", u"", false},
        {"caller size of one byte", segReply(0, ""), 1, u"", u"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected count is the raw word of the reply, even if negative or huge, and 0 where
        // the reply is too short to hold it. The calls return 0 in these rows, so the result alone
        // does not show that a text was withheld.
        int32_t L = 0;
        if (row.reply.size() >= 4) std::memcpy(&L, row.reply.data(), 4);
        peer.script(16384, 0, ok(0, row.reply));
        CallerText a(row.len);
        int32_t len = row.len;
        EXPECT_EQ(TOV_WordSegment(h, a.data(), &len, u"x"), 0);
        EXPECT_EQ(len, L);
        EXPECT_EQ(a.text(), row.ansiOut);
        EXPECT_TRUE(a.guardsIntact());
        // The last whole unit of the caller's buffer stays a terminator.
        if (row.len >= 2) {
            // Unit 9 for 20 bytes and unit 1 for 5 bytes; a one-byte buffer has no whole unit to
            // check.
            EXPECT_EQ(a.units[static_cast<size_t>(row.len / 2 - 1)], 0);
        }

        peer.script(16385, 0, ok(0, row.reply));
        CallerText u(row.len);
        len = row.len;
        EXPECT_EQ(TOV_NWordSegment(h, u.data(), &len, u"x"), 0);
        EXPECT_EQ(len, L);
        EXPECT_TRUE(u.guardsIntact());
        EXPECT_EQ(!u.untouched(), row.utf8Written);
        // Without a write the buffer still holds the fill pattern, so text() would have nothing
        // meaningful to compare.
        if (row.utf8Written) {
            EXPECT_EQ(u.text(), row.utf8Out);
        }
    }
}

// UTF-8 replies are read as UTF-8 and ANSI replies in the ANSI code page.
TEST_F(Segmentation, EachFunctionReadsItsOwnCodePage) {
    // The two characters are four bytes in one encoding and six in the other. L is 4 in both
    // replies because it measures the UTF-16 text, while the length word of the request follows
    // the narrow form.
    const std::string gbk = ansi(u"词典");
    const std::string u8 = utf8(u"词典");
    peer.script(16384, 0, ok(0, segReply(4, gbk)));
    CallerText a(40);
    int32_t len = 40;
    EXPECT_EQ(TOV_WordSegment(h, a.data(), &len, u"词典"), 0);
    EXPECT_EQ(a.text(), u"词典");
    EXPECT_EQ(peer.lastRequest().body, cat({u32le(4), bytesOf(gbk)}));

    peer.script(16385, 0, ok(0, segReply(4, u8)));
    CallerText u(40);
    len = 40;
    EXPECT_EQ(TOV_NWordSegment(h, u.data(), &len, u"词典"), 0);
    EXPECT_EQ(u.text(), u"词典");
    EXPECT_EQ(peer.lastRequest().body, cat({u32le(6), bytesOf(u8)}));
}
