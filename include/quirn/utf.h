/* UTF-8 <-> UTF-16 for the library's texts (TOV_WCHAR), as inline functions: nothing of it is
   exported, and a program may copy it as it is.

   Both functions write at most `cap` units including the terminator, always terminate when
   cap > 0, never cut a character in two, and return the units written without the terminator,
   or -1 when the text did not fit (what fitted is written and terminated). Malformed UTF-8
   becomes U+FFFD; a lone surrogate becomes U+FFFD in UTF-8. */
#ifndef QUIRN_UTF_H
#define QUIRN_UTF_H

#include <stddef.h>
#include <stdint.h>

#include "tov_base.h"

/* Decodes one UTF-8 character at s (n bytes left, n > 0); *used gets its length. A malformed
   sequence gives one U+FFFD for its longest valid start (at least one byte), as Unicode
   recommends, so overlong forms, surrogates and cut characters never decode. */
static inline uint32_t quirn_utf8_next(const unsigned char* s, size_t n, size_t* used) {
    const uint32_t c = s[0];
    size_t len, i;
    unsigned lo = 0x80, hi = 0xBF; /* the range of the second byte */
    uint32_t cp;
    if (c < 0x80) {
        *used = 1;
        return c;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *used = 1;
        return 0xFFFD;
    }
    for (i = 1; i < len; ++i) {
        const unsigned b = i < n ? s[i] : 0;
        if (i >= n || b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
            *used = i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    *used = len;
    return cp;
}

/* UTF-8 text (NUL-terminated) into UTF-16 at dst, cap units of room. */
static inline int32_t quirn_utf8_to_utf16(const char* src, TOV_WCHAR* dst, size_t cap) {
    const unsigned char* s = (const unsigned char*)src;
    size_t n = 0, out = 0;
    if (dst == NULL || cap == 0) return -1;
    while (s[n] != 0) ++n;
    while (n > 0) {
        size_t used = 0;
        const uint32_t cp = quirn_utf8_next(s, n, &used);
        const size_t units = cp >= 0x10000 ? 2 : 1;
        if (out + units >= cap) {
            dst[out] = 0;
            return -1;
        }
        if (units == 2) {
            dst[out++] = (TOV_WCHAR)(0xD800 + ((cp - 0x10000) >> 10));
            dst[out++] = (TOV_WCHAR)(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            dst[out++] = (TOV_WCHAR)cp;
        }
        s += used;
        n -= used;
    }
    dst[out] = 0;
    return (int32_t)out;
}

/* UTF-16 text (terminated by a 0 unit) into UTF-8 at dst, cap bytes of room. */
static inline int32_t quirn_utf16_to_utf8(const TOV_WCHAR* src, char* dst, size_t cap) {
    size_t out = 0;
    if (dst == NULL || cap == 0) return -1;
    for (; *src != 0; ++src) {
        uint32_t cp = *src;
        unsigned char b[4];
        size_t len, i;
        if (cp >= 0xD800 && cp <= 0xDBFF && src[1] >= 0xDC00 && src[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t)(src[1] - 0xDC00);
            ++src;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            b[0] = (unsigned char)cp;
            len = 1;
        } else if (cp < 0x800) {
            b[0] = (unsigned char)(0xC0 | (cp >> 6));
            b[1] = (unsigned char)(0x80 | (cp & 0x3F));
            len = 2;
        } else if (cp < 0x10000) {
            b[0] = (unsigned char)(0xE0 | (cp >> 12));
            b[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
            b[2] = (unsigned char)(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            b[0] = (unsigned char)(0xF0 | (cp >> 18));
            b[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
            b[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
            b[3] = (unsigned char)(0x80 | (cp & 0x3F));
            len = 4;
        }
        if (out + len >= cap) {
            dst[out] = 0;
            return -1;
        }
        for (i = 0; i < len; ++i) dst[out++] = (char)b[i];
    }
    dst[out] = 0;
    return (int32_t)out;
}

#endif
