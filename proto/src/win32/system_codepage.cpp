// Code pages other than UTF-8 through the system's converters. The whole text is converted in
// one call when the code page takes all of it; otherwise it is walked character by character, so
// that each unmappable character and each broken byte sequence gets its one replacement, the
// same as the iconv build gives.
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codepage_detail.h"

namespace quirn::codepage::detail {
namespace {

// The Windows number of a code page named as in iconv; 0 when the name is not one we know.
UINT numberFor(const std::string& name) {
    std::string s = name;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Alias {
        const char* name;
        UINT number;
    };
    static constexpr Alias kAliases[] = {
        {"GBK", 936},     {"CP936", 936},      {"GB2312", 936},       {"GB18030", 54936},
        {"BIG5", 950},    {"SHIFT_JIS", 932},  {"SJIS", 932},         {"EUC-KR", 949},
        {"ASCII", 20127}, {"US-ASCII", 20127}, {"ISO-8859-1", 28591}, {"LATIN1", 28591},
    };
    for (const Alias& a : kAliases)
        if (s == a.name) return a.number;
    if (s.rfind("CP", 0) == 0 && s.size() > 2) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(s.c_str() + 2, &end, 10);
        if (*end == 0 && n > 0 && n < 65536) return static_cast<UINT>(n);
    }
    return 0;
}

UINT usableCodePage(const std::string& name) {
    const UINT cp = numberFor(name);
    return cp != 0 && IsValidCodePage(cp) ? cp : 0;
}

const wchar_t* asWin(const char16_t* s) {
    return reinterpret_cast<const wchar_t*>(s);
}

// Some code pages refuse WC_NO_BEST_FIT_CHARS and the used-default flag (GB18030, the ISO-2022
// family, UTF-7): they map every character, so the plain call is the same contract there.
int narrowFromWin(UINT cp, const char16_t* src, int len, char* dst, int cap, bool* lossy) {
    BOOL usedDefault = FALSE;
    const char defaultChar[2] = {kNarrowReplacement, 0};
    int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, asWin(src), len, dst, cap, defaultChar,
                                &usedDefault);
    if (n == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
        usedDefault = FALSE;
        n = WideCharToMultiByte(cp, 0, asWin(src), len, dst, cap, nullptr, nullptr);
    }
    *lossy = usedDefault != FALSE;
    return n;
}

}  // namespace

int systemFromWide(const std::string& name, const char16_t* src, int len, char* dst, int cap) {
    const UINT cp = usableCodePage(name);
    if (cp == 0) return utf8FromWide(src, len, dst, cap);
    if (len == 0) return 0;
    bool lossy = false;
    // Fast path: the whole text in one call, measured first so that nothing is cut.
    const int need = narrowFromWin(cp, src, len, nullptr, 0, &lossy);
    if (need > 0 && !lossy) {
        if (cap == 0) return need;
        if (need > cap) {
            dst[0] = 0;
            return 0;
        }
        return narrowFromWin(cp, src, len, dst, cap, &lossy);
    }
    // Something did not map: one character at a time, a surrogate pair as one.
    Sink<char> out{dst, cap};
    char bytes[16];
    for (int i = 0; i < len && !out.overflow;) {
        int units = 1;
        if (src[i] >= 0xD800 && src[i] <= 0xDBFF && i + 1 < len && src[i + 1] >= 0xDC00 &&
            src[i + 1] <= 0xDFFF)
            units = 2;
        const bool lone = units == 1 && src[i] >= 0xD800 && src[i] <= 0xDFFF;
        const int n = lone ? 0 : narrowFromWin(cp, src + i, units, bytes, sizeof bytes, &lossy);
        if (n <= 0 || lossy) {
            out.put(kNarrowReplacement);
        } else {
            for (int k = 0; k < n; ++k) out.put(bytes[k]);
        }
        i += units;
    }
    return out.finish();
}

int systemToWide(const std::string& name, const char* src, int len, char16_t* dst, int cap) {
    const UINT cp = usableCodePage(name);
    if (cp == 0) return wideFromUtf8(src, len, dst, cap);
    if (len == 0) return 0;
    auto* wdst = reinterpret_cast<wchar_t*>(dst);
    const int need = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, src, len, nullptr, 0);
    if (need > 0) {
        if (cap == 0) return need;
        if (need > cap) {
            dst[0] = 0;
            return 0;
        }
        return MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, src, len, wdst, cap);
    }
    // A broken sequence somewhere: take the shortest prefix at each position that converts, up
    // to the code page's longest character; a byte that starts none is one U+FFFD.
    CPINFO info{};
    const int longest =
        GetCPInfo(cp, &info) && info.MaxCharSize > 0 ? static_cast<int>(info.MaxCharSize) : 4;
    Sink<char16_t> out{dst, cap};
    wchar_t chars[8];
    for (int i = 0; i < len && !out.overflow;) {
        int taken = 0, n = 0;
        for (int k = 1; k <= longest && i + k <= len; ++k) {
            n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, src + i, k, chars, 8);
            if (n > 0) {
                taken = k;
                break;
            }
        }
        if (taken == 0) {
            out.put(kWideReplacement);
            ++i;
            continue;
        }
        for (int k = 0; k < n; ++k) out.put(static_cast<char16_t>(chars[k]));
        i += taken;
    }
    return out.finish();
}

}  // namespace quirn::codepage::detail
