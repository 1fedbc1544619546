// quirnd run to its end as a command, and the lines of its day logs.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/quirnd_fixture.h"

namespace quirn::test {

// Runs quirnd with the arguments (words of a shell command line) to its end; its exit status and
// everything it wrote. prefix goes before the program (a command that runs it, such as setpriv).
inline int runQuirnd(const std::string& args, std::string& output, const std::string& prefix = "") {
    const std::string cmd = prefix + std::string(QUIRND_PATH) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every line of the server's day logs.
inline std::vector<std::string> logLines(const std::filesystem::path& dataDir) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dataDir / "logs", ec)) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

inline bool logHas(const std::filesystem::path& dataDir, const std::string& part) {
    const auto lines = logLines(dataDir);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace quirn::test
