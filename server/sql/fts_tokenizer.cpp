/*
 * Cuts text into tokens for SQLite's FTS5 and registers the cutter on a connection. In the default
 * mode a loop decodes one character, folds it and classifies it, then extends the current word or
 * ends it; with the words option a WordBreaker finds the words instead. Both modes fold through
 * foldChar, as does foldWord, so the same word gives the same token on each path. Offsets handed
 * to FTS5 are byte positions in the original text, not in the folded token.
 */
#include "sql/fts_tokenizer.h"

#include "proto/record_text.h"
#include "sql/segmentation.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace quirnd {
namespace {

// FTS5 hands out its API by writing through a pointer bound under the type name "fts5_api_ptr", so
// the step matters and its row does not. The result is null when the fts5() function is missing.
fts5_api* fts5Api(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s, nullptr) != SQLITE_OK) return nullptr;
    sqlite3_bind_pointer(s, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(s);
    sqlite3_finalize(s);
    return api;
}

enum class Kind { kSeparator, kWord, kSingle };

// Expects a folded character: full-width letters and digits have become ASCII by then, and what is
// left of their block here is mostly punctuation.
Kind classify(uint32_t c) {
    if (c < 0x80) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return alnum ? Kind::kWord : Kind::kSeparator;
    }
    // U+FFFD separates, so an invalid byte ends a word instead of joining it.
    if (c < 0xC0 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) ||
        (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF0F) ||
        (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
        (c >= 0xFF5B && c <= 0xFF65) || c == 0xFFFD)
        return Kind::kSeparator;
    if ((c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3040 && c <= 0x312F) ||
        (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x3FFFF))
        return Kind::kSingle;
    return Kind::kWord;
}

// Decodes one UTF-8 character at p (n bytes left); an invalid byte reads as U+FFFD, 1 byte.
uint32_t decode(const unsigned char* p, int n, int& len) {
    const unsigned b = p[0];
    int need;
    uint32_t c;
    if (b < 0x80) {
        len = 1;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        need = 1, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        need = 2, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        need = 3, c = b & 0x07;
    } else {
        len = 1;
        return 0xFFFD;
    }
    // The sequence takes need + 1 bytes; one cut off by the end of the text must not be read past
    // it.
    if (n <= need) {
        len = 1;
        return 0xFFFD;
    }
    for (int j = 1; j <= need; ++j) {
        // Only the lead byte is consumed, so C3 41 reads as U+FFFD and then 'A' is still seen.
        if ((p[j] & 0xC0) != 0x80) {
            len = 1;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E4 B8 AD goes 4, 0x138, 0x4E2D.
        c = (c << 6) | (p[j] & 0x3F);
    }
    len = need + 1;
    return c;
}

using quirn::recordtext::appendUtf8;

// Full-width letters and digits count as their ASCII forms, ASCII letters as lower case.
uint32_t foldChar(uint32_t c) {
    // U+FF21 less 0xFEE0 is 0x41 'A', which the next step makes 'a'. Letters outside ASCII keep
    // their case.
    if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
        (c >= 0xFF41 && c <= 0xFF5A))
        c -= 0xFEE0;
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

struct Tokenizer {
    // An index of words (the table option) cuts text with the word segmenter; the default
    // makes every CJK character a token of its own.
    std::unique_ptr<WordBreaker> words;
};

// On success FTS5 owns the tokenizer until destroy; on an error the unique_ptr frees it and *out
// stays unset.
int create(void*, const char** args, int nArgs, Fts5Tokenizer** out) {
    auto t = std::make_unique<Tokenizer>();
    for (int i = 0; i < nArgs; ++i) {
        if (std::strcmp(args[i], kWordsOption) != 0) return SQLITE_ERROR;
        t->words = std::make_unique<WordBreaker>();
        if (!t->words->ready()) return SQLITE_ERROR;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(t.release());
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer* t) {
    delete reinterpret_cast<Tokenizer*>(t);
}

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// rc outlives the callback to carry a token error out; text without words leaves it SQLITE_OK.
int tokenizeWords(WordBreaker& breaker, void* ctx, const char* text, int nText, TokenFn token) {
    const std::string_view all(text, static_cast<size_t>(nText));
    int rc = SQLITE_OK;
    breaker.each(all, nullptr, [&](const Word& w) {
        const std::string folded = foldWord(all.substr(w.begin, w.end - w.begin));
        rc = token(ctx, 0, folded.data(), static_cast<int>(folded.size()),
                   static_cast<int>(w.begin), static_cast<int>(w.end));
        return rc == SQLITE_OK;
    });
    return rc;
}

// "ab中c" gives ab at 0-2, 中 at 2-5 and c at 5-6.
int tokenize(Fts5Tokenizer* self, void* ctx, int, const char* text, int nText, TokenFn token) {
    auto* t = reinterpret_cast<Tokenizer*>(self);
    if (t->words) return tokenizeWords(*t->words, ctx, text, nText, token);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::string word;
    int wordStart = 0;
    auto flush = [&](int end) -> int {
        if (word.empty()) return SQLITE_OK;
        const int rc = token(ctx, 0, word.data(), static_cast<int>(word.size()), wordStart, end);
        word.clear();
        return rc;
    };
    int i = 0;
    while (i < nText) {
        int len = 1;
        const uint32_t c = foldChar(decode(p + i, nText - i, len));
        switch (classify(c)) {
            case Kind::kSeparator: {
                const int rc = flush(i);
                if (rc != SQLITE_OK) return rc;
                break;
            }
            case Kind::kWord:
                // The start is kept because folding can shorten a word: a full-width letter takes
                // three bytes in the text and one in the token.
                if (word.empty()) wordStart = i;
                appendUtf8(word, c);
                break;
            case Kind::kSingle: {
                // The pending word goes first, so tokens reach FTS5 in text order.
                int rc = flush(i);
                if (rc != SQLITE_OK) return rc;
                rc = token(ctx, 0, text + i, len, i, i + len);
                if (rc != SQLITE_OK) return rc;
                break;
            }
        }
        i += len;
    }
    // A word that runs to the end of the text has no separator to flush it.
    return flush(nText);
}

}  // namespace

std::string foldWord(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const int n = static_cast<int>(std::min<size_t>(utf8.size(), INT32_MAX));
    std::string out;
    out.reserve(utf8.size());
    for (int i = 0; i < n;) {
        int len = 1;
        // An invalid byte grows to the three bytes of U+FFFD, so the result can exceed the
        // reserved size.
        appendUtf8(out, foldChar(decode(p + i, n - i, len)));
        i += len;
    }
    return out;
}

// The registration belongs to this connection alone. FTS5 copies the struct of functions, so a
// local one will do.
bool registerTokenizer(sqlite3* db) {
    fts5_api* api = fts5Api(db);
    if (api == nullptr) return false;
    fts5_tokenizer t{create, destroy, tokenize};
    return api->xCreateTokenizer(api, kTokenizerName, nullptr, &t, nullptr) == SQLITE_OK;
}

}  // namespace quirnd
