// Process services: the executable's path, files and folders, the load and unload hooks.
#pragma once

#include <string>

namespace quirn::platform {

// Full path of the running executable (not of this library), UTF-8; empty if unknown.
std::string executablePath();

// The separator of path components on this platform.
inline constexpr char kPathSeparator = '/';

// True when the path names an existing directory.
bool directoryExists(const char* path);

// Appends bytes to a file with one write on a descriptor opened for appending, so concurrent
// lines from many threads or processes stay whole. False when it cannot be opened or written.
bool appendToFile(const char* path, const char* data, size_t len);

}  // namespace quirn::platform
