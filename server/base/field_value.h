// One value as the database holds it, and its forms on the wire: the record text format (see
// README.md) and the plain content of the field reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/record_text.h"

namespace quirnd {

struct Value {
    enum Kind { kNull, kInteger, kReal, kText, kBlob } kind = kNull;
    int64_t i = 0;
    double d = 0;
    std::string s;  // text (UTF-8) or blob bytes
};

// A value in the record text format (UTF-8): \N for null, decimal numbers, \x and hex digits
// for a BLOB, escaped text otherwise.
void appendFieldText(std::string& out, const Value& v);
// The plain content of a value: text as it is, numbers in decimal, BLOB bytes as they are.
std::string plainValue(const Value& v);

// Record text (UTF-8) parsed into lines of fields; see proto/record_text.h.
using ParsedField = quirn::recordtext::Field;
using ParsedLine = quirn::recordtext::Line;
using quirn::recordtext::appendEscaped;
inline bool parseRecordText(std::string_view text, std::vector<ParsedLine>& lines,
                            size_t& badLine) {
    return quirn::recordtext::parse(text, lines, badLine);
}

}  // namespace quirnd
