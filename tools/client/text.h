// Text helpers of the command-line client: UTF-8 (the terminal's and the scripts') to and from
// UTF-16 (the library's), and the width a text takes on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qcli {

// Invalid input never fails a conversion: a broken UTF-8 sequence or a lone surrogate becomes
// U+FFFD, so that whatever the server or a script holds can still be shown.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
// A terminated UTF-16 text of at most maxUnits units (the array size of a fixed field).
std::string toUtf8(const char16_t* text, size_t maxUnits);

// Decodes the code point at text[pos] and advances pos past it (U+FFFD for a broken sequence,
// which then takes one byte).
char32_t nextCodePoint(std::string_view text, size_t& pos);

// Whether utf8 is well-formed UTF-8; badAt (when given) gets the offset of the first byte that
// is not.
bool isUtf8(std::string_view text, size_t* badAt = nullptr);

// The first character of a UTF-8 text that the ANSI code page would not carry to the server
// unchanged (0: every one is kept). A character is kept when it converts into the client's code
// page and back as it was; where the server's code page is another (sameCodePage false), only
// ASCII is.
char32_t ansiLoss(std::string_view utf8, bool sameCodePage);

// A character for a message: the character itself and its code point, as in 'é' (U+00E9).
std::string describeCodePoint(char32_t c);

// Terminal columns of one code point: 0 for combining marks and other zero-width characters,
// 2 for East Asian wide and full-width characters (CJK, Hangul, kana, full-width forms, most
// emoji), 1 otherwise. Control characters count 0 here; the formatter shows them escaped.
size_t codePointWidth(char32_t c);
// Columns of a whole UTF-8 text.
size_t displayWidth(std::string_view utf8);
// The longest prefix of text (whole code points) that takes at most columns columns.
std::string_view fitWidth(std::string_view utf8, size_t columns);

}  // namespace qcli
