// quirnd's configuration-file parser and editor. The input is a file, then (after the first zero
// byte, if any) a section, a key and a value separated by 0x01. Whatever the file holds:
// - it is written back byte for byte when nothing is set;
// - every entry it lists is what a read of it finds;
// - a set of a name and value the grammar holds reads back, leaves every other entry as it
//   was, adds at most three lines, and setting the same value again changes nothing;
// - a set of one it cannot hold is refused and changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/ini_files.h"

namespace {

using quirnd::ini::Document;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

size_t lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n + (s.empty() || s.back() == '\n' ? 0 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    const std::string_view file = input.substr(0, zero);
    Document doc = Document::parse(file);
    check(doc.text() == file);
    const auto before = doc.entries();
    for (const auto& e : before) check(doc.get(e.section, e.key) == e.value);
    if (zero == std::string_view::npos) return 0;

    std::string_view rest = input.substr(zero + 1);
    std::string parts[3];
    for (auto& p : parts) {
        const size_t sep = rest.find('\x01');
        p = std::string(rest.substr(0, sep));
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    }
    const std::string& section = parts[0];
    const std::string& key = parts[1];
    const std::string& value = parts[2];
    const bool valid = quirnd::ini::validSection(section) && quirnd::ini::validKey(key) &&
                       quirnd::ini::validValue(value);
    const bool set = doc.set(section, key, value);
    check(set == valid);
    const std::string after = doc.text();
    if (!set) {
        check(after == file);
        return 0;
    }
    const Document again = Document::parse(after);
    check(again.text() == after);
    check(again.get(section, key) == value);
    check(lines(after) <= lines(std::string(file)) + 3);
    for (const auto& e : before) {
        if (lowered(e.section) == lowered(section) && lowered(e.key) == lowered(key)) continue;
        check(again.get(e.section, e.key) == e.value);
    }
    Document twice = Document::parse(after);
    check(twice.set(section, key, value));
    check(twice.text() == after);
    // Structured values come back as they went in.
    check(quirnd::ini::decodeStruct(quirnd::ini::encodeStruct(file)) == std::string(file));
    return 0;
}
