// What the table changes share with the rest of the server: where the file area is, and the
// check that keeps a client's file name inside it.
#pragma once

#include <filesystem>
#include <string>

namespace quirnd {

// The folder of the data directory that clients' files live in.
inline constexpr const char* kFileAreaFolder = "files";

// The file of the file area that a client names (UTF-8, '/' or '\' between its parts):
// relative, without "..", and inside the area once symbolic links are followed. False with
// the reason in why.
bool fileAreaPath(const std::string& dataDir, const std::string& name, std::filesystem::path& out,
                  std::string& why);

}  // namespace quirnd
