/*
 * Moves text between the ANSI code page and UTF-8 by way of UTF-16; text that is all ASCII comes
 * back unchanged without a conversion. Cutting to a byte limit repeats the conversion on ever
 * shorter text. SQL is sorted into one of the two encodings by its flag bits or, without them, by
 * a strict UTF-8 check.
 */
#include "base/ansi_text.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "proto/codepage.h"

namespace quirnd {

using quirn::codepage::kCodePageAnsi;
using quirn::codepage::kCodePageUtf8;
using quirn::codepage::narrowToWide;
using quirn::codepage::wideToNarrow;

namespace {
// Each step runs twice, first with a null buffer to learn the size, then to fill. A step that
// yields nothing gives an empty string, the same as empty input does.
std::string convert(unsigned from, unsigned to, std::string_view in) {
    if (in.empty()) return {};
    const int len = static_cast<int>(in.size());
    const int units = narrowToWide(from, in.data(), len, nullptr, 0);
    if (units <= 0) return {};
    std::u16string wide(static_cast<size_t>(units), u'\0');
    const int w = narrowToWide(from, in.data(), len, wide.data(), units);
    if (w <= 0) return {};
    const int bytes = wideToNarrow(to, wide.data(), w, nullptr, 0);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    const int n = wideToNarrow(to, wide.data(), w, out.data(), bytes);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool allAscii(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // Tests the top bit of eight bytes at once, so byte order does not matter; memcpy allows
        // an unaligned start. Eleven bytes take one round here and three in the tail loop.
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}
}  // namespace

bool isAscii(std::string_view s) {
    return allAscii(s);
}

std::string ansiToUtf8(std::string_view ansi) {
    if (allAscii(ansi)) return std::string(ansi);
    return convert(kCodePageAnsi, kCodePageUtf8, ansi);
}

std::string utf8ToAnsi(std::string_view utf8) {
    if (allAscii(utf8)) return std::string(utf8);
    return convert(kCodePageUtf8, kCodePageAnsi, utf8);
}

std::string ansiFit(std::string_view utf8, size_t maxBytes) {
    std::string out = utf8ToAnsi(utf8);
    while (out.size() > maxBytes && !utf8.empty()) {
        // Drop the last character and convert again: names are short.
        size_t cut = utf8.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
        // With three characters of 3 UTF-8 and 2 ANSI bytes each and maxBytes 5, 6 is too many;
        // cut goes from 8 back to 6, and the rest takes 4.
        utf8 = utf8.substr(0, cut);
        out = utf8ToAnsi(utf8);
    }
    if (out.size() > maxBytes) out.clear();
    return out;
}

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint32_t c, min;
        if ((b & 0xE0) == 0xC0) {
            need = 1, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3, c = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The lead byte counts too: E4 BD at the end leaves 2 bytes with need 2, so it is refused.
        if (n - i <= need) return false;
        for (size_t j = 1; j <= need; ++j) {
            if ((p[i + j] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + j] & 0x3F);
        }
        // min refuses overlong forms: C0 80 decodes to 0, below 0x80.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += need + 1;
    }
    return true;
}

bool sqlIsUtf8(const std::vector<uint8_t>& body, uint16_t sub) {
    // Tested first, so UTF-8 wins when both bits are set.
    if (sub & 0x200) return true;
    if (sub & 0x100) return false;
    std::string_view raw(reinterpret_cast<const char*>(body.data()), body.size());
    return isValidUtf8(raw.substr(0, raw.find('\0')));
}

std::string sqlText(const std::vector<uint8_t>& body, uint16_t sub) {
    std::string raw(body.begin(), body.end());
    if (const size_t z = raw.find('\0'); z != std::string::npos) raw.resize(z);
    return sqlIsUtf8(body, sub) ? raw : ansiToUtf8(raw);
}

}  // namespace quirnd
