/*
 * Writes and reads a text format of lines with tab-separated fields. On the way out, backslash,
 * tab, line feed and carriage return are escaped, which leaves the raw tab and line feed free to
 * act as separators. On the way in, parse splits on those raw characters first and parseField then
 * undoes the escapes of each piece, also recognising the null and hexadecimal forms.
 */
#include "proto/record_text.h"

#include <cstdint>
#include <cstring>

namespace quirn::recordtext {

// The caller must pass a valid code point, as neither surrogates nor the upper limit are checked
// here. The byte count follows from the value: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {
// Whether any byte of the 8 in w is one of the four the format escapes (a word at a time:
// most values have none, and are copied whole).
bool hasSpecial(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto hasByte = [&](uint64_t b) {
        // The exclusive or turns a byte equal to b into zero. Subtracting one from each byte then
        // sets the high bit of a zero byte, and ~x discards bytes whose high bit was set already,
        // so the result is nonzero exactly when some byte matched.
        const uint64_t x = w ^ (ones * b);
        return ((x - ones) & ~x & highs) != 0;
    };
    return hasByte('\\') || hasByte('\t') || hasByte('\n') || hasByte('\r');
}
}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
    // from marks the start of the run not yet copied. For a, tab, b the run "a" is written at the
    // tab, followed by the escape, and the closing append adds "b".
    size_t from = 0, i = 0;
    const size_t n = text.size();
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            // memcpy allows a load from any address, since i need not be a multiple of 8.
            std::memcpy(&w, text.data() + i, 8);
            if (!hasSpecial(w)) {
                i += 8;
                continue;
            }
        }
        const char c = text[i];
        const char* e = c == '\\'   ? "\\\\"
                        : c == '\t' ? "\\t"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                                    : nullptr;
        ++i;
        if (e == nullptr) continue;
        out.append(text.data() + from, i - 1 - from);
        out.append(e, 2);
        from = i;
    }
    out.append(text.data() + from, n - from);
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// The null mark and the \x prefix are tested before ordinary escapes, which accept neither. An
// empty field is an empty text, not null. On false, out may hold a partly decoded value.
bool parseField(std::string_view f, Field& out) {
    out = Field{};
    if (f == "\\N") {
        out.isNull = true;
        return true;
    }
    // Two hex digits make one byte, so \x4142 yields "AB" and \x alone yields an empty blob. An
    // odd size means a digit without its partner.
    if (f.size() >= 2 && f[0] == '\\' && f[1] == 'x') {
        if (f.size() % 2 != 0) return false;
        out.isBlob = true;
        out.bytes.reserve((f.size() - 2) / 2);
        for (size_t i = 2; i < f.size(); i += 2) {
            const int h = hexDigit(f[i]), l = hexDigit(f[i + 1]);
            if (h < 0 || l < 0) return false;
            out.bytes += static_cast<char>(h * 16 + l);
        }
        return true;
    }
    out.bytes.reserve(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '\\') {
            out.bytes += f[i];
            continue;
        }
        // A backslash as the last character has nothing to escape, and this test also keeps the
        // read below in bounds.
        if (++i == f.size()) return false;
        switch (f[i]) {
            case '\\':
                out.bytes += '\\';
                break;
            case 't':
                out.bytes += '\t';
                break;
            case 'n':
                out.bytes += '\n';
                break;
            case 'r':
                out.bytes += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

// badLine counts from 1 and is set only on failure, when lines still holds the lines parsed before
// it. A final line feed adds no extra line, while an empty line in between becomes one line with a
// single empty field.
bool parse(std::string_view text, std::vector<Line>& lines, size_t& badLine) {
    lines.clear();
    size_t pos = 0, lineNo = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Accepts CR LF line ends. A carriage return that is part of a value is written as an
        // escape and is not affected.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNo;
        Line fields;
        size_t fpos = 0;
        for (;;) {
            const size_t tab = line.find('\t', fpos);
            const std::string_view f = line.substr(
                fpos, tab == std::string_view::npos ? std::string_view::npos : tab - fpos);
            fields.emplace_back();
            if (!parseField(f, fields.back())) {
                badLine = lineNo;
                return false;
            }
            if (tab == std::string_view::npos) break;
            fpos = tab + 1;
        }
        lines.push_back(std::move(fields));
        pos = end + 1;
    }
    return true;
}

}  // namespace quirn::recordtext
