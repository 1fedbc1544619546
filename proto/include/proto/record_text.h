// The record text format of the server: one record per line (LF), fields separated by TAB,
// with \\ \t \n \r escaped, \N for null and \x followed by hex digits for binary data.
// quirnd writes and reads it; clients that show or build records parse and write it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quirn::recordtext {

struct Field {
    bool isNull = false;
    bool isBlob = false;  // written as \x and hex digits
    std::string bytes;
};
using Line = std::vector<Field>;

// Appends one code point as UTF-8 (record texts and full-text tokens travel in UTF-8).
void appendUtf8(std::string& out, char32_t c);

// Appends text with the four escapes applied.
void appendEscaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

// Parses one field; false when an escape is broken.
bool parseField(std::string_view f, Field& out);

// Splits a record text into lines of fields (a CR before the LF is dropped). False, with the
// 1-based number of the line in badLine, when a field cannot be parsed.
bool parse(std::string_view text, std::vector<Line>& lines, size_t& badLine);

}  // namespace quirn::recordtext
