// The server's log: one stamped line per event on standard error (unless quiet) and in a file a
// day in the log folder (DATA/logs/qdYYYYMMDD.txt), which the server's log commands read.
#pragma once

#include <string>
#include <string_view>

namespace quirnd {

// Writes one line. Its text may come from a request (an account name, a path, an SQL text):
// line breaks, tabs, backslashes and other control bytes are written as escapes (\n, \r, \t,
// \\, \xHH), so that whatever it holds stays on its one line. Bytes from 0x80 stay as they
// are (texts are UTF-8).
void logLine(const std::string& line);
// Closes the day's file; the next line opens it again by its name (after a rotation has moved
// it away, a new one is made).
void reopenLog();
// Quiet: no lines on standard error; the daily files are still written.
void setQuiet(bool quiet);

// How many days of files are kept, today's included; older ones are removed when the folder is
// set and when a new day's file begins. 0 keeps them all (the default).
void setLogDays(int days);
// The folder of the daily files (created if missing); empty: none are written.
void setLogFolder(const std::string& folder);
// The name of a day's file: "qd" and the day as YYYYMMDD, then ".txt".
std::string logFileName(int yyyymmdd);
// Whether a name is a day's file name; *day receives its day (YYYYMMDD).
bool isLogFileName(std::string_view name, int* day = nullptr);
// Today (local time) as YYYYMMDD.
int logToday();

}  // namespace quirnd
