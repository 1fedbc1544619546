// Entries of configuration files on the server: write and read forms, and the read reply.
#include <gtest/gtest.h>

#include <cstring>

#include "common/server_files_helpers.h"
#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

class ConfigFiles : public Connected {};

// An IniEntry followed by its value (terminated) and guard units, as callers allocate it.
std::vector<uint8_t> entry(const std::u16string& file, const std::u16string& section,
                           const std::u16string& key, int32_t length, const std::u16string& value) {
    // The 16 extra bytes and the 0xAB fill keep whatever lies behind the terminator non-zero, so
    // value bytes taken from too far on would differ from the expected zeros.
    std::vector<uint8_t> buf(sizeof(IniEntry) + (value.size() + 1) * 2 + 16, 0xAB);
    auto* e = reinterpret_cast<IniEntry*>(buf.data());
    setText(e->File, file);
    setText(e->Section, section);
    setText(e->Key, key);
    // The length is passed separately from the value on purpose: tests give one that is shorter,
    // longer, zero or negative compared with the text really stored.
    e->Length = length;
    std::memcpy(e->Value, value.c_str(), (value.size() + 1) * 2);
    return buf;
}

// The pointer looks into the vector's own storage, so the vector must outlive the call and must
// not be resized meanwhile.
const IniEntry* as(const std::vector<uint8_t>& buf) {
    return reinterpret_cast<const IniEntry*>(buf.data());
}

// The common front of all four requests: 260 + 32 + 32 bytes of names and a 4-byte length, 328
// bytes together.
std::vector<uint8_t> head(const std::string& file, const std::string& section,
                          const std::string& key, int32_t length) {
    return cat({field(file, 260), field(section, 32), field(key, 32),
                u32le(static_cast<uint32_t>(length))});
}

}  // namespace

TEST_F(ConfigFiles, WritesSendTheValueInAFieldOfLengthBytesAndAZeroWord) {
    // The value takes 8 bytes in ANSI, two for each Chinese character, and is padded to the 16
    // bytes of Length. With the front and the zero word the body has 328 + 16 + 4 = 348 bytes.
    const auto e = entry(u"c:\\srv.ini", u"网络", u"Port", 16, u"端口7000");
    EXPECT_EQ(TOV_INIWriteString(h, as(e)), 0);
    const Request s = peer.lastRequest();
    EXPECT_EQ(s.main, 16u);
    EXPECT_EQ(s.sub, 121u);
    ASSERT_EQ(s.body.size(), 348u);
    EXPECT_EQ(s.body, cat({head("c:\\srv.ini", ansi(u"网络"), "Port", 16),
                           field(ansi(u"端口7000"), 16), u32le(0)}));
    // The structured form is the same block under another sub-command.
    peer.script(16, 122, ok(-3000));
    EXPECT_EQ(TOV_INIWriteStruct(h, as(e)), -3000);
    EXPECT_EQ(peer.lastRequest().sub, 122u);
    EXPECT_EQ(peer.lastRequest().body, s.body);
}

TEST_F(ConfigFiles, WriteFieldsAreCutAndStayTerminated) {
    // A 40-character section, a value longer than its field, an empty value field.
    const auto e = entry(u"f", std::u16string(40, u's'), u"键", 6, u"abcdefgh");
    EXPECT_EQ(TOV_INIWriteString(h, as(e)), 0);
    EXPECT_EQ(peer.lastRequest().body,
              cat({head("f", std::string(31, 's'), ansi(u"键"), 6), field("abcde", 6), u32le(0)}));
    // With length 0 there is no value field at all, so the zero word directly follows the front
    // and the text is not sent.
    const auto none = entry(u"f", u"s", u"k", 0, u"ignored");
    EXPECT_EQ(TOV_INIWriteString(h, as(none)), 0);
    EXPECT_EQ(peer.lastRequest().body, cat({head("f", "s", "k", 0), u32le(0)}));

    const size_t before = peer.requestCount();
    const auto negative = entry(u"f", u"s", u"k", -1, u"v");
    EXPECT_EQ(TOV_INIWriteString(h, as(negative)), -1100);
    EXPECT_EQ(TOV_INIWriteStruct(h, as(negative)), -1100);
    // This length plus the 332 fixed bytes would exceed INT32_MAX, and the entry holds only one
    // character, so the call has to refuse before it sizes or reads the value.
    const auto huge = entry(u"f", u"s", u"k", INT32_MAX - 10, u"v");
    EXPECT_EQ(TOV_INIWriteString(h, as(huge)), -1100);
    EXPECT_EQ(TOV_INIWriteString(h, nullptr), -1);
    EXPECT_EQ(TOV_INIWriteStruct(h, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ConfigFiles, ReadsSend332BytesWithTheValueAreasFirstBytesUnconverted) {
    using Fn = int32_t (*)(TOV_HCONN, TOV_WCHAR*, int32_t*, const IniEntry*);
    for (const auto& [fn, sub] : {std::pair<Fn, uint32_t>{TOV_INIReadString, 123},
                                  std::pair<Fn, uint32_t>{TOV_INIReadStruct, 124}}) {
        peer.script(16, sub, okText(ansi(u"值7000")));
        // Length says 100, but a read sends only the first four bytes of the value area. They go
        // out as the two wide units 'A' and 'B', low byte first, giving 328 + 4 = 332 bytes.
        const auto e = entry(u"c:\\srv.ini", u"net", u"port", 100, u"AB");
        TOV_WCHAR text[32];
        int32_t bytes = sizeof text;
        EXPECT_EQ(fn(h, text, &bytes, as(e)), 0) << sub;
        EXPECT_EQ(std::u16string(text), u"值7000");
        EXPECT_EQ(bytes, 10);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.sub, sub);
        EXPECT_EQ(r.body, cat({head("c:\\srv.ini", "net", "port", 100), {'A', 0, 'B', 0}}));
        // A value field shorter than four bytes sends zeros for the rest.
        const auto shortField = entry(u"f", u"s", u"k", 1, u"Z");
        bytes = sizeof text;
        EXPECT_EQ(fn(h, text, &bytes, as(shortField)), 0);
        EXPECT_EQ(peer.lastRequest().body, cat({head("f", "s", "k", 1), {'Z', 0, 0, 0}}));
        peer.clearScripts();
    }
}

TEST_F(ConfigFiles, ReadRepliesFollowTheTextReplyRules) {
    struct Case {
        const char* what;
        std::optional<Response> reply;  // none: a closed handle
        int32_t bytes;
        int32_t result, bytesAfter;
        std::u16string text;
    };
    // Five characters need 10 bytes plus 2 for the terminator, so a 10-byte buffer fails with
    // length 0. When the narrow reply alone exceeds the buffer, 40 bytes against 20, the length
    // reports the need instead: (40 + 1) * 2 = 82.
    const Case cases[] = {
        {"an empty reply keeps the length", ok(-3409), 64, -3409, 64, u""},
        {"a negative result delivers its text", okText("why", -3409), 64, -3409, 6, u"why"},
        {"the text and its terminator must fit", okText("abcde"), 10, -1107, 0, u""},
        {"a reply longer than the buffer", okText(std::string(40, 'x')), 20, -1107, 82, u""},
        {"a closed handle", std::nullopt, 64, -6031, 0, u""},
    };
    const auto e = entry(u"f", u"s", u"k", 8, u"v");
    for (const Case& c : cases) {
        if (c.reply) peer.scriptOnce(*c.reply);
        std::vector<TOV_WCHAR> buf(64, u'#');
        int32_t bytes = c.bytes;
        EXPECT_EQ(TOV_INIReadString(c.reply ? h : h + 1, buf.data(), &bytes, as(e)), c.result)
            << c.what;
        EXPECT_EQ(bytes, c.bytesAfter) << c.what;
        EXPECT_EQ(std::u16string(buf.data()), c.text) << c.what;
        // Checking starts at the first unit behind the length passed in, for example unit 5 for 10
        // bytes, and runs to the end of the 64 units.
        for (size_t i = static_cast<size_t>(c.bytes / 2); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], u'#') << c.what;
    }
    const size_t before = peer.requestCount();
    TOV_WCHAR text[8];
    int32_t bytes = sizeof text;
    EXPECT_EQ(TOV_INIReadString(h, text, &bytes, nullptr), -1);
    EXPECT_EQ(TOV_INIReadStruct(h, nullptr, &bytes, as(e)), -1);
    EXPECT_EQ(TOV_INIReadString(h, text, nullptr, as(e)), -1);
    // The read forms check the length as the write forms do, although they never send a value of
    // that length.
    const auto negative = entry(u"f", u"s", u"k", -4, u"v");
    EXPECT_EQ(TOV_INIReadString(h, text, &bytes, as(negative)), -1100);
    EXPECT_EQ(peer.requestCount(), before);
}
