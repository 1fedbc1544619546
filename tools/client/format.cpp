/*
 * Turns a table of result records into text on a stream, as aligned columns, expanded blocks, CSV
 * or unaligned lines. printTable picks the layout, and each printer goes through the columns by
 * index, reading a row shorter than the column list as if its missing cells were null. A value
 * first passes shownValue, which turns binary content into hex digits; the aligned and expanded
 * layouts then apply alignedCell, which escapes control characters and cuts to the width limit.
 * Widths are measured on that finished text, so measuring and printing must use the same call.
 */
#include "format.h"

#include <algorithm>

#include "text.h"

namespace qcli {

namespace {

// Accepts an optional sign, digits with at most one point and an optional exponent, with nothing
// before or after. So -.5e3 and 5. pass, while a lone point, 1e and the empty string do not.
bool isNumber(const std::string& s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const size_t digitsFrom = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    bool digits = i > digitsFrom;
    if (i < s.size() && s[i] == '.') {
        const size_t fractionFrom = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        digits = digits || i > fractionFrom;
    }
    if (!digits) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        const size_t exponentFrom = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == exponentFrom) return false;
    }
    return i == s.size();
}

// Works in two passes: the first replaces single control bytes, the second decodes whole
// characters. The escapes written by the first are plain ASCII, so the second copies them
// unchanged.
std::string escapeControls(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Unsigned, because bytes from 0x80 up would otherwise compare as negative, and so below
        // 0x20, where char is signed.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            // The high half of the byte comes first: ESC, 0x1B, is shown as \x1b.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // C1 controls arrive as two UTF-8 bytes; they too would move the cursor of a terminal.
    std::string clean;
    clean.reserve(out.size());
    for (size_t pos = 0; pos < out.size();) {
        const size_t from = pos;
        // The test needs the decoded character: the byte 0x80 also ends À (C3 80), which has to
        // stay.
        const char32_t c = nextCodePoint(out, pos);
        if (c >= 0x80 && c < 0xA0) {
            static const char* hex = "0123456789abcdef";
            clean += "\\u00";
            clean += hex[(c >> 4) & 15];
            clean += hex[c & 15];
        } else {
            // Copies the source bytes instead of encoding the character again, so a malformed
            // sequence passes through as it came.
            clean.append(out, from, pos - from);
        }
    }
    return clean;
}

void pad(std::string& line, size_t columns) {
    line.append(columns, ' ');
}

// Formats all cells before writing any line, because a column is as wide as its widest cell. The
// whole table is therefore held in memory a second time as finished text.
void printAligned(std::ostream& out, const ResultTable& table, const FormatOptions& options) {
    const size_t n = table.columns.size();
    std::vector<std::vector<std::string>> cells(table.rows.size());
    std::vector<size_t> width(n, 0);
    std::vector<bool> numeric(n, false), seen(n, false);
    std::vector<bool> allNumbers(n, true);
    if (options.header)
        for (size_t c = 0; c < n; ++c)
            width[c] = displayWidth(alignedCell(table.columns[c], options.maxColumnWidth));
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        cells[r].resize(n);
        for (size_t c = 0; c < n; ++c) {
            if (c >= row.size() || !row[c]) {
                cells[r][c] = alignedCell(options.nullText, options.maxColumnWidth);
            } else {
                cells[r][c] = alignedCell(shownValue(*row[c]), options.maxColumnWidth);
                seen[c] = true;
                // The raw value is tested, not the cut text, so a long number that ends in an
                // ellipsis still counts as a number.
                if (!isNumber(*row[c])) allNumbers[c] = false;
            }
            width[c] = std::max(width[c], displayWidth(cells[r][c]));
        }
    }
    // A column with nothing but nulls has shown no value and stays left-aligned; nulls among
    // numbers do not change the alignment.
    for (size_t c = 0; c < n; ++c) numeric[c] = seen[c] && allNumbers[c];

    // Padding at the end of the last column is dropped here. With border 2 the line ends in a bar,
    // so its padding stays.
    const auto emit = [&](std::string line) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    };
    // Border 0: columns apart by one blank; 1: by " | "; 2: the same inside a frame.
    const int border = std::clamp(options.border, 0, 2);
    const std::string left = border == 2 ? "| " : border == 1 ? " " : "";
    const std::string between = border == 0 ? " " : " | ";
    const std::string right = border == 2 ? " |" : "";
    std::string frame;  // the rule above and below the table with border 2
    if (border == 2) {
        frame = "+";
        for (size_t c = 0; c < n; ++c) frame += std::string(width[c] + 2, '-') + "+";
    }
    if (!table.title.empty()) emit(table.title);
    if (border == 2 && n > 0) emit(frame);
    if (options.header && n > 0) {
        std::string line, rule;
        for (size_t c = 0; c < n; ++c) {
            const std::string name = alignedCell(table.columns[c], options.maxColumnWidth);
            // Cannot fall below zero: this block runs only with the header on, and then the width
            // already includes the name.
            const size_t free = width[c] - displayWidth(name);
            line += c == 0 ? left : between;
            // The name is centred and an odd blank goes to its right: a width of 5 and the name id
            // leave 3 blanks, one before and two after.
            pad(line, free / 2);
            line += name;
            pad(line, free - free / 2);
            if (border == 0) {
                if (c > 0) rule += ' ';
                rule.append(width[c], '-');
            } else {
                if (c > 0) rule += '+';
                // The two extra dashes cover the blank on each side of a cell. Widths 2 and 3 give
                // ----+-----, with the plus sign in the fifth column, where the other lines have
                // their bar.
                rule.append(width[c] + 2, '-');
            }
        }
        emit(line + right);
        emit(border == 2 ? frame : rule);
    }
    for (const auto& row : cells) {
        if (n == 0) break;  // a statement's records without fields show only their count
        std::string line;
        for (size_t c = 0; c < n; ++c) {
            const size_t free = width[c] - displayWidth(row[c]);
            line += c == 0 ? left : between;
            if (numeric[c]) pad(line, free);
            line += row[c];
            if (!numeric[c]) pad(line, free);
        }
        emit(line + right);
    }
    if (border == 2 && n > 0) emit(frame);
    // The table's own footer is printed even with options.footer off; the option governs only the
    // row count.
    if (!table.footer.empty()) {
        emit(table.footer);
    } else if (options.footer) {
        const size_t rows = table.rows.size();
        emit("(" + std::to_string(rows) + (rows == 1 ? " row)" : " rows)"));
    }
}

// Writes neither title nor footer, so that a reading program meets only the header and the
// records.
void printCsv(std::ostream& out, const ResultTable& table, const FormatOptions& options) {
    const size_t n = table.columns.size();
    const auto line = [&](auto field) {
        for (size_t c = 0; c < n; ++c) {
            if (c > 0) out << options.csvSeparator;
            out << field(c);
        }
        out << "\r\n";
    };
    if (options.header)
        line([&](size_t c) { return csvField(table.columns[c], options.csvSeparator); });
    // A null field is the null text unquoted (empty by default); a value, even an empty one or
    // one that reads like the null text, is quoted where it could be taken for null.
    for (const auto& row : table.rows)
        line([&](size_t c) {
            // The null text bypasses csvField, which would quote it: the missing quotes are what
            // tells a null from a value that reads the same.
            return c < row.size() && row[c]
                       ? csvField(shownValue(*row[c]), options.csvSeparator, options.nullText)
                       : options.nullText;
        });
}

// Expanded: a block a record, headed by its number, then a line a field.
void printExpanded(std::ostream& out, const ResultTable& table, const FormatOptions& options) {
    const size_t n = table.columns.size();
    size_t nameWidth = 0;
    for (const auto& c : table.columns)
        nameWidth = std::max(nameWidth, displayWidth(alignedCell(c, options.maxColumnWidth)));
    if (!table.title.empty()) out << table.title << '\n';
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        if (options.header) out << "-[ RECORD " << (r + 1) << " ]" << std::string(20, '-') << '\n';
        for (size_t c = 0; c < n; ++c) {
            const std::string name = alignedCell(table.columns[c], options.maxColumnWidth);
            const std::string value = c < row.size() && row[c]
                                          ? alignedCell(shownValue(*row[c]), options.maxColumnWidth)
                                          : alignedCell(options.nullText, options.maxColumnWidth);
            std::string line = name;
            // nameWidth is the largest width among these same cut names, so the difference is
            // never negative.
            pad(line, nameWidth - displayWidth(name));
            line += " | " + value;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << line << '\n';
        }
    }
    // The numbered record heads already show how many records there are, so only an empty result
    // needs this line.
    if (table.rows.empty() && options.footer) out << "(0 rows)\n";
}

// Unaligned: no padding, no quoting; the field separator between fields, as scripts that cut
// lines at a separator want them.
void printUnaligned(std::ostream& out, const ResultTable& table, const FormatOptions& options) {
    const size_t n = table.columns.size();
    const auto value = [&](const std::vector<Cell>& row, size_t c) {
        return c < row.size() && row[c] ? shownValue(*row[c]) : options.nullText;
    };
    // Expanded output has a branch here too, since printTable picks the unaligned mode before it
    // looks at that flag. An empty line then parts the records.
    if (options.expanded) {
        for (size_t r = 0; r < table.rows.size(); ++r) {
            if (r > 0) out << '\n';
            for (size_t c = 0; c < n; ++c)
                out << table.columns[c] << options.fieldSeparator << value(table.rows[r], c)
                    << '\n';
        }
    } else {
        if (options.header && n > 0) {
            for (size_t c = 0; c < n; ++c)
                out << (c ? options.fieldSeparator : "") << table.columns[c];
            out << '\n';
        }
        for (const auto& row : table.rows) {
            for (size_t c = 0; c < n; ++c)
                out << (c ? options.fieldSeparator : "") << value(row, c);
            out << '\n';
        }
    }
    if (!table.footer.empty()) {
        out << table.footer << '\n';
    } else if (options.footer) {
        const size_t rows = table.rows.size();
        out << "(" << rows << (rows == 1 ? " row)" : " rows)") << '\n';
    }
}

}  // namespace

// Decodes from the start and stops at the first sign of binary content; an empty value counts as
// text.
bool isBinary(const std::string& value) {
    for (size_t pos = 0; pos < value.size();) {
        const size_t from = pos;
        const char32_t c = nextCodePoint(value, pos);
        // A malformed sequence decodes as U+FFFD one byte long; the real U+FFFD has three.
        if (c == 0 || (c == 0xFFFD && pos - from == 1)) return true;
    }
    return false;
}

// The bytes 41 00 hold a NUL and are shown as \x4100, while the byte 41 alone is shown as A.
std::string shownValue(const std::string& value) {
    return isBinary(value) ? hexForm(value) : value;
}

std::string hexForm(const std::string& value) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + value.size() * 2);
    for (const char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Escapes are applied before the cut, so the limit counts the columns really printed. The ellipsis
// takes one of them: with a limit of 5, abcdefg becomes abcd…, and with 1 only the ellipsis is
// left.
std::string alignedCell(const std::string& value, size_t maxColumnWidth) {
    std::string shown = escapeControls(value);
    if (maxColumnWidth == 0 || displayWidth(shown) <= maxColumnWidth) return shown;
    std::string cut(fitWidth(shown, maxColumnWidth > 1 ? maxColumnWidth - 1 : 0));
    return cut + "…";
}

// With the null text NULL, a value that reads NULL comes out in quotes. The test for an empty
// value must stay ahead of front() and back(), which need at least one character.
std::string csvField(const std::string& value, char separator, const std::string& nullText) {
    const bool quote =
        value.empty() || value == nullText ||
        value.find_first_of(std::string{separator, '"', '\r', '\n'}) != std::string::npos ||
        value.front() == ' ' || value.back() == ' ';
    if (!quote) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// The expanded flag is looked at last: CSV ignores it and printUnaligned handles it itself.
void printTable(std::ostream& out, const ResultTable& table, const FormatOptions& options) {
    if (options.mode == OutputMode::kCsv)
        printCsv(out, table, options);
    else if (options.mode == OutputMode::kUnaligned)
        printUnaligned(out, table, options);
    else if (options.expanded)
        printExpanded(out, table, options);
    else
        printAligned(out, table, options);
}

}  // namespace qcli
