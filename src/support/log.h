// The library's daily log file: LogFiles/Quirn/qnYYYYMMDD.txt under the current directory.
#pragma once

#include <string>

#include "platform/process.h"

namespace quirn::log {

// The folder the writer uses, relative to the current directory, with its trailing separator.
inline constexpr const char* kFolder =
    platform::kPathSeparator == '/' ? "LogFiles/Quirn/" : "LogFiles\\Quirn\\";

// Appends one line (time stamp, message, CR LF), stored as UTF-8. False when logging is off
// or the file cannot be opened. Logging goes off for good the first time the folder is missing.
bool writeLine(const char16_t* message);
bool writeLineUtf8(const std::string& message);

// printf-style formatting (UTF-8 format and arguments) into at most 2047 UTF-16 units; a
// message that would not fit is logged as an empty line.
void format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The folder beside the executable that the log lives in, as UTF-16.
std::u16string folderBesideExecutable();

// Turns logging back on; only the tests need this, since the switch otherwise stays off.
void resetSwitchForTesting();

}  // namespace quirn::log
