/*
 * Resolves a host name through the system resolver and looks up a password in a file of
 * colon-separated lines. The two searches do not depend on each other. passwordFilePath yields an
 * empty path when it has no place to look, and passwordFromFile takes that as no password found.
 * Messages go back through string arguments, and nothing is printed here.
 */
#include "login.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace qcli {

// Uses only the first address the resolver lists. The address argument is left untouched on
// failure.
bool resolveHost(const std::string& host, std::string& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the library speaks IPv4
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve host " + host + ": " +
                (rc == 0 ? std::string("no IPv4 address") : std::string(gai_strerror(rc)));
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    // The list can go now, because inet_ntop has already written the address into the local
    // buffer.
    freeaddrinfo(found);
    if (!ok) {
        error = "cannot resolve host " + host;
        return false;
    }
    address = text;
    return true;
}

namespace {

// The fields of one line, split at unescaped ':'.
std::vector<std::string> passFields(const std::string& line) {
    // Starting with one empty field keeps back() valid from the first character on.
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            // The escaped character is taken literally, so \: does not split. A lone backslash at
            // the end of the line is kept as it is.
            fields.back() += line[++i];
        } else if (line[i] == ':' && fields.size() < 4) {
            // After the third split, further colons belong to the last field: h:1:u:a:b gives the
            // password a:b.
            fields.emplace_back();
        } else {
            fields.back() += line[i];
        }
    }
    return fields;
}

bool matches(const std::string& pattern, const std::string& value) {
    return pattern == "*" || pattern == value;
}

}  // namespace

bool passwordFromFile(const std::string& path, const std::string& host, uint16_t port,
                      const std::string& user, std::string& password, std::string& warning) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        warning = "password file " + path + " is not a plain file; it is ignored";
        return false;
    }
    // Any permission bit for group or others is enough to refuse: 0640 fails, 0600 and 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        warning = "password file " + path + " may be read by others; it is ignored (chmod 0600 " +
                  path + ")";
        return false;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Lines ending in CR LF would otherwise leave the CR at the end of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = passFields(line);
        // Lines with too few fields are skipped without a warning.
        if (f.size() != 4) continue;
        if (matches(f[0], host) && matches(f[1], std::to_string(port)) && matches(f[2], user)) {
            password = f[3];
            return true;
        }
    }
    return false;
}

std::string passwordFilePath() {
    // A variable set to an empty text counts as unset.
    if (const char* file = std::getenv("QUIRN_PASSFILE"); file != nullptr && *file != 0)
        return file;
    const char* home = std::getenv("HOME");
    return home != nullptr && *home != 0 ? std::string(home) + "/.quirnpass" : std::string();
}

}  // namespace qcli
