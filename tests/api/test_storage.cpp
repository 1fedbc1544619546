// Storage and index spaces.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "peer/fixtures.h"

using namespace quirn::test;

namespace {

const std::string kFlag(2, '\0');

class Storage : public Connected {};

TEST_F(Storage, TextReplies) {
    using Call = std::function<int32_t(TOV_HCONN, TOV_WCHAR*, int32_t*)>;
    struct Case {
        const char* what;
        uint32_t main;
        Call call;
        std::vector<uint8_t> body;
    };
    const Case cases[] = {
        {"storage space name: V, then the text", 98,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) {
             return TOV_GetStorageSpaceName(h, u"空间", p, n, 2);
         },
         cat({u32le(2), bytesOf(ansi(u"空间"))})},
        {"index space name", 100,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) {
             return TOV_GetIndexSpaceName(h, u"idx", p, n);
         },
         bytesOf("idx")},
        {"index space columns: text 1 flagged, text 2 not", 101,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) {
             return TOV_GetIndexSpaceCol(h, u"ab", u"c", p, n);
         },
         bytesOf("ab" + kFlag + "c")},
    };
    for (const Case& c : cases) {
        peer.script(c.main, 0, okText(ansi(u"名称一")));
        std::vector<TOV_WCHAR> buf(20, u'#');
        int32_t bytes = 16;
        EXPECT_EQ(c.call(h, buf.data(), &bytes), 0) << c.what;
        EXPECT_EQ(std::u16string(buf.data()), u"名称一") << c.what;
        EXPECT_EQ(bytes, 6) << c.what;
        EXPECT_EQ(buf[8], u'#') << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main) << c.what;
        EXPECT_EQ(r.sub, 0u) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;

        peer.script(c.main, 0, okText("ok", -3612));
        EXPECT_EQ(c.call(h, buf.data(), &bytes), -3612) << c.what;
        EXPECT_EQ(std::u16string(buf.data()), u"ok") << c.what;
        EXPECT_EQ(c.call(h + 99, buf.data(), &bytes), -6031) << c.what;
        EXPECT_EQ(bytes, 0) << c.what;
    }
}

// ---- TOV_GetStorageSpaceInfo ----

constexpr size_t kFixed = offsetof(StorageSpaceInfo, szText);  // 524

// The wire form: two names, the short value, two bytes not read, the value, L and the text.
std::vector<uint8_t> infoReply(int32_t textLen, const std::string& narrowText,
                               bool terminated = true) {
    std::vector<uint8_t> r = cat({field(ansi(u"存储一"), 128),
                                  field("second", 128),
                                  {0x34, 0x12},
                                  {'Z', 'Z'},
                                  u32le(0xCAFEF00D),
                                  u32le(static_cast<uint32_t>(textLen)),
                                  bytesOf(narrowText)});
    if (terminated) r.push_back(0);
    return r;
}

// A record with room for `units` text units and guard bytes behind it.
struct InfoBuffer {
    explicit InfoBuffer(size_t units) : bytes(kFixed + units * 2 + 64, 0x5A), units(units) {}
    StorageSpaceInfo* info() { return reinterpret_cast<StorageSpaceInfo*>(bytes.data()); }
    std::u16string text() {
        return std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + kFixed));
    }
    // Bytes from `from` to the end still hold the fill.
    bool untouchedFrom(size_t from) const {
        return std::all_of(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(),
                           [](uint8_t b) { return b == 0x5A; });
    }
    std::vector<uint8_t> bytes;
    size_t units;
};

class StorageInfo : public Connected {};

TEST_F(StorageInfo, DecodesTheRecordAndItsText) {
    peer.script(99, 0, ok(0, infoReply(20, ansi(u"说明文字"))));
    InfoBuffer buf(20);
    int32_t len = 1000;
    ASSERT_EQ(TOV_GetStorageSpaceInfo(h, u"表空间", u"x", buf.info(), &len), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 99u);
    EXPECT_EQ(r.sub, 0u);
    EXPECT_EQ(r.bodyText(), ansi(u"表空间") + kFlag + "x");

    EXPECT_EQ(len, 544);
    const StorageSpaceInfo* info = buf.info();
    EXPECT_EQ(std::u16string(info->szName1), u"存储一");
    EXPECT_EQ(std::u16string(info->szName2), u"second");
    EXPECT_EQ(info->wValue, 0x1234);
    EXPECT_EQ(info->byReserved[0], 0x5A);  // never written
    EXPECT_EQ(info->byReserved[1], 0x5A);
    EXPECT_EQ(info->dwValue, 0xCAFEF00Du);
    EXPECT_EQ(info->nTextLen, 20);
    EXPECT_EQ(buf.text(), u"说明文字");
    EXPECT_TRUE(buf.untouchedFrom(kFixed + 5 * 2));  // the text, its terminator, nothing more
}

TEST_F(StorageInfo, TheTextStaysWithinLAndWithinTheReply) {
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        int32_t len;  // after the call
        std::u16string text;
        size_t writtenTo;  // bytes of the record written
    };
    const Case cases[] = {
        {"text longer than L is cut to L units with the terminator", infoReply(4, "abcdefgh"), 528,
         u"abc", kFixed + 8},
        {"an unterminated text ends with the reply", infoReply(50, "tail", false), 574, u"tail",
         kFixed + 10},
        {"L of 0 writes no text", infoReply(0, "abc"), 524, u"", kFixed},
        {"a negative L writes no text", infoReply(-6, "abc"), 518, u"", kFixed},
        {"a huge L is bounded by the reply", infoReply(INT32_MAX, "ab"), INT32_MAX, u"ab",
         kFixed + 6},
        {"a reply without text gives an empty one", infoReply(8, "", false), 532, u"", kFixed + 2},
    };
    for (const Case& c : cases) {
        peer.script(99, 0, ok(0, c.reply));
        InfoBuffer buf(8);
        int32_t len = 1000;
        EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", buf.info(), &len), 0) << c.what;
        EXPECT_EQ(len, c.len) << c.what;
        if (c.writtenTo > kFixed) {
            EXPECT_EQ(buf.text(), c.text) << c.what;
        }
        EXPECT_TRUE(buf.untouchedFrom(c.writtenTo)) << c.what;
    }
}

// A server that states a text length far beyond the caller's record, and sends all the text
// the reply area holds, gets no more written than the caller's stated room: the text is cut to
// it and terminated, and the bytes behind the room keep their fill.
TEST_F(StorageInfo, ALyingTextLengthStaysWithinTheCallersRoom) {
    constexpr int32_t kFixedBytes = static_cast<int32_t>(kFixed);
    constexpr int32_t kWireFixed = 268;  // the reply's bytes before the text
    struct Case {
        const char* what;
        int32_t room;
        int32_t textLen;
        std::u16string text;
    };
    const Case cases[] = {
        {"room for 4 units, L of 1000", kFixedBytes + 8, 1000, u"xxx"},
        {"room for 1 unit, a huge L", kFixedBytes + 2, INT32_MAX, u""},
        {"an odd room", kFixedBytes + 7, 600, u"xx"},
        {"room for the fixed part alone", kFixedBytes, 600, u""},
    };
    for (const Case& c : cases) {
        const std::string text(static_cast<size_t>(c.room - kWireFixed), 'x');
        peer.script(99, 0, ok(0, infoReply(c.textLen, text, false)));
        InfoBuffer buf(300);  // far more than the caller says it has
        int32_t len = c.room;
        EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", buf.info(), &len), 0) << c.what;
        EXPECT_EQ(buf.info()->nTextLen, c.textLen) << c.what;
        if (c.room > kFixedBytes) {
            EXPECT_EQ(buf.text(), c.text) << c.what;
        }
        EXPECT_TRUE(buf.untouchedFrom(static_cast<size_t>(c.room))) << c.what;
    }

    // A room smaller than the fixed part writes nothing, even when the reply fits its area,
    // and says what the record needs.
    peer.script(99, 0, ok(0, infoReply(4, "ab")));
    InfoBuffer small(8);
    int32_t len = 300;
    EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", small.info(), &len), -1107);
    EXPECT_EQ(len, kFixedBytes + 4);
    EXPECT_TRUE(small.untouchedFrom(0));
}

TEST_F(StorageInfo, ShortRepliesFailuresAndArguments) {
    // A reply cut inside the names yields what arrived; numbers that did not arrive are zero.
    peer.script(99, 0, ok(0, field(ansi(u"存储一"), 100)));
    InfoBuffer buf(4);
    int32_t len = 1000;
    EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", buf.info(), &len), 0);
    EXPECT_EQ(std::u16string(buf.info()->szName1), u"存储一");
    EXPECT_EQ(buf.info()->szName2[0], 0);
    EXPECT_EQ(buf.info()->nTextLen, 0);
    EXPECT_EQ(buf.info()->byReserved[0], 0x5A);
    EXPECT_EQ(len, 524);
    EXPECT_TRUE(buf.untouchedFrom(kFixed));

    // A failure leaves the record alone; the length is what the transport left.
    struct Failure {
        const char* what;
        Response reply;
        int32_t capacity, result, len;
    };
    const Failure failures[] = {
        {"server error with a record", ok(-3611, infoReply(4, "abc")), 1000, -3611, 272},
        {"reply longer than the capacity", ok(0, infoReply(4, "abc")), 100, -1107, 272},
    };
    for (const Failure& f : failures) {
        peer.script(99, 0, f.reply);
        InfoBuffer fresh(4);
        len = f.capacity;
        EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", fresh.info(), &len), f.result) << f.what;
        EXPECT_EQ(len, f.len) << f.what;
        EXPECT_TRUE(fresh.untouchedFrom(0)) << f.what;
    }
    InfoBuffer fresh(4);
    len = 1000;
    EXPECT_EQ(TOV_GetStorageSpaceInfo(h + 99, u"a", u"b", fresh.info(), &len), -6031);
    EXPECT_TRUE(fresh.untouchedFrom(0));

    const size_t before = peer.requestCount();
    len = 0;
    EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", fresh.info(), &len), -1107);
    len = -5;
    EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", fresh.info(), &len), -1100);
    EXPECT_EQ(len, -5);
    len = 100;
    EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", nullptr, &len), -1);
    EXPECT_EQ(TOV_GetStorageSpaceInfo(h, u"a", u"b", fresh.info(), nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_TRUE(fresh.untouchedFrom(0));
}

}  // namespace
