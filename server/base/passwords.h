// Salted password hashes (yescrypt through libcrypt); passwords themselves are never stored.
#pragma once

#include <string>

namespace quirnd {

// A new salted hash of the password, or empty on failure.
std::string hashPassword(const std::string& password);
bool verifyPassword(const std::string& password, const std::string& hash);
// A random password of 16 letters and digits for the first administrator.
std::string randomPassword();

}  // namespace quirnd
