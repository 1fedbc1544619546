// The code pages of the wire: request texts arrive in the ANSI code page (the same setting as
// the client library's, QUIRN_ANSI_CODEPAGE, default 936) or in UTF-8; the database holds UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quirnd {

std::string ansiToUtf8(std::string_view ansi);
std::string utf8ToAnsi(std::string_view utf8);
// The ANSI form of a UTF-8 text cut at a character boundary to at most maxBytes bytes.
std::string ansiFit(std::string_view utf8, size_t maxBytes);
bool isValidUtf8(std::string_view s);
// Whether every byte is ASCII (the same text in every code page the server uses).
bool isAscii(std::string_view s);

// SQL arrives in UTF-8 or in the ANSI code page. Bit 0x200 of the sub-command says UTF-8,
// bit 0x100 ANSI; without either, text that is valid UTF-8 is taken as UTF-8. The text ends at
// its first zero byte.
std::string sqlText(const std::vector<uint8_t>& body, uint16_t sub);
// Whether sqlText() takes the SQL of a request as UTF-8 (else as ANSI).
bool sqlIsUtf8(const std::vector<uint8_t>& body, uint16_t sub);

}  // namespace quirnd
