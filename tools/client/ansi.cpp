/*
 * Converts server text to UTF-8 by one of two routes, picked once per process from the code-page
 * setting. An empty code-page name means the input is UTF-8 already and only needs repair;
 * otherwise iconv converts it through one descriptor that later calls share under a mutex. When
 * iconv cannot open the code page, the bytes come back unchanged.
 */
#include "ansi.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "text.h"

namespace qcli {

std::string codePageName(const char* setting) {
    if (setting == nullptr || *setting == 0) return "GBK";
    char* end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    // A setting counts as a number only when strtol consumes all of it: 1252 gives CP1252, while
    // 1252x is passed on as an iconv name.
    if (end != setting && *end == 0) {
        if (n == 65001) return "";
        if (n == 936 || n == 0) return "GBK";
        if (n == 20127) return "ASCII";
        return "CP" + std::to_string(n);
    }
    std::string upper = setting;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "UTF-8" || upper == "UTF8") return "";
    return setting;
}

std::string ansiToUtf8(std::string_view ansi) {
    static const std::string name = codePageName(std::getenv("QUIRN_ANSI_CODEPAGE"));
    if (name.empty()) {
        // Already UTF-8: only broken sequences are replaced.
        std::string out;
        for (size_t pos = 0; pos < ansi.size();) {
            const size_t from = pos;
            const char32_t c = nextCodePoint(ansi, pos);
            // A genuine U+FFFD in the input takes three bytes and is copied as it stands; a length
            // of one marks a broken byte.
            if (c == 0xFFFD && pos - from == 1)
                out += "\xEF\xBF\xBD";
            else
                out.append(ansi.substr(from, pos - from));
        }
        return out;
    }
    static std::mutex mu;
    static iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(ansi);
    std::lock_guard<std::mutex> lock(mu);
    // The shared descriptor may still hold shift state from the previous text, so it is reset
    // first.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    char chunk[4096];
    char* in = const_cast<char*>(ansi.data());
    size_t inLeft = ansi.size();
    while (inLeft > 0) {
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(chunk, static_cast<size_t>(o - chunk));
        // E2BIG only means that chunk is full; the loop goes round with the input that is left.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // One byte that does not convert (or a sequence cut at the end) is replaced.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace qcli
