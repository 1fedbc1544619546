/*
 * Turns a database value into text by its kind, either escaped and marked for a record line or as
 * bare content, where null and empty text look the same.
 */
#include "base/field_value.h"

#include <cstdio>

namespace quirnd {

void appendFieldText(std::string& out, const Value& v) {
    switch (v.kind) {
        case Value::kNull:
            out += "\\N";
            break;
        case Value::kInteger:
            out += std::to_string(v.i);
            break;
        case Value::kReal: {
            char b[40];
            // Seventeen significant digits let a double be read back exactly; 0.1 becomes
            // 0.10000000000000001.
            std::snprintf(b, sizeof b, "%.17g", v.d);
            out += b;
            break;
        }
        case Value::kText:
            appendEscaped(out, v.s);
            break;
        case Value::kBlob: {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            for (const char byte : v.s) {
                // A plain char may be negative, which would index outside the digits; as unsigned,
                // 0xC4 gives c4.
                const auto c = static_cast<unsigned char>(byte);
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            break;
        }
    }
}

std::string plainValue(const Value& v) {
    switch (v.kind) {
        case Value::kNull:
            return {};
        case Value::kInteger:
            return std::to_string(v.i);
        case Value::kReal: {
            char b[40];
            std::snprintf(b, sizeof b, "%.17g", v.d);
            return b;
        }
        default:
            return v.s;
    }
}

}  // namespace quirnd
