// The tokenizer of the full-text indexes: words of letters and digits (ASCII folded to lower
// case), and every CJK character a token of its own, so that a query word of several CJK
// characters matches them as a phrase wherever they stand next to each other.
// With the argument "words" (a table whose fields ask for an index of words) it cuts the text
// into the words of the word segmenter instead (segmentation.h).
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace quirnd {

inline constexpr const char* kTokenizerName = "quirn";
// The tokenizer's argument for an index of words (see segmentation.h): tokenize='quirn words'.
inline constexpr const char* kWordsOption = "words";

// A word as the index holds it: full-width letters and digits as ASCII, ASCII letters in lower
// case.
std::string foldWord(std::string_view utf8);

// Registers the tokenizer with the database's full-text module; false if there is none.
bool registerTokenizer(sqlite3* db);

}  // namespace quirnd
