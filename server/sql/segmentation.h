// Word segmentation: Chinese (and Japanese) text is cut into words with ICU's dictionary-based
// word break iterator; runs of letters and numbers are words of their own; spaces and
// punctuation separate words and are no words. The full-text index of a table indexed by words,
// the segmentation commands and keyword extraction all cut text here, so that they agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
    // stops (returning false) when f returns false, or when goOn (asked before each piece)
    // returns false. Bytes that are not UTF-8 read as U+FFFD, which is no word. A long text is
    // cut in pieces of at most 64 KiB, after a space or a mark where one is near, so that ICU's
    // work on one run of text stays small.
    bool each(std::string_view utf8, const Terms* terms, const std::function<bool(const Word&)>& f,
              const std::function<bool()>& goOn = nullptr);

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
// and together spell a term are taken as that one word. The terms are kept as a trie of their
// bytes, so that finding them costs the same however many there are: each word is walked from
// where the last one ended, and a walk stops where no term goes on.
class Terms {
  public:
    Terms() = default;
    // The terms of these texts (UTF-8; folded here, empty ones left out).
    explicit Terms(const std::vector<std::string>& utf8);

    bool contains(std::string_view folded) const;
    bool empty() const { return nodes_.size() <= 1; }
    // The bytes the terms hold in memory.
    size_t bytes() const { return nodes_.capacity() * sizeof(Node) + labels_.capacity(); }

    // Joins the words that spell a term (the longest first) and marks every word that is a term.
    std::vector<Word> apply(std::string_view text, std::vector<Word> words) const;

    // The most words of the segmenter one term joins.
    static constexpr size_t kMaxTermWords = 16;

  private:
    // A node of the trie: its children are the nodes first to first + count - 1, in the order
    // of their bytes (labels_ holds the byte that leads to each node).
    struct Node {
        uint32_t first = 0;
        uint16_t count = 0;
        bool term = false;  // a term ends here
    };
    static constexpr uint32_t kNone = UINT32_MAX;
    // The node reached from node over the bytes; kNone when no term goes that way.
    uint32_t walk(uint32_t node, std::string_view bytes) const;
    std::vector<Node> nodes_{Node{}};  // the root first
    std::vector<uint8_t> labels_{0};
};

// The words of a text (only the terms' when termsOnly) joined by single spaces, into out; false
// when goOn (asked between pieces of the text) said to stop.
bool segmentText(std::string_view utf8, const Terms& terms, std::string& out,
                 bool termsOnly = false, const std::function<bool()>& goOn = nullptr);

// The UTF-16 units a UTF-8 text takes (a character beyond U+FFFF takes two).
size_t utf16Units(std::string_view utf8);

// A UTF-8 text with every byte that does not belong to a character replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// Whether a word is a number: digits and the marks inside numbers only, no letter.
bool isNumber(std::string_view folded);

}  // namespace quirnd
