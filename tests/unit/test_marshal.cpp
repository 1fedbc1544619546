// Text conversion, the text forms of request blocks, record layouts and the text-reply rules.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include "api/road/layout.h"
#include "peer/fixtures.h"
#include "platform/process.h"

using namespace quirn;
using namespace quirn::test;

TEST(Text, ConversionSizesAndReplacement) {
    // The default code page stores each of these characters in 2 bytes, which gives 6, and UTF-8
    // in 3, which gives 9.
    const AnsiString gbk(u"中文字");
    const Utf8String u8(u"中文字");
    EXPECT_EQ(gbk.length(), 6);
    EXPECT_EQ(u8.length(), 9);
    int32_t converted = 0;
    const AnsiString counted(u"ab", &converted);
    EXPECT_EQ(converted, 3);  // with the terminator
    const AnsiString none(nullptr, &converted);
    // A null text stays distinguishable from an empty one, yet c_str() still points to a valid
    // empty string. The count of 0 marks the difference too, since an empty text would count its
    // terminator.
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(none.length(), 0);
    EXPECT_STREQ(none.c_str(), "");
    EXPECT_EQ(converted, 0);
    // A character the code page lacks becomes '?', never a failure.
    const AnsiString lacking(u"a\u0E01\U0001F600b");
    // Two replacements are expected: the Thai letter and the emoji each give one '?', although the
    // emoji is two units in UTF-16.
    EXPECT_STREQ(lacking.c_str(), "a?\?b");
    const std::u16string longText(1000, u'长');
    EXPECT_EQ(AnsiString(longText.c_str()).length(), 2000);
    // Narrow bytes that are not valid become U+FFFD.
    char16_t out[8];
    // A length of -1 means up to and including the terminator, so the 3 units are 'a', the
    // replacement and the zero.
    EXPECT_EQ(codepage::narrowToWide(codepage::kCodePageUtf8, "a\xFF", -1, out, 8), 3);
    EXPECT_EQ(out[1], 0xFFFD);
    // The text needs 3 units with its terminator and the buffer has 2. The call reports 0 rather
    // than cutting the text.
    EXPECT_EQ(codepage::narrowToWide(codepage::kCodePageAnsi, "ab", -1, out, 2),
              0);  // does not fit
    EXPECT_EQ(codepage::narrowToWide(codepage::kCodePageAnsi, "ab", -1, nullptr, 0),
              3);  // size query
}

// The system's converter (iconv on Linux, the Win32 calls on Windows) under one contract: one
// U+FFFD per broken byte sequence, one '?' per character the code page lacks (a surrogate pair
// is one character), and the size query agrees with what a conversion writes.
TEST(Text, SystemCodePageReplacementIsTheSameOnEveryPlatform) {
    struct ToWide {
        const char* what;
        std::string narrow;
        std::u16string wide;
    };
    const ToWide toWide[] = {
        {"two-byte characters", "\xD6\xD0\xCE\xC4", u"中文"},
        {"a lead byte cut off at the end", "a\xD6", u"a\uFFFD"},
        {"a lead byte before a byte that cannot trail", "\x81 b", u"\uFFFD b"},
        {"a byte no character starts with", "a\xFFz", u"a\uFFFDz"},
        {"broken bytes between good ones", "\xD6\xD0\xFF\xD6\xD0", u"中\uFFFD中"},
    };
    for (const ToWide& tc : toWide) {
        SCOPED_TRACE(tc.what);
        // An explicit length is used here, so no terminator is counted in the sizes below.
        const int len = static_cast<int>(tc.narrow.size());
        const int need =
            codepage::narrowToWide(codepage::kCodePageGbk, tc.narrow.data(), len, nullptr, 0);
        // The buffer has exactly the size that the query gave. If the two passes disagreed, either
        // the returned count would differ or a '#' would remain in the result.
        std::u16string out(static_cast<size_t>(need), u'#');
        EXPECT_EQ(
            codepage::narrowToWide(codepage::kCodePageGbk, tc.narrow.data(), len, out.data(), need),
            need);
        EXPECT_EQ(out, tc.wide);
    }
    struct ToNarrow {
        const char* what;
        std::u16string wide;
        std::string narrow;
    };
    const ToNarrow toNarrow[] = {
        {"two-byte characters", u"中文", "\xD6\xD0\xCE\xC4"},
        {"a character GBK lacks", u"a\u0E01b", "a?b"},
        {"a surrogate pair is one character", u"a\U0001F600b", "a?b"},
        {"a lone surrogate", std::u16string(u"a") + char16_t(0xD800) + u"中", "a?\xD6\xD0"},
    };
    for (const ToNarrow& tc : toNarrow) {
        SCOPED_TRACE(tc.what);
        const int len = static_cast<int>(tc.wide.size());
        const int need =
            codepage::wideToNarrow(codepage::kCodePageGbk, tc.wide.data(), len, nullptr, 0);
        // As above, the buffer matches the query exactly, so a wrong size for a replaced character
        // would show at once.
        std::string out(static_cast<size_t>(need), '#');
        EXPECT_EQ(
            codepage::wideToNarrow(codepage::kCodePageGbk, tc.wide.data(), len, out.data(), need),
            need);
        EXPECT_EQ(out, tc.narrow);
        // One byte less than needed does not fit: nothing but a terminator is written.
        if (need > 1) {
            // need is above 1 here, so the small buffer has at least one byte and the terminator
            // can be written.
            std::string small(static_cast<size_t>(need - 1), '#');
            EXPECT_EQ(codepage::wideToNarrow(codepage::kCodePageGbk, tc.wide.data(), len,
                                             small.data(), need - 1),
                      0);
            EXPECT_EQ(small[0], '\0');
        }
    }
}

TEST(Text, ALongFieldIsCutToItsRoomInFewConversions) {
    // Cutting a field much longer than its room used to convert it once per dropped byte.
    const std::string longField(400000, 'a');
    char16_t wide[10];
    // Of the 10 units, one is kept for the terminator, so 9 characters are delivered and counted.
    EXPECT_EQ(
        getFixedText(codepage::kCodePageAnsi, reinterpret_cast<const uint8_t*>(longField.data()),
                     static_cast<int>(longField.size()), wide, 10),
        9);
    EXPECT_EQ(std::u16string(wide), std::u16string(9, u'a'));
    const std::string gbk = ansi(u"中文字典");  // 8 bytes: a room of 4 units holds 3 characters
    EXPECT_EQ(getFixedText(codepage::kCodePageAnsi, reinterpret_cast<const uint8_t*>(gbk.data()),
                           static_cast<int>(gbk.size()), wide, 4),
              3);
    EXPECT_EQ(std::u16string(wide), u"中文字");
}

TEST(Text, FixedFieldsAreCutAtCharacterBoundaries) {
    uint8_t field[8];
    // The filler makes bytes that were not written visible. Without it, the check for zeros at the
    // end of the field could pass by luck.
    std::memset(field, 0x77, sizeof field);
    putFixedText(codepage::kCodePageAnsi, field, 8, u"中文字典");  // 8 bytes: only 3 characters fit
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8),
              ansi(u"中文字") + std::string(2, '\0'));
    // A null text clears the whole field, so nothing of the previous value goes out with it.
    putFixedText(codepage::kCodePageAnsi, field, 8, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), std::string(8, '\0'));
    char16_t wide[4];
    const uint8_t unterminated[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // The field has no terminator, so its size bounds the read, and the 4 units of room allow 3
    // characters.
    EXPECT_EQ(getFixedText(codepage::kCodePageAnsi, unterminated, 6, wide, 4), 3);
    EXPECT_EQ(std::u16string(wide), u"abc");
}

// Runs on the open handle h and the scripted peer that the fixture provides.
class Blocks : public Connected {};

TEST_F(Blocks, NullAndEmptyTextsInEachForm) {
    const AnsiString null(nullptr), empty(u""), text(u"表a");
    struct Case {
        const char* what;
        api::Block block;
        std::string body;
    };
    // Null and empty look the same to the receiver: no bytes without a terminator, a single zero
    // with one. With the separator, three zero bytes follow the text.
    const Case cases[] = {
        {"null without terminator", api::withoutTerminator(null), ""},
        {"empty without terminator", api::withoutTerminator(empty), ""},
        {"null with terminator", api::withTerminator(null), std::string(1, '\0')},
        {"empty with terminator", api::withTerminator(empty), std::string(1, '\0')},
        {"text with terminator and separator", api::withTerminator(text, true),
         ansi(u"表a") + std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(api::execute(h, {90, 0, 5}, {c.block}), 0) << c.what;
        // The peer records the raw request, so this compares the bytes that were really sent.
        EXPECT_EQ(peer.lastRequest().bodyText(), c.body) << c.what;
    }
}

TEST_F(Blocks, TextReplies) {
    struct Case {
        const char* what;
        std::optional<Response> reply;  // none: on a closed handle
        int32_t bytes;
        int32_t result, bytesAfter;
        std::u16string text;
    };
    // On success the count becomes the bytes of text without the terminator: 5 characters give 10.
    // Of the two shortfalls, only the reply longer than the buffer reports what is needed, (40 +
    // 1) × 2 = 82. The 10-byte reply is no longer than its buffer but lacks room for the
    // terminator, and the count becomes 0.
    const Case cases[] = {
        {"5 characters into 100 bytes", okText(ansi(u"五个字符串")), 100, 0, 10, u"五个字符串"},
        {"5 characters into 10 bytes", okText(ansi(u"五个字符串")), 10, -1107, 0, u""},
        {"an empty reply keeps the count", ok(), 100, 0, 100, u""},
        {"a negative result still delivers its text", okText("why", -3024), 100, -3024, 6, u"why"},
        {"a reply longer than the buffer", okText(std::string(40, 'x')), 20, -1107, 82, u""},
        {"a count of 1 sends nothing", okText("x"), 1, -1107, 1, u""},
        {"a negative count sends nothing", okText("x"), -8, -1107, -8, u""},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(*c.reply);
        std::vector<TOV_WCHAR> buf(64, u'#');
        int32_t bytes = c.bytes;
        const size_t before = peer.requestCount();
        EXPECT_EQ(api::textReply(h, {91, 0, 5}, buf.data(), &bytes, {}), c.result) << c.what;
        EXPECT_EQ(bytes, c.bytesAfter) << c.what;
        if (c.bytes >= 2) {
            EXPECT_EQ(std::u16string(buf.data()), c.text) << c.what;
            // The buffer has 64 units and the call was told of bytes / 2 of them. Everything
            // beyond, such as units 50 to 63 for a count of 100, must be untouched.
            for (size_t i = static_cast<size_t>(c.bytes / 2); i < buf.size(); ++i)
                ASSERT_EQ(buf[i], u'#') << c.what;
        } else {
            // A count below one character is refused before anything is sent, so the number of
            // requests does not change.
            EXPECT_EQ(peer.requestCount(), before) << c.what;
            EXPECT_EQ(buf[0], u'#') << c.what;
            // The scripted reply was never used. Left in place, it would answer the request of the
            // next case.
            peer.clearScripts();
        }
    }
    // A header claiming more data than arrived: the bytes that never came end the text.
    {
        Response lying = okText("ab");
        lying.totalLength = 28 + 50;
        peer.scriptOnce(lying);
        std::vector<TOV_WCHAR> buf(64, u'#');
        int32_t bytes = 100;
        EXPECT_EQ(api::textReply(h, {91, 0, 5}, buf.data(), &bytes, {}), 0);
        EXPECT_EQ(std::u16string(buf.data()), u"ab");
        EXPECT_EQ(bytes, 4);
    }
    // A longer reply fits once the count it reported is used.
    peer.scriptOnce(okText(std::string(40, 'x')));
    // 41 units are the 82 bytes reported above: 40 characters and the terminator. The count that
    // comes back is 80, without it.
    std::vector<TOV_WCHAR> big(41, u'#');
    int32_t bytes = 82;
    EXPECT_EQ(api::textReply(h, {91, 0, 5}, big.data(), &bytes, {}), 0);
    EXPECT_EQ(bytes, 80);
    std::vector<TOV_WCHAR> buf(8, u'#');
    bytes = 16;
    // An unknown handle gives an error, but the buffer still ends up as a valid empty text with a
    // count of 0.
    EXPECT_EQ(api::textReply(h + 77, {91, 0, 5}, buf.data(), &bytes, {}), -6031);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(api::textReply(h, {91, 0, 5}, nullptr, &bytes, {}), -1);
}

namespace {
// The record as a caller holds it in memory, with 16-bit characters and the compiler's alignment.
// On the wire the same fields are packed without gaps, and a character array takes as many bytes
// as it has units here.
struct Sample {
    uint32_t id;
    char16_t name[6];
    uint8_t flag;
    uint8_t pad;
    uint64_t big;
    struct {
        uint16_t a;
        char16_t tag[3];
    } inner;
    uint8_t opaque[3];
};
// Each member gives its place in the struct, then its place on the wire. The inner record takes 8
// bytes in memory and 2 + 3 = 5 on the wire.
constexpr api::Member kInnerMembers[] = {api::u16(0, 0), api::text(2, 2, 3)};
constexpr api::Layout kInner{kInnerMembers, 8, 5};
// The wire offsets follow from the sizes: 4 + 6 = 10 for the flag, 11 + 8 = 19 for the inner
// record, 19 + 5 = 24 for the raw bytes, and 27 in total. A changed size moves everything after
// it. The pad member is not listed and so is not sent.
constexpr api::Member kSampleMembers[] = {
    api::u32(offsetof(Sample, id), 0),
    api::text(offsetof(Sample, name), 4, 6),
    api::u8(offsetof(Sample, flag), 10),
    api::u64(offsetof(Sample, big), 11),
    api::nested(offsetof(Sample, inner), 19, kInner),
    api::raw(offsetof(Sample, opaque), 24, 3),
};
constexpr api::Layout kSample{kSampleMembers, sizeof(Sample), 27};
}  // namespace

TEST(Layouts, PackAndUnpackWithinBothForms) {
    Sample s{};
    s.id = 0x01020304;
    std::u16string name = u"中文ab";
    std::copy(name.begin(), name.end(), s.name);
    s.flag = 9;
    s.big = 0x1122334455667788ull;
    s.inner.a = 0xBEEF;
    s.inner.tag[0] = u'z';
    s.opaque[0] = 1, s.opaque[1] = 2, s.opaque[2] = 3;
    // 8 bytes more than the record needs, filled with a marker, so writing past its end can be
    // seen.
    uint8_t wire[27 + 8];
    std::memset(wire, 0xEE, sizeof wire);
    api::packRecord(kSample, &s, wire);
    // Numbers go out with the low byte first, so 0x01020304 starts with 4. The checks at 11 and 19
    // show the same for the wider number and the nested one.
    EXPECT_EQ(wire[0], 4);
    // The name needs 6 bytes in GBK plus a terminator, but the field has 6. The last letter is
    // dropped: 4 bytes for the ideographs, one for 'a' and one zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire + 4), 6),
              ansi(u"中文") + std::string("a\0", 2));  // cut to fit, terminated
    EXPECT_EQ(wire[10], 9);
    EXPECT_EQ(wire[11], 0x88);
    EXPECT_EQ(wire[19], 0xEF);
    EXPECT_EQ(wire[21], 'z');
    EXPECT_EQ(wire[26], 3);
    for (size_t i = 27; i < sizeof wire; ++i) EXPECT_EQ(wire[i], 0xEE);

    // Unpacking reads no more than the bytes given: a short record leaves the rest zero.
    struct Guarded {
        // The marker bytes behind the record show whether unpacking writes beyond the struct.
        Sample s;
        uint8_t guard[16];
    } out;
    std::memset(&out, 0xEE, sizeof out);
    api::unpackRecord(kSample, wire, 12, &out.s);
    EXPECT_EQ(out.s.id, s.id);
    EXPECT_EQ(std::u16string(out.s.name), u"中文a");
    EXPECT_EQ(out.s.flag, 9);
    // Of the 12 bytes given, only the last belongs to this 8-byte number. It is left at zero as a
    // whole instead of taking a value from one byte.
    EXPECT_EQ(out.s.big, 0u);
    EXPECT_EQ(out.s.inner.a, 0);
    for (uint8_t g : out.guard) EXPECT_EQ(g, 0xEE);
    // Now the input is 8 bytes longer than the layout. The surplus is ignored.
    api::unpackRecord(kSample, wire, sizeof wire, &out.s);
    EXPECT_EQ(out.s.big, s.big);
    EXPECT_EQ(out.s.inner.a, 0xBEEF);
    EXPECT_EQ(out.s.inner.tag[0], u'z');
    EXPECT_EQ(out.s.opaque[2], 3);
}

// Descriptor numbers above 1023 are where select() on POSIX would write past its fd_set. A
// Winsock fd_set holds handles, not bits, so the case has no Windows counterpart.
#if !defined(_WIN32)
TEST(Descriptors, EverythingWorksAboveDescriptor1023) {
    // The test needs 1100 descriptors for itself and more for the peer and the connections, so a
    // low limit skips it instead of failing it.
    if (platform::raiseOpenFileLimit() < 2048) GTEST_SKIP() << "descriptor limit too low";
    std::vector<int> dummies;
    // POSIX hands out the lowest free number. With all low ones taken and kept open, the sockets
    // created below get numbers above 1023.
    for (int i = 0; i < 1100; ++i) dummies.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GT(dummies.back(), 1024);
    {
        // The inner block ends the peer and its sockets before the dummy descriptors are closed.
        ScratchDir dir;
        TestPeer peer;
        const LoginRecord login = loginRecord(u"u", u"p");
        TOV_HCONN h = 0;
        ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);
        uint8_t reply[4096];
        int32_t len = sizeof reply;
        peer.scriptOnce(ok(0, std::vector<uint8_t>(3000, 5)));
        EXPECT_EQ(TOV_CommandEx(h, 50, 0, 5, reply, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
                  0);
        EXPECT_EQ(len, 3000);
        Response silent;
        silent.fault = Fault::kNoAnswer;
        peer.scriptOnce(silent);
        EXPECT_EQ(
            TOV_CommandEx(h, 51, 0, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
            -1112);
        peer.dropConnections();
        // Gives the closed connections time to be noticed on this side, so that the next call
        // really meets a dead socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(TOV_IsValidCon(h), 0);  // the stale pooled socket is found and replaced
        EXPECT_EQ(TOV_CloseConn(h), 0);
    }
    for (int fd : dummies) ::close(fd);
}
#endif

TEST(Text, TheAnsiCodePageIsASetting) {
    setEnv("QUIRN_ANSI_CODEPAGE", "65001");
    // The variable is read on reload, so each change needs this call before it has an effect.
    codepage::reloadAnsiCodePage();
    EXPECT_EQ(AnsiString(u"中文字").length(), 9);
    setEnv("QUIRN_ANSI_CODEPAGE", "CP1252");
    codepage::reloadAnsiCodePage();
    // The setting accepts a name as well as a number. In this code page é is the single byte E9.
    EXPECT_STREQ(AnsiString(u"caf\u00E9").c_str(), "caf\xE9");
    // Removing the variable and reloading brings back the default of 2 bytes per character. The
    // setting holds for the whole process, and other tests count on that default.
    setEnv("QUIRN_ANSI_CODEPAGE", nullptr);
    codepage::reloadAnsiCodePage();
    EXPECT_EQ(AnsiString(u"中文字").length(), 6);
}
