// The server's record text: records a line, fields separated by tabs, with escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"

namespace qcli {

// Parses record text (UTF-8) into records. A field is \N (null), text with \\, \t, \n and \r
// escapes, or \x and hex digits (BLOB bytes, shown as they are). A final line feed ends the
// last record. False (with the line, from 1) on a broken escape.
bool parseRecordText(std::string_view text, std::vector<std::vector<Cell>>& records,
                     size_t& badLine);

// One page of a bulk read: the reply's 12-byte head and the records it holds.
struct BulkPage {
    uint32_t head[3] = {0, 0, 0};
    std::string text;  // the record text after the head, in the ANSI code page
};

// Splits a bulk-read reply of `size` bytes. False when it is shorter than its head or its
// head announces more text than arrived.
bool splitBulkReply(const uint8_t* data, size_t size, BulkPage& page);

}  // namespace qcli
