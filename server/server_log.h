// The server's log: one stamped line per event on standard error.
#pragma once

#include <string>

namespace quirnd {

void logLine(const std::string& line);
void setQuiet(bool quiet);

}  // namespace quirnd
