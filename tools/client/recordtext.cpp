#include "recordtext.h"

#include <cstring>

namespace qcli {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseField(std::string_view f, Cell& cell) {
    if (f == "\\N") {
        cell.reset();
        return true;
    }
    std::string out;
    if (f.size() >= 2 && f[0] == '\\' && f[1] == 'x') {
        if (f.size() % 2 != 0) return false;
        for (size_t i = 2; i < f.size(); i += 2) {
            const int hi = hexDigit(f[i]), lo = hexDigit(f[i + 1]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
        }
        cell = std::move(out);
        return true;
    }
    out.reserve(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '\\') {
            out += f[i];
            continue;
        }
        if (++i >= f.size()) return false;
        switch (f[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return false;
        }
    }
    cell = std::move(out);
    return true;
}

uint32_t u32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool parseRecordText(std::string_view text, std::vector<std::vector<Cell>>& records,
                     size_t& badLine) {
    records.clear();
    size_t line = 0;
    size_t from = 0;
    while (from < text.size()) {
        ++line;
        size_t to = text.find('\n', from);
        if (to == std::string_view::npos) to = text.size();
        std::string_view l = text.substr(from, to - from);
        from = to + 1;
        std::vector<Cell> record;
        size_t f = 0;
        while (true) {
            size_t tab = l.find('\t', f);
            if (tab == std::string_view::npos) tab = l.size();
            Cell cell;
            if (!parseField(l.substr(f, tab - f), cell)) {
                badLine = line;
                return false;
            }
            record.push_back(std::move(cell));
            if (tab == l.size()) break;
            f = tab + 1;
        }
        records.push_back(std::move(record));
    }
    return true;
}

bool splitBulkReply(const uint8_t* data, size_t size, BulkPage& page) {
    if (size < 12) return false;
    for (int i = 0; i < 3; ++i) page.head[i] = u32le(data + 4 * i);
    page.text.assign(reinterpret_cast<const char*>(data) + 12, size - 12);
    return true;
}

}  // namespace qcli
