// Text conversion between UTF-16 and the narrow code pages that the server speaks.
//
// The calls follow the contract the protocol code was written against: a length of -1 means
// "up to and including the terminator"; a capacity of 0 asks for the size needed; a conversion
// that does not fit returns 0. Characters a code page lacks become '?', narrow bytes that are
// not valid in the code page become U+FFFD: a conversion never fails on content.
#pragma once

#include <cstdint>
#include <string>

namespace quirn::codepage {

inline constexpr unsigned kCodePageAnsi = 0;
inline constexpr unsigned kCodePageUtf8 = 65001;
inline constexpr unsigned kCodePageGbk = 936;

// Converts srcLen UTF-16 units (or up to and including the terminator for -1) into codePage.
// dstCap 0: returns the byte count needed. Otherwise the byte count written, or 0 when the
// result does not fit into dstCap bytes (dst then starts with a terminator if dstCap > 0).
int wideToNarrow(unsigned codePage, const char16_t* src, int srcLen, char* dst, int dstCap);

// Converts srcLen bytes (or up to and including the terminator for -1) into UTF-16, with the
// same size-query and fit rules, counted in UTF-16 units.
int narrowToWide(unsigned codePage, const char* src, int srcLen, char16_t* dst, int dstCap);

// The code page that code page 0 stands for: 936 unless QUIRN_ANSI_CODEPAGE names another
// (a number such as 936 or 65001, or an iconv name), read when the library loads.
std::string ansiCodePageName();

// Re-reads QUIRN_ANSI_CODEPAGE (called at load; tests call it after changing the variable).
void reloadAnsiCodePage();

}  // namespace quirn::codepage
