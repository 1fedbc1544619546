// What a login needs before it reaches the library: the server's address from a host name,
// and the password from the password file.
#pragma once

#include <cstdint>
#include <string>

namespace qcli {

// Resolves a host name or dotted address to a dotted IPv4 address (the form the library
// takes). False with a message for the user when the name does not resolve.
bool resolveHost(const std::string& host, std::string& address, std::string& error);

// Finds the password for host, port and user in a password file: lines of
// host:port:user:password, where * matches anything, '\' escapes ':' and '\', and lines that
// begin with '#' are comments. The first matching line wins. The file is refused (with a
// warning) unless it is a regular file that no one but its owner may read or write.
// Returns true when a password was found; a missing file is no warning.
bool passwordFromFile(const std::string& path, const std::string& host, uint16_t port,
                      const std::string& user, std::string& password, std::string& warning);

// ~/.quirnpass, or QUIRN_PASSFILE when set; empty without a home.
std::string passwordFilePath();

}  // namespace qcli
