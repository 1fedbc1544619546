/*
 * Converts text between UTF-16 and a code page chosen by number. The two public conversion calls
 * reject unusable arguments and settle the length, then run UTF-8 and plain ASCII text through the
 * converters written here. Other text goes to the system's converter under an iconv-style name.
 * The ANSI code page is shared state behind an atomic pointer: reloadAnsiCodePage swaps it from
 * the environment, and every conversion that asks for the ANSI page reads it.
 */
#include "proto/codepage.h"

#include "codepage_detail.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

namespace quirn::codepage {
namespace {

using namespace detail;

// The iconv name of the ANSI code page, or empty when it is UTF-8 (handled natively). It is
// read on every conversion, so it is an immutable text behind an atomic pointer; a replaced
// text is kept alive, since a reload only happens at load time and in tests.
const std::string kDefaultAnsi = "GBK";
std::atomic<const std::string*> g_ansi{&kDefaultAnsi};

// Accepts either a number or a name. Null or empty gives GBK, "1250" becomes "CP1250", and "utf8"
// in any letter case becomes the empty text that stands for UTF-8. Other names are returned in
// their original spelling, because the upper-case copy serves only the comparison.
std::string iconvNameFor(const char* setting) {
    if (setting == nullptr || *setting == 0) return "GBK";
    char* end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    // Both tests matter: the first rejects text without leading digits, the second rejects digits
    // followed by something else, so "8859-1" is treated as a name and not as code page 8859.
    if (end != setting && *end == 0) {
        if (n == 65001) return "";
        if (n == 936 || n == 0) return "GBK";
        if (n == 1252) return "CP1252";
        if (n == 20127) return "ASCII";
        return "CP" + std::to_string(n);
    }
    std::string s = setting;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s == "UTF-8" || s == "UTF8") return "";
    return setting;
}

// Which iconv name a code page number uses; empty means UTF-8.
std::string resolve(unsigned codePage) {
    if (codePage == kCodePageUtf8) return "";
    if (codePage == kCodePageAnsi) return *g_ansi.load(std::memory_order_acquire);
    return iconvNameFor(std::to_string(codePage).c_str());
}

bool isUtf8(unsigned codePage) {
    if (codePage == kCodePageUtf8) return true;
    if (codePage != kCodePageAnsi) return false;
    return g_ansi.load(std::memory_order_acquire)->empty();
}

int wideLength(const char16_t* s) {
    int n = 0;
    while (s[n] != 0) ++n;
    return n;
}

int narrowLength(const char* s) {
    return static_cast<int>(std::strlen(s));
}

bool allAscii(const char16_t* s, int len) {
    for (int i = 0; i < len; ++i)
        if (s[i] >= 0x80) return false;
    return true;
}
bool allAscii(const char* s, int len) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative and
    // pass for ASCII without the cast.
    for (int i = 0; i < len; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

}  // namespace

namespace detail {

// ---- UTF-8, done here because it is the hot path for SQL text ----

int utf8FromWide(const char16_t* src, int len, char* dst, int cap) {
    // With cap 0 the sink only counts, so the same loop serves for measuring and for writing. On
    // overflow the loop ends early and finish() returns 0 with an empty text in dst.
    Sink<char> out{dst, cap};
    for (int i = 0; i < len && !out.overflow; ++i) {
        uint32_t c = src[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && src[i + 1] >= 0xDC00 &&
            src[i + 1] <= 0xDFFF) {
            // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The low half is consumed here, so the loop must step over it.
            c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kWideReplacement;
        }
        if (c < 0x80) {
            out.put(static_cast<char>(c));
        } else if (c < 0x800) {
            out.put(static_cast<char>(0xC0 | (c >> 6)));
            out.put(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.put(static_cast<char>(0xE0 | (c >> 12)));
            out.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.put(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.put(static_cast<char>(0xF0 | (c >> 18)));
            out.put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.put(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out.finish();
}

int wideFromUtf8(const char* src, int len, char16_t* dst, int cap) {
    Sink<char16_t> out{dst, cap};
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    int i = 0;
    while (i < len && !out.overflow) {
        const unsigned b = s[i];
        uint32_t c;
        int need;
        uint32_t min;
        if (b < 0x80) {
            out.put(static_cast<char16_t>(b));
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            // min is the smallest value that needs this many bytes. It catches overlong forms: C0
            // 80 decodes to 0, which is below 0x80, and is replaced.
            c = b & 0x1F, need = 1, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, need = 2, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, need = 3, min = 0x10000;
        } else {
            out.put(kWideReplacement);
            ++i;
            continue;
        }
        int j = 1;
        // j ends as the number of bytes that belong together, lead included. For E4 B8 41 it stops
        // at 2, so one U+FFFD replaces E4 B8 and the 41 is then read as an ordinary "A".
        for (; j <= need && i + j < len && (s[i + j] & 0xC0) == 0x80; ++j)
            c = (c << 6) | (s[i + j] & 0x3F);
        if (j <= need || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.put(kWideReplacement);
            i += j;  // skip the lead byte and the continuation bytes that belonged to it
            continue;
        }
        i += j;
        if (c >= 0x10000) {
            // The reverse of the pairing above: 0x1F600 leaves 0xF600, whose upper ten bits 0x3D
            // give D83D and lower ten bits 0x200 give DE00.
            c -= 0x10000;
            out.put(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.put(static_cast<char16_t>(c));
        }
    }
    return out.finish();
}

}  // namespace detail

std::string ansiCodePageName() {
    const std::string& name = *g_ansi.load(std::memory_order_acquire);
    return name.empty() ? std::string("UTF-8") : name;
}

void reloadAnsiCodePage() {
    static std::mutex keepLock;
    static std::list<std::string> kept;  // earlier texts stay valid for readers still using them
    std::lock_guard g(keepLock);
    // A list never moves its elements, so pointers handed out earlier survive this insertion. The
    // text must be complete before the release store publishes it to the acquire loads.
    kept.push_back(iconvNameFor(std::getenv("QUIRN_ANSI_CODEPAGE")));
    g_ansi.store(&kept.back(), std::memory_order_release);
}

int wideToNarrow(unsigned codePage, const char16_t* src, int srcLen, char* dst, int dstCap) {
    // A return of 0 covers bad arguments as well as a result that does not fit. A null dst is
    // accepted only with dstCap 0, which asks for the size needed.
    if (src == nullptr || dstCap < 0 || (dstCap > 0 && dst == nullptr)) return 0;
    // A negative length means zero-terminated text, and the terminator is converted and counted
    // too: "ab" gives len 3. With an explicit length no terminator is added.
    const int len = srcLen < 0 ? wideLength(src) + 1 : srcLen;
    // Text in plain ASCII is the same bytes in every code page the server speaks.
    if (isUtf8(codePage) || allAscii(src, len)) return utf8FromWide(src, len, dst, dstCap);
    return systemFromWide(resolve(codePage), src, len, dst, dstCap);
}

int narrowToWide(unsigned codePage, const char* src, int srcLen, char16_t* dst, int dstCap) {
    if (src == nullptr || dstCap < 0 || (dstCap > 0 && dst == nullptr)) return 0;
    const int len = srcLen < 0 ? narrowLength(src) + 1 : srcLen;
    if (isUtf8(codePage) || allAscii(src, len)) return wideFromUtf8(src, len, dst, dstCap);
    return systemToWide(resolve(codePage), src, len, dst, dstCap);
}

}  // namespace quirn::codepage
