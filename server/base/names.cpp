#include "base/names.h"

#include <string>

#include "base/ansi_text.h"

namespace quirnd {

namespace {
// Length of the UTF-8 sequence that starts with byte b (1 for anything unexpected).
size_t seqLen(unsigned char b) {
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}
}  // namespace

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isValidName(std::string_view s, size_t maxBytes) {
    if (s.empty() || s.size() > maxBytes || !isValidUtf8(s)) return false;
    if (s[0] >= '0' && s[0] <= '9') return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_';
            if (!ok) return false;
            ++i;
            continue;
        }
        const size_t n = seqLen(c);
        // U+0080..U+00BF (controls and Latin-1 signs), U+3000 (ideographic space) and
        // U+FFFD (a character that did not convert) are not name characters.
        const std::string_view ch = s.substr(i, n);
        if ((c == 0xC2) || ch == "\u3000" || ch == "\uFFFD") return false;
        i += n;
    }
    return true;
}

}  // namespace quirnd
