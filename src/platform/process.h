// Process services: the executable's path, files and folders, the load and unload hooks.
#pragma once

#include <cstddef>
#include <string>

namespace quirn::platform {

// Full path of the running executable (not of this library), UTF-8; empty if unknown.
std::string executablePath();

// The separator of path components on this platform.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Raises this process's limit of open files and sockets as far as it may go and returns the
// limit now in force (Windows has no such limit below its handle quota: a large constant).
unsigned long raiseOpenFileLimit();

// True when the path names an existing directory.
bool directoryExists(const char* path);

// Appends bytes to a file with one write on a descriptor opened for appending, so concurrent
// lines from many threads or processes stay whole. False when it cannot be opened or written.
bool appendToFile(const char* path, const char* data, size_t len);

}  // namespace quirn::platform
