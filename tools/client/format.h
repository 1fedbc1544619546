// Output of result records: aligned tables for people, CSV for programs.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qcli {

// One value as shown: text in UTF-8, or none for a null field.
using Cell = std::optional<std::string>;

struct ResultTable {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;  // each row has columns.size() cells or fewer
    std::string title;                    // shown above an aligned table when not empty
    std::string footer;                   // replaces the "(n rows)" line when not empty
};

enum class OutputMode { kAligned, kCsv, kUnaligned };

struct FormatOptions {
    OutputMode mode = OutputMode::kAligned;
    bool header = true;         // column names (and, aligned, the rule under them)
    bool footer = true;         // aligned: the "(n rows)" line
    size_t maxColumnWidth = 0;  // aligned: longer values are cut and end in "…" (0: no limit)
    std::string nullText;       // how a null field reads in a table and in CSV (--null)
    char csvSeparator = ',';
    bool expanded = false;  // aligned: each record as lines of "field | value" (\x)
    int border = 1;         // aligned: 0 no lines between columns, 1 inner lines, 2 a frame too
    std::string fieldSeparator = "|";  // unaligned: between fields
};

// Aligned: columns padded to the widest value in terminal columns (a CJK character counts
// two), numbers right-aligned, control characters shown as escapes (\n, \t, \r, \xHH) so that
// each record stays on one line. CSV: one line per record, fields quoted where they contain
// the separator, a quote, a line break or surrounding spaces, and where they are empty or read
// like the null text; a null is the null text unquoted (by default an empty field), as RFC 4180
// readers and psql take them. Unaligned: the fields of a line joined by the field separator,
// nothing padded or quoted.
void printTable(std::ostream& out, const ResultTable& table, const FormatOptions& options);

// Whether a value is binary rather than text: not UTF-8, or holding a NUL byte.
bool isBinary(const std::string& value);
// A value as shown in tables and CSV: text as it is, binary values as \x and hex digits.
std::string shownValue(const std::string& value);

// The bytes as \x and two hex digits a byte.
std::string hexForm(const std::string& bytes);

// The value as it appears in an aligned cell (escapes applied, cut to maxColumnWidth).
std::string alignedCell(const std::string& value, size_t maxColumnWidth);
// The value as one CSV field: quoted when it holds the separator, a quote, a line break or
// surrounding spaces, or is empty, or equals nullText (so that it is never read as null).
std::string csvField(const std::string& value, char separator, const std::string& nullText = {});

}  // namespace qcli
