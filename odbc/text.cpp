// Text at the driver's borders: UTF-8 inside, UTF-16 for the W entry points and the library,
// and the check that a text fits the server's code page.
#include <cstring>

#include "driver.h"
#include "proto/codepage.h"
#include "quirn/utf.h"

namespace qodbc {

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t n = utf8.size();
    while (n > 0) {
        size_t used = 0;
        const uint32_t cp = quirn_utf8_next(s, n, &used);
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        s += used;
        n -= used;
    }
    return out;
}

std::string toUtf8(std::u16string_view w) {
    std::string out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        uint32_t cp = w[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
            w[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(w[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string toUtf8(const char16_t* text, size_t maxUnits) {
    size_t n = 0;
    while (n < maxUnits && text[n] != 0) ++n;
    return toUtf8(std::u16string_view(text, n));
}

std::string narrowArg(const SQLCHAR* s, SQLINTEGER len) {
    if (s == nullptr) return {};
    const char* c = reinterpret_cast<const char*>(s);
    if (len == SQL_NTS) return std::string(c);
    if (len < 0) return {};
    return std::string(c, static_cast<size_t>(len));
}

std::string wideArg(const SQLWCHAR* s, SQLINTEGER len) {
    if (s == nullptr) return {};
    size_t n = 0;
    if (len == SQL_NTS) {
        while (s[n] != 0) ++n;
    } else if (len > 0) {
        n = static_cast<size_t>(len);
    }
    std::u16string w(n, u'\0');
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<char16_t>(s[i]);
    return toUtf8(w);
}

bool fitsCodePage(unsigned codePage, std::string_view utf8) {
    if (codePage == quirn::codepage::kCodePageUtf8 || utf8.empty()) return true;
    // Through the code page and back: a character the code page lacks comes back as '?' (or
    // as a near relative), and the text then differs from what was sent.
    const std::u16string w = toUtf16(utf8);
    if (w.size() > (1u << 28)) return false;
    const int units = static_cast<int>(w.size());
    const int need = quirn::codepage::wideToNarrow(codePage, w.data(), units, nullptr, 0);
    if (need <= 0) return false;
    std::string narrow(static_cast<size_t>(need), '\0');
    if (quirn::codepage::wideToNarrow(codePage, w.data(), units, narrow.data(), need) != need)
        return false;
    const int back = quirn::codepage::narrowToWide(codePage, narrow.data(), need, nullptr, 0);
    if (back != units) return false;
    std::u16string again(static_cast<size_t>(back), u'\0');
    if (quirn::codepage::narrowToWide(codePage, narrow.data(), need, again.data(), back) != back)
        return false;
    return again == w;
}

bool putNarrow(std::string_view text, SQLPOINTER buf, SQLLEN cap, SQLLEN* outLen) {
    if (outLen != nullptr) *outLen = static_cast<SQLLEN>(text.size());
    if (buf == nullptr || cap <= 0) return text.empty() ? true : buf == nullptr;
    const size_t room = static_cast<size_t>(cap) - 1;
    size_t n = text.size();
    bool whole = true;
    if (n > room) {
        whole = false;
        n = room;
        // Never a character cut in two: back up to the start of a UTF-8 sequence.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buf, text.data(), n);
    static_cast<char*>(buf)[n] = 0;
    return whole;
}

bool putWide(std::string_view utf8, SQLPOINTER buf, SQLLEN capBytes, SQLLEN* outBytes) {
    const std::u16string w = toUtf16(utf8);
    if (outBytes != nullptr) *outBytes = static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR));
    if (buf == nullptr || capBytes < static_cast<SQLLEN>(sizeof(SQLWCHAR)))
        return w.empty() ? true : buf == nullptr;
    const size_t room = static_cast<size_t>(capBytes) / sizeof(SQLWCHAR) - 1;
    size_t n = w.size();
    bool whole = true;
    if (n > room) {
        whole = false;
        n = room;
        if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;  // no half pair
    }
    auto* out = static_cast<SQLWCHAR*>(buf);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<SQLWCHAR>(w[i]);
    out[n] = 0;
    return whole;
}

}  // namespace qodbc
