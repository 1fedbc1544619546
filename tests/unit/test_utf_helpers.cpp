// quirn/utf.h, the public inline UTF-8 <-> UTF-16 converters: bounded by the caller's room,
// always terminated, never cutting a character, and total on malformed input.
#include <gtest/gtest.h>

#include <string>

#include "quirn/utf.h"

namespace {

std::u16string wide(const TOV_WCHAR* w) {
    std::u16string s;
    while (*w != 0) s += static_cast<char16_t>(*w++);
    return s;
}

TEST(UtfHelpers, Utf8ToUtf16) {
    struct Case {
        const char* in;
        size_t cap;
        int32_t rc;
        std::u16string out;
    };
    const Case cases[] = {
        {"abc", 8, 3, u"abc"},
        {"Grüße 汉字", 16, 8, u"Grüße 汉字"},
        {"\xF0\x9F\x98\x80!", 8, 3, u"\U0001F600!"},  // a surrogate pair
        {"abc", 3, -1, u"ab"},                        // room for two and the terminator
        {"a\xF0\x9F\x98\x80", 3, -1, u"a"},           // the pair does not fit: not half of it
        {"\xFF"
         "a",
         8, 2, u"\uFFFDa"},                             // not UTF-8
        {"\xE6\xB1", 8, 1, u"\uFFFD"},                  // a cut character
        {"\xC0\xAF", 8, 2, u"\uFFFD\uFFFD"},            // an overlong form
        {"\xED\xA0\x80", 8, 3, u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"", 1, 0, u""},
    };
    for (const auto& c : cases) {
        TOV_WCHAR buf[17];  // the room of every case and one guard unit
        for (auto& u : buf) u = 0x7777;
        EXPECT_EQ(quirn_utf8_to_utf16(c.in, buf, c.cap), c.rc) << c.in;
        EXPECT_EQ(wide(buf), c.out) << c.in;
        EXPECT_EQ(buf[c.cap], 0x7777) << "wrote past the room: " << c.in;
    }
    TOV_WCHAR one[1];
    EXPECT_EQ(quirn_utf8_to_utf16("x", one, 0), -1);
    EXPECT_EQ(quirn_utf8_to_utf16("x", nullptr, 4), -1);
}

TEST(UtfHelpers, Utf16ToUtf8) {
    struct Case {
        std::u16string in;
        size_t cap;
        int32_t rc;
        std::string out;
    };
    const Case cases[] = {
        {u"abc", 8, 3, "abc"},
        {u"汉字", 8, 6, "汉字"},
        {u"\U0001F600", 8, 4, "\xF0\x9F\x98\x80"},
        {u"汉字", 6, -1, "汉"},  // the second character needs 3 more and the terminator
        {std::u16string(1, u'\xD800') + u"a", 8, 4,
         "\xEF\xBF\xBD"
         "a"},  // a lone surrogate
        {u"", 1, 0, ""},
    };
    for (const auto& c : cases) {
        std::u16string in = c.in;
        std::basic_string<TOV_WCHAR> w(in.begin(), in.end());
        char buf[16];
        for (auto& b : buf) b = '#';
        EXPECT_EQ(quirn_utf16_to_utf8(w.c_str(), buf, c.cap), c.rc);
        EXPECT_EQ(std::string(buf), c.out);
        EXPECT_EQ(buf[c.cap], '#') << "wrote past the room";
    }
}

}  // namespace
