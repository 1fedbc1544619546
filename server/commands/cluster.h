// Helpers the events, the cluster and the storage spaces share: the clock of their records and
// the name blocks of their requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/service.h"

namespace quirnd {

// Seconds since 1970 (UTC).
int64_t unixNow();

// A name block sent with its flag, from at: the ANSI text, then two zero bytes; at moves
// behind them. False when the zero bytes are not there.
bool flaggedText(const Reader& b, size_t& at, std::string& utf8);
// The last block as one ANSI text, from at to the end; false when it holds a zero byte.
bool lastText(const Reader& b, size_t at, std::string& utf8);

// A name list reply: the names joined by ';', in the ANSI code page.
Reply joinedNames(const std::vector<std::string>& names);

}  // namespace quirnd
