// The record text codec both ways: whatever parses re-encodes to a text that parses to the same
// records, and any bytes survive a trip through the text, blob or null form exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proto/record_text.h"

namespace {

using quirn::recordtext::Field;
using quirn::recordtext::Line;

std::string encodeField(const Field& f) {
    if (f.isNull) return "\\N";
    if (f.isBlob) {
        static const char* kHex = "0123456789abcdef";
        std::string out = "\\x";
        for (unsigned char c : f.bytes) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        return out;
    }
    return quirn::recordtext::escaped(f.bytes);
}

std::string encode(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& line : lines) {
        for (size_t i = 0; i < line.size(); ++i) {
            if (i > 0) out += '\t';
            out += encodeField(line[i]);
        }
        out += '\n';
    }
    return out;
}

bool same(const Field& a, const Field& b) {
    return a.isNull == b.isNull && a.isBlob == b.isBlob && a.bytes == b.bytes;
}

bool same(const std::vector<Line>& a, const std::vector<Line>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (size_t k = 0; k < a[i].size(); ++k)
            if (!same(a[i][k], b[i][k])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Text to records and back: the records survive, and the second text is the first's.
    std::vector<Line> lines, again;
    size_t bad = 0;
    if (quirn::recordtext::parse(input, lines, bad)) {
        const std::string text = encode(lines);
        if (!quirn::recordtext::parse(text, again, bad) || !same(lines, again)) std::abort();
        if (encode(again) != text) std::abort();
    }

    // Bytes to each form of a field and back.
    Field text, blob, null;
    text.bytes = blob.bytes = std::string(input);
    blob.isBlob = true;
    null.isNull = true;
    for (const Field* f : {&text, &blob, &null}) {
        Field back;
        if (!quirn::recordtext::parseField(encodeField(*f), back) || !same(*f, back)) std::abort();
    }
    return 0;
}
