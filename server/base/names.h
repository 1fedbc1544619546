// Names of tables, fields, accounts and groups as clients give them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quirnd {

// Letters (any non-ASCII character counts as one), digits and '_', not starting with a digit,
// 1 to maxBytes bytes of UTF-8.
bool isValidName(std::string_view utf8, size_t maxBytes);

// The text with ASCII letters in lower case (names compare so, as SQLite compares them).
std::string lowerAscii(std::string_view s);

}  // namespace quirnd
