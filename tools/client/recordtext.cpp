/*
 * Converts parsed record text into rows of cells, and cuts a bulk reply into three little-endian
 * head words and the text behind them.
 */
#include "recordtext.h"

#include <cstring>

#include "proto/record_text.h"

namespace qcli {

namespace {

// Assembled byte by byte, so the host's byte order and the alignment of p do not matter: 01 02 00
// 00 gives 513.
uint32_t u32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool parseRecordText(std::string_view text, std::vector<std::vector<Cell>>& records,
                     size_t& badLine) {
    std::vector<quirn::recordtext::Line> lines;
    // Cleared before parsing, so a failed parse leaves no earlier records.
    records.clear();
    if (!quirn::recordtext::parse(text, lines, badLine)) return false;
    for (auto& line : lines) {
        std::vector<Cell>& record = records.emplace_back();
        for (auto& f : line) {
            if (f.isNull)
                record.emplace_back();
            else
                record.emplace_back(std::move(f.bytes));
        }
    }
    return true;
}

bool splitBulkReply(const uint8_t* data, size_t size, BulkPage& page) {
    if (size < 12) return false;
    for (int i = 0; i < 3; ++i) page.head[i] = u32le(data + size_t{4} * static_cast<size_t>(i));
    page.text.assign(reinterpret_cast<const char*>(data) + 12, size - 12);
    return true;
}

}  // namespace qcli
