// What the control and maintenance commands share: where backups live and which names they
// may have.
#pragma once

#include <string_view>

namespace quirnd {

// The folder of backups, inside the data directory.
inline constexpr const char* kBackupFolder = "backups";
// The server's file area, inside the data directory: tables are written to and read from
// files at its top.
inline constexpr const char* kFileArea = "files";

// A backup or data file name from a request is a plain file name: 1 to 127 bytes of ASCII letters,
// digits,
// '_', '-' and '.', not starting with '.' (no path, no "..", nothing hidden).
bool isBackupName(std::string_view name);

}  // namespace quirnd
