#include "sql/segmentation.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <span>

#include "proto/codepage.h"
#include "proto/results.h"
#include "sql/fts_tokenizer.h"

namespace quirnd {

using quirn::codepage::kCodePageUtf8;

struct WordBreaker::State {
    std::unique_ptr<icu::BreakIterator> it;
};

WordBreaker::WordBreaker() : state_(std::make_unique<State>()) {
    UErrorCode e = U_ZERO_ERROR;
    // The root locale's word rules carry the dictionaries for Chinese, Japanese, Thai and the
    // other languages written without spaces.
    state_->it.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), e));
    if (U_FAILURE(e)) state_->it.reset();
}

WordBreaker::~WordBreaker() = default;

bool WordBreaker::ready() const {
    return state_->it != nullptr;
}

std::vector<Word> WordBreaker::words(std::string_view utf8) {
    std::vector<Word> out;
    icu::BreakIterator* it = state_->it.get();
    if (it == nullptr || utf8.empty() || utf8.size() > static_cast<size_t>(INT32_MAX)) return out;
    UErrorCode e = U_ZERO_ERROR;
    // The iterator walks the UTF-8 bytes themselves, so its boundaries are byte offsets.
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &e);
    if (U_FAILURE(e)) return out;
    it->setText(text, e);
    if (U_SUCCESS(e)) {
        int32_t start = it->first();
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE;
             start = end, end = it->next()) {
            // Spaces, punctuation and symbols have the status of no word (below 100); numbers,
            // letters, kana and ideographs are words.
            if (it->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
            out.push_back(Word{static_cast<size_t>(start), static_cast<size_t>(end), false});
        }
    }
    // The iterator keeps a shallow reference to the text: it must let go before the text goes.
    e = U_ZERO_ERROR;
    UText* empty = utext_openUTF8(nullptr, "", 0, &e);
    it->setText(empty, e);
    utext_close(text);
    utext_close(empty);
    return out;
}

WordBreaker& threadBreaker() {
    thread_local WordBreaker breaker;
    return breaker;
}

Terms::Terms(const std::vector<std::string>& utf8) {
    std::vector<std::string> folded;
    folded.reserve(utf8.size());
    for (const auto& t : utf8) {
        std::string f = foldWord(t);
        if (!f.empty()) folded.push_back(std::move(f));
    }
    std::sort(folded.begin(), folded.end());
    folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
    // Breadth first, so that the children of a node are made one after the other: each node
    // stands for the terms [lo, hi) that share its first depth bytes (the sort puts a term that
    // ends at the node first among them).
    struct Span {
        uint32_t node;
        size_t lo, hi, depth;
    };
    std::vector<Span> todo{{0, 0, folded.size(), 0}};
    for (size_t next = 0; next < todo.size(); ++next) {
        const Span at = todo[next];
        size_t i = at.lo;
        if (i < at.hi && folded[i].size() == at.depth) {
            nodes_[at.node].term = true;
            ++i;
        }
        nodes_[at.node].first = static_cast<uint32_t>(nodes_.size());
        uint16_t count = 0;
        while (i < at.hi) {
            const char b = folded[i][at.depth];
            size_t j = i + 1;
            while (j < at.hi && folded[j][at.depth] == b) ++j;
            todo.push_back({static_cast<uint32_t>(nodes_.size()), i, j, at.depth + 1});
            nodes_.push_back(Node{});
            labels_.push_back(static_cast<uint8_t>(b));
            ++count;
            i = j;
        }
        nodes_[at.node].count = count;
    }
    nodes_.shrink_to_fit();
    labels_.shrink_to_fit();
}

uint32_t Terms::walk(uint32_t node, std::string_view bytes) const {
    for (const char c : bytes) {
        const Node& n = nodes_[node];
        const auto* begin = labels_.data() + n.first;
        const auto* end = begin + n.count;
        const auto* it = std::lower_bound(begin, end, static_cast<uint8_t>(c));
        if (it == end || *it != static_cast<uint8_t>(c)) return kNone;
        node = static_cast<uint32_t>(it - labels_.data());
    }
    return node;
}

bool Terms::contains(std::string_view folded) const {
    const uint32_t n = walk(0, folded);
    return n != kNone && nodes_[n].term;
}

std::vector<Word> Terms::apply(std::string_view text, std::vector<Word> words) const {
    if (empty()) return words;
    // Folding goes character by character, so the folded form of words next to each other is
    // their folded forms one after the other.
    std::vector<std::string> folded;
    folded.reserve(words.size());
    for (const Word& w : words) folded.push_back(foldWord(text.substr(w.begin, w.end - w.begin)));
    std::vector<Word> out;
    out.reserve(words.size());
    size_t i = 0;
    while (i < words.size()) {
        size_t best = i;
        bool found = false;
        uint32_t node = 0;
        for (size_t j = i; j < words.size() && j - i < kMaxTermWords; ++j) {
            // Only words that touch: a term never spans a space or a mark.
            if (j > i && words[j].begin != words[j - 1].end) break;
            node = walk(node, folded[j]);
            if (node == kNone) break;
            if (nodes_[node].term) best = j, found = true;
        }
        out.push_back(Word{words[i].begin, words[best].end, found});
        i = best + 1;
    }
    return out;
}

namespace {

constexpr size_t kPieceBytes = size_t{64} << 10;
constexpr size_t kCutSearch = 4096;

// Where the piece of a text that starts at from ends: after a space, an ASCII mark or a CJK
// mark (U+3000 to U+303F: 、。「」 and the like) near its limit, else at a character boundary.
size_t pieceEnd(std::string_view text, size_t from) {
    if (text.size() - from <= kPieceBytes) return text.size();
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const size_t end = from + kPieceBytes;
    for (size_t i = end; i > end - kCutSearch; --i) {
        const unsigned char c = at(i - 1);
        const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        if (c < 0x80 && !alnum) return i;
        if (at(i - 3) == 0xE3 && at(i - 2) == 0x80) return i;
    }
    size_t cut = end;
    while (cut > from + 1 && (at(cut) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

bool WordBreaker::each(std::string_view utf8, const Terms* terms,
                       const std::function<bool(const Word&)>& f,
                       const std::function<bool()>& goOn) {
    for (size_t from = 0; from < utf8.size();) {
        if (goOn && !goOn()) return false;
        const size_t end = pieceEnd(utf8, from);
        const std::string_view piece = utf8.substr(from, end - from);
        std::vector<Word> found = words(piece);
        if (terms != nullptr) found = terms->apply(piece, std::move(found));
        for (Word w : found) {
            w.begin += from;
            w.end += from;
            if (!f(w)) return false;
        }
        from = end;
    }
    return true;
}

bool segmentText(std::string_view utf8, const Terms& terms, std::string& out, bool termsOnly,
                 const std::function<bool()>& goOn) {
    out.clear();
    return threadBreaker().each(
        utf8, &terms,
        [&](const Word& w) {
            if (termsOnly && !w.term) return true;
            if (!out.empty()) out += ' ';
            out.append(utf8.substr(w.begin, w.end - w.begin));
            return true;
        },
        goOn);
}

size_t utf16Units(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > static_cast<size_t>(INT32_MAX)) return 0;
    const int n = quirn::codepage::narrowToWide(kCodePageUtf8, utf8.data(),
                                                static_cast<int>(utf8.size()), nullptr, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string validUtf8(std::string_view bytes) {
    const size_t units = utf16Units(bytes);
    if (units == 0) return {};
    std::u16string wide(units, u'\0');
    const int w =
        quirn::codepage::narrowToWide(kCodePageUtf8, bytes.data(), static_cast<int>(bytes.size()),
                                      wide.data(), static_cast<int>(units));
    if (w <= 0) return {};
    const int n = quirn::codepage::wideToNarrow(kCodePageUtf8, wide.data(), w, nullptr, 0);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    const int got = quirn::codepage::wideToNarrow(kCodePageUtf8, wide.data(), w, out.data(), n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

bool isNumber(std::string_view folded) {
    for (const char c : folded) {
        const bool mark = c == '.' || c == ',' || c == '-' || c == '+' || c == '\'';
        if (!(c >= '0' && c <= '9') && !mark) return false;
    }
    return !folded.empty();
}

}  // namespace quirnd
