// Word segmentation: Chinese (and Japanese) text is cut into words with ICU's dictionary-based
// word break iterator; runs of letters and numbers are words of their own; spaces and
// punctuation separate words and are no words. The full-text index of a table indexed by words,
// the segmentation commands and keyword extraction all cut text here, so that they agree.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quirnd {

// A word of a UTF-8 text: its bytes [begin, end).
struct Word {
    size_t begin = 0;
    size_t end = 0;
    bool term = false;  // spelled by a dictionary's term (see Terms)
};

class Terms;

// One word break iterator; not for two threads at once (each connection of the full-text
// module and each request thread has its own).
class WordBreaker {
  public:
    WordBreaker();
    ~WordBreaker();
    WordBreaker(const WordBreaker&) = delete;
    WordBreaker& operator=(const WordBreaker&) = delete;

    // False when ICU could not make the iterator (its data is missing).
    bool ready() const;

    // Calls f with each word of a UTF-8 text, in order, with the terms taken whole when given;
    // stops (returning false) when f returns false. Bytes that are not UTF-8 read as U+FFFD,
    // which is no word. A long text is cut in pieces of at most 64 KiB, after a space or a
    // mark where one is near, so that ICU's work on one run of text stays small.
    bool each(std::string_view utf8, const Terms* terms, const std::function<bool(const Word&)>& f);

  private:
    // The words of one piece.
    std::vector<Word> words(std::string_view utf8);
    struct State;
    std::unique_ptr<State> state_;
};

// The most bytes of text a request may ask to segment.
inline constexpr size_t kMaxSegmentBytes = 16u << 20;

// The breaker of the calling thread.
WordBreaker& threadBreaker();

// The terms of dictionaries, folded (see foldWord). A text's words that stand next to each other
// and together spell a term are taken as that one word.
class Terms {
  public:
    void add(std::string_view utf8);
    bool contains(std::string_view folded) const { return set_.count(std::string(folded)) != 0; }
    bool empty() const { return set_.empty(); }

    // Joins the words that spell a term (the longest first) and marks every word that is a term.
    std::vector<Word> apply(std::string_view text, std::vector<Word> words) const;

    // The most words of the segmenter one term joins.
    static constexpr size_t kMaxTermWords = 16;

  private:
    std::unordered_set<std::string> set_;
    size_t longest_ = 0;  // bytes of the longest folded term
};

// The words of a text (only the terms' when termsOnly) joined by single spaces.
std::string segmentText(std::string_view utf8, const Terms& terms, bool termsOnly = false);

// The UTF-16 units a UTF-8 text takes (a character beyond U+FFFF takes two).
size_t utf16Units(std::string_view utf8);

// A UTF-8 text with every byte that does not belong to a character replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// Whether a word is a number: digits and the marks inside numbers only, no letter.
bool isNumber(std::string_view folded);

}  // namespace quirnd
