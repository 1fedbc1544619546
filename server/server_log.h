// The server's log: one stamped line per event on standard error (unless quiet) and in a file a
// day in the log folder (DATA/logs/qdYYYYMMDD.txt), which the server's log commands read.
#pragma once

#include <string>

namespace quirnd {

void logLine(const std::string& line);
// Quiet: no lines on standard error; the daily files are still written.
void setQuiet(bool quiet);

// The folder of the daily files (created if missing); empty: none are written.
void setLogFolder(const std::string& folder);
// The name of a day's file: "qd" and the day as YYYYMMDD, then ".txt".
std::string logFileName(int yyyymmdd);
// Today (local time) as YYYYMMDD.
int logToday();

}  // namespace quirnd
