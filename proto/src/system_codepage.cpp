// Code pages other than UTF-8 through iconv, one descriptor pair per thread and code page.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "codepage_detail.h"

namespace quirn::codepage::detail {
namespace {

// iconv_open's failure value, spelled once.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)

// Owns both descriptors and closes them when it is reset or its thread ends. A copy would close
// them a second time, so it is passed by reference.
struct Converter {
    std::string name;
    iconv_t toNarrow = kNoIconv;
    iconv_t toWide = kNoIconv;
    void reset() {
        if (toNarrow != kNoIconv) iconv_close(toNarrow);
        if (toWide != kNoIconv) iconv_close(toWide);
        toNarrow = toWide = kNoIconv;
    }
    ~Converter() { reset(); }
};

// Each thread keeps two slots and replaces them in turn, so alternating between two code pages
// opens nothing new. A slot whose narrow descriptor failed to open never counts as a hit and is
// tried again. The returned reference holds until a later call reuses the slot.
Converter& converterFor(const std::string& name) {
    thread_local Converter cache[2];
    thread_local unsigned next = 0;
    for (auto& c : cache)
        if (c.name == name && c.toNarrow != kNoIconv) return c;
    Converter& c = cache[next++ % 2];
    c.reset();
    c.name = name;
    c.toNarrow = iconv_open(name.c_str(), "UTF-16LE");
    c.toWide = iconv_open("UTF-16LE", name.c_str());
    return c;
}

}  // namespace

int systemFromWide(const std::string& name, const char16_t* src, int len, char* dst, int cap) {
    Converter& cv = converterFor(name);
    if (cv.toNarrow == kNoIconv) return utf8FromWide(src, len, dst, cap);
    // The all-null call returns the descriptor to its initial state, since the cached one may
    // carry state over from an earlier text.
    iconv(cv.toNarrow, nullptr, nullptr, nullptr, nullptr);
    Sink<char> out{dst, cap};
    char chunk[256];
    char* in = const_cast<char*>(reinterpret_cast<const char*>(src));
    size_t inLeft = static_cast<size_t>(len) * 2;
    while (inLeft > 0 && !out.overflow) {
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        const size_t r = iconv(cv.toNarrow, &in, &inLeft, &o, &oLeft);
        // Saved at once, before another call can change errno.
        const int err = errno;
        // iconv may have converted a good stretch before it stopped, so its output is delivered
        // before any replacement is added.
        for (char* p = chunk; p < o; ++p) out.put(*p);
        if (r != static_cast<size_t>(-1)) break;
        // Only the chunk was full; in and inLeft have already advanced, so the next round resumes
        // there.
        if (err == E2BIG) continue;
        // Unmappable or broken input: one replacement per UTF-16 unit (a surrogate pair counts
        // once), as the system converter does.
        out.put(kNarrowReplacement);
        size_t skip = 2;
        if (inLeft >= 4) {
            char16_t u0, u1;
            std::memcpy(&u0, in, 2);
            std::memcpy(&u1, in + 2, 2);
            if (u0 >= 0xD800 && u0 <= 0xDBFF && u1 >= 0xDC00 && u1 <= 0xDFFF) skip = 4;
        }
        // A single leftover byte must not make the unsigned count wrap around.
        if (skip > inLeft) skip = inLeft;
        in += skip;
        inLeft -= skip;
        iconv(cv.toNarrow, nullptr, nullptr, nullptr, nullptr);
    }
    return out.finish();
}

int systemToWide(const std::string& name, const char* src, int len, char16_t* dst, int cap) {
    Converter& cv = converterFor(name);
    if (cv.toWide == kNoIconv) return wideFromUtf8(src, len, dst, cap);
    iconv(cv.toWide, nullptr, nullptr, nullptr, nullptr);
    Sink<char16_t> out{dst, cap};
    char chunk[512];
    char* in = const_cast<char*>(src);
    size_t inLeft = static_cast<size_t>(len);
    while (inLeft > 0 && !out.overflow) {
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        const size_t r = iconv(cv.toWide, &in, &inLeft, &o, &oLeft);
        const int err = errno;
        // A UTF-16 unit takes two bytes, and a character beyond U+FFFF arrives as two units that
        // are stored one after the other.
        for (char* p = chunk; p + 1 < o; p += 2) {
            char16_t u;
            std::memcpy(&u, p, 2);
            out.put(u);
        }
        if (r != static_cast<size_t>(-1)) break;
        if (err == E2BIG) continue;
        out.put(kWideReplacement);
        // Skipping just one byte lets the next one be tried as the start of a character.
        ++in;
        --inLeft;
        iconv(cv.toWide, nullptr, nullptr, nullptr, nullptr);
    }
    return out.finish();
}

}  // namespace quirn::codepage::detail
