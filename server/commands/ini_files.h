// Section-and-key configuration files, read and edited in place: a file is kept as its lines,
// byte for byte, so an unchanged file is written back exactly, and an edit touches only the
// line of the entry it sets (or adds one line, or a section at the end). The grammar is in
// server/README.md (Configuration files).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirnd::ini {

class Document {
  public:
    static Document parse(std::string_view bytes);
    // The file's bytes.
    std::string text() const;

    // The value of the first entry of the key in the sections of the name (sections and keys
    // compare without regard to ASCII case).
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // Sets the entry's value: in its line when the key is there, else in a new line after the
    // last entry of the first section of the name, else in a new section at the end. False
    // (nothing changed) for a name or value the grammar cannot hold (see valid*).
    bool set(std::string_view section, std::string_view key, std::string_view value);

    // Every entry that get() finds, in file order: section, key, value.
    struct Entry {
        std::string section, key, value;
    };
    std::vector<Entry> entries() const;

  private:
    struct Line {
        std::string text;  // without its line end
        std::string end;   // "\n", "\r\n", or "" for a last line without one
    };
    std::vector<Line> lines_;
    std::string newline() const;
};

// Names and values the grammar holds: a section name of 1 or more bytes without ']', CR or LF
// and without blanks at its ends; a key the same without '=' and not starting with '[', ';' or
// '#'; a value without CR or LF and without blanks at its ends.
bool validSection(std::string_view name);
bool validKey(std::string_view name);
bool validValue(std::string_view value);

// The stored form of a structured entry: the bytes in hexadecimal (two upper-case digits each)
// and a last byte that is their sum modulo 256; decode() is empty for a malformed form.
std::string encodeStruct(std::string_view bytes);
std::optional<std::string> decodeStruct(std::string_view stored);

}  // namespace quirnd::ini
