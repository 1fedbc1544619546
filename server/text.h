// Text handling of the server: the code pages of the wire, names, and the record text format
// (see README.md) in which records travel between clients and the server.
#pragma once

#include "proto/record_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quirnd {

// Request texts arrive in the ANSI code page (the same setting as the client library's,
// QUIRN_ANSI_CODEPAGE, default 936) or in UTF-8; the database holds UTF-8.
std::string ansiToUtf8(std::string_view ansi);
std::string utf8ToAnsi(std::string_view utf8);
// The ANSI form of a UTF-8 text cut at a character boundary to at most maxBytes bytes.
std::string ansiFit(std::string_view utf8, size_t maxBytes);
bool isValidUtf8(std::string_view s);

// Names of tables, fields, accounts and groups: letters (any non-ASCII character counts as
// one), digits and '_', not starting with a digit, 1 to maxBytes bytes of UTF-8.
bool isValidName(std::string_view utf8, size_t maxBytes);

// One value as the database holds it.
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
// Escapes one text for the record text format.

// Parses record text (UTF-8) into lines of fields. A final line feed ends the last line; a
// value's escapes are resolved. Returns false (with the offending line, from 1) on a broken
// escape.
using ParsedField = quirn::recordtext::Field;
using ParsedLine = quirn::recordtext::Line;
using quirn::recordtext::appendEscaped;
inline bool parseRecordText(std::string_view text, std::vector<ParsedLine>& lines,
                            size_t& badLine) {
    return quirn::recordtext::parse(text, lines, badLine);
}

// SQL arrives in UTF-8 or in the ANSI code page. Bit 0x200 of the sub-command says UTF-8,
// bit 0x100 ANSI; without either, text that is valid UTF-8 is taken as UTF-8. The text ends at
// its first zero byte.
std::string sqlText(const std::vector<uint8_t>& body, uint16_t sub);

}  // namespace quirnd
