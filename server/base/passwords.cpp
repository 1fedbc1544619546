/*
 * Hashes, checks and makes up passwords with libcrypt and the kernel's random source. The hash
 * string carries its method and salt with it, so verifyPassword can repeat what hashPassword did
 * from that string alone. Failures come back as an empty string or false.
 */
#include "base/passwords.h"

#include <crypt.h>
#include <sys/random.h>

#include <cstring>
#include <memory>

namespace quirnd {

std::string hashPassword(const std::string& password) {
    char random[32];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, random, sizeof random, setting, sizeof setting) == nullptr)
        return {};
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
    if (h == nullptr || h[0] == '*') return {};
    return h;
}

bool verifyPassword(const std::string& password, const std::string& hash) {
    if (hash.empty() || hash[0] != '$') return false;
    auto data = std::make_unique<crypt_data>();
    // The stored hash serves as the setting: crypt_rn takes the method and salt from its front, so
    // the right password gives the same string again.
    const char* h = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    if (h == nullptr || h[0] == '*') return false;
    const size_t n = std::strlen(h);
    if (n != hash.size()) return false;
    unsigned diff = 0;  // compared in full, whatever the first difference
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
    return diff == 0;
}

std::string randomPassword() {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    unsigned char random[16];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
    std::string out;
    // The - 1 leaves out the array's terminating zero: 57 characters remain, so byte 58 picks
    // index 1, 'B'.
    for (unsigned char c : random) out += alphabet[c % (sizeof alphabet - 1)];
    return out;
}

}  // namespace quirnd
