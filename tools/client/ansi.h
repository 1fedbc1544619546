// The server's narrow code page, for the record bytes that the library hands over unchanged.
#pragma once

#include <string>
#include <string_view>

namespace qcli {

// The iconv name of a code-page setting as the library reads QUIRN_ANSI_CODEPAGE (a number
// such as 936 or 65001, or an iconv name; default 936, GBK); empty for UTF-8.
std::string codePageName(const char* setting);

// Converts narrow text in the ANSI code page to UTF-8; bytes that do not convert become
// U+FFFD. The code page is read from QUIRN_ANSI_CODEPAGE once.
std::string ansiToUtf8(std::string_view ansi);

}  // namespace qcli
