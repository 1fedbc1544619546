/*
 * Converts text between UTF-8 and UTF-16, measures it in terminal columns and finds characters an
 * ANSI code page would change. The loops over UTF-8 step through nextCodePoint, which moves the
 * caller's position on by at least one byte even for broken input, so they end on any text. Widths
 * come from two constant range tables searched by inTable, and ansiLoss judges a character by
 * converting it there and back. Nothing here keeps state between calls.
 */
#include "text.h"

#include "proto/codepage.h"
#include "proto/record_text.h"

#include <algorithm>
#include <iterator>

namespace qcli {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

using quirn::recordtext::appendUtf8;

// Both ends belong to the range. A table of these must stay sorted and free of overlaps, because
// inTable searches it by halves.
struct Range {
    char32_t first, last;
};

// Characters that take no column of their own: combining marks of the common scripts,
// Hangul medial and final jamo, zero-width spaces and joiners, direction marks, variation
// selectors and tags.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0000, 0xE0FFF},
};

// East Asian wide and full-width characters, and the emoji that terminals draw two columns
// wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <size_t N>
bool inTable(const Range (&table)[N], char32_t c) {
    // Finds the first range that starts after c, so only the one before it can hold c. For U+0301
    // in kZeroWidth that is {0x0483, 0x0489}, and its predecessor {0x0300, 0x036F} matches. A c
    // below the whole table gives begin, which has no predecessor to look at.
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(table) && c <= std::prev(it)->last;
}

}  // namespace

// The caller must ensure pos < s.size(), as the first byte is read unchecked.
char32_t nextCodePoint(std::string_view s, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t need;
    char32_t c, min;
    // C0 and C1 are left out since they could only start overlong forms, and F5 upwards since they
    // would pass U+10FFFF. min is the smallest value that needs this length, for the overlong test
    // below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, c = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // The lead byte counts among the bytes left, so a three-byte sequence with two left (2 <= 2)
    // is cut short.
    if (s.size() - pos <= need) {
        ++pos;
        return kReplacement;
    }
    for (size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            // Skips the lead byte alone, so the byte that broke the sequence is decoded afresh: C3
            // 41 gives U+FFFD, then 'A'.
            ++pos;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Catches what the lead byte cannot show: E0 80 80 is overlong, ED A0 80 is the surrogate
    // D800, F4 90 80 80 is 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += need + 1;
    return c;
}

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const char32_t c = nextCodePoint(utf8, pos);
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its low ten bits
            // 0x200 give DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    // Three bytes per unit is the most needed, as a surrogate pair turns two units into four
    // bytes.
    out.reserve(utf16.size() * 3);
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string toUtf8(const char16_t* text, size_t maxUnits) {
    // The bound is tested before the unit is read, so a full array without a terminator is not
    // overrun.
    size_t n = 0;
    while (n < maxUnits && text[n] != 0) ++n;
    return toUtf8(std::u16string_view(text, n));
}

size_t codePointWidth(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    // Neither table starts below 0x300, so Latin text skips both searches.
    if (c < 0x300) return 1;
    // Must come before the wide test: U+302A and U+3099, for example, are in both tables and have
    // to count 0.
    if (inTable(kZeroWidth, c)) return 0;
    return inTable(kWide, c) ? 2 : 1;
}

size_t displayWidth(std::string_view utf8) {
    size_t width = 0;
    for (size_t pos = 0; pos < utf8.size();) width += codePointWidth(nextCodePoint(utf8, pos));
    return width;
}

std::string_view fitWidth(std::string_view utf8, size_t columns) {
    size_t width = 0;
    size_t pos = 0;
    while (pos < utf8.size()) {
        size_t next = pos;
        const size_t w = codePointWidth(nextCodePoint(utf8, next));
        // A wide character is never split: two of them in three columns leave one. Zero-width
        // marks after the last character that fits still go in, since they add nothing.
        if (width + w > columns) break;
        width += w;
        pos = next;
    }
    return utf8.substr(0, pos);
}

bool isUtf8(std::string_view text, size_t* badAt) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t from = pos;
        // A genuine U+FFFD in the text takes three bytes, so a step of one byte is what marks a
        // broken sequence.
        if (nextCodePoint(text, pos) == kReplacement && pos - from == 1) {
            if (badAt != nullptr) *badAt = from;
            return false;
        }
    }
    return true;
}

char32_t ansiLoss(std::string_view utf8, bool sameCodePage) {
    namespace cp = quirn::codepage;
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) return 0;
    if (sameCodePage) {
        // The whole text at once first: what comes back as it was loses nothing.
        const std::u16string w = toUtf16(utf8);
        const int n = static_cast<int>(w.size());
        const int bytes = cp::wideToNarrow(cp::kCodePageAnsi, w.data(), n, nullptr, 0);
        if (bytes > 0) {
            std::string narrow(static_cast<size_t>(bytes), '\0');
            cp::wideToNarrow(cp::kCodePageAnsi, w.data(), n, narrow.data(), bytes);
            // The spare unit lets a result one unit too long show in the count.
            std::u16string back(w.size() + 1, u'\0');
            const int units = cp::narrowToWide(cp::kCodePageAnsi, narrow.data(), bytes, back.data(),
                                               static_cast<int>(back.size()));
            if (units == n && std::equal(w.begin(), w.end(), back.begin())) return 0;
        }
    }
    // Reached when the whole text did not come back equal, or the code pages differ; looks for the
    // first character to blame.
    for (size_t pos = 0; pos < utf8.size();) {
        const size_t from = pos;
        const char32_t c = nextCodePoint(utf8, pos);
        if (c < 0x80) continue;
        if (!sameCodePage) return c;
        // One character at a time: a code page may map a character to one that merely looks
        // like it (or to '?'), which only the way back shows.
        const std::u16string w = toUtf16(utf8.substr(from, pos - from));
        const int n = static_cast<int>(w.size());
        char narrow[16] = {};
        const int bytes = cp::wideToNarrow(cp::kCodePageAnsi, w.data(), n, narrow, sizeof narrow);
        char16_t back[8] = {};
        const int units =
            bytes > 0 ? cp::narrowToWide(cp::kCodePageAnsi, narrow, bytes, back, 8) : 0;
        // A failed conversion leaves units at 0, which never equals n, so the character counts as
        // lost.
        if (units != n || !std::equal(w.begin(), w.end(), back)) return c;
    }
    return 0;
}

std::string describeCodePoint(char32_t c) {
    static const char* hex = "0123456789ABCDEF";
    std::string digits;
    // Takes hex digits from the low end and puts each in front, padding to four: 0xE9 gives 00E9,
    // 0x1F600 gives 1F600.
    for (char32_t v = c; v != 0 || digits.size() < 4; v >>= 4)
        digits.insert(digits.begin(), hex[v & 15]);
    std::string out = "'";
    // Control characters would disturb the terminal, so their quotes stay empty and only the
    // number identifies them.
    if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) appendUtf8(out, c);
    return out + "' (U+" + digits + ")";
}

}  // namespace qcli
