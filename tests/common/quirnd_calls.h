// Calls that several server suites make the same way: accounts, statements run by a session
// with the result each must give, a query's records as text, the session's last error, and a
// file the server wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "peer/fixtures.h"
#include "proto/bytes.h"
#include "quirn/tov.h"

namespace quirn::test {

// An account record in its wire form (command 17:4 and 17:5): name, password, role, text2.
inline std::vector<uint8_t> userRecord(const std::string& name, const std::string& password,
                                       uint32_t role, const std::string& text2 = "") {
    std::vector<uint8_t> u(400, 0);
    std::memcpy(u.data(), name.data(), std::min<size_t>(name.size(), 64));
    std::memcpy(u.data() + 64, password.data(), std::min<size_t>(password.size(), 64));
    wire::putU32le(u.data() + 128, role);
    std::memcpy(u.data() + 136, text2.data(), std::min<size_t>(text2.size(), 264));
    return u;
}

// Adds an account through TOV_AddUser, or with create false changes its role (the password
// is then left alone).
inline int32_t addUser(TOV_HCONN h, const std::u16string& name, const std::u16string& password,
                       int32_t role, bool create = true) {
    UserInfo u{};
    setText(u.name, name);
    if (create) setText(u.text1, password);
    u.value1 = role;
    return TOV_AddUser(h, &u, create ? 1 : 0);
}

// A statement a session runs and the result it must give (records, changes or a code).
struct StatementCase {
    TOV_HCONN who;
    const char16_t* sql;
    int32_t result;
};

// Runs each statement through TOV_ExecSql on its session and checks its result.
inline void expectStatementResults(const std::vector<StatementCase>& cases) {
    for (const StatementCase& c : cases) {
        SCOPED_TRACE(utf8(c.sql));
        RecordSetHandle rs{};
        EXPECT_EQ(TOV_ExecSql(c.who, &rs, c.sql, 0, 30, 1), c.result);
    }
}

// The record text (UTF-8, the line of names first) of a query's whole result through
// TOV_ExecSql2; nothing when it failed. The result goes to *result.
inline std::optional<std::string> queryText(TOV_HCONN h, const std::u16string& sql,
                                            int32_t* result = nullptr, int32_t seconds = 30) {
    std::vector<char> reply(1 << 16);
    int32_t len = static_cast<int32_t>(reply.size());
    const int32_t r = TOV_ExecSql2(h, sql.c_str(), 1, reply.data(), &len, seconds, 1);
    if (result) *result = r;
    if (r < 0 || len < 12) return std::nullopt;
    return std::string(reply.data() + 12, static_cast<size_t>(len) - 12);
}

// The session's last error text (UTF-8); empty when it cannot be read.
inline std::string lastError(TOV_HCONN h) {
    char16_t buf[1024] = {};
    int32_t bytes = sizeof buf - 2;
    if (TOV_Command(h, u"lasterror", nullptr, 0, buf, &bytes) != 0) return "";
    return utf8(std::u16string(buf));
}

// The whole content of a file.
inline std::string fileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A word of 12 random lower-case letters after prefix: a secret no test data holds.
inline std::string randomWord(const std::string& prefix = "") {
    std::random_device rd;
    std::string w = prefix;
    for (int i = 0; i < 12; ++i) w += static_cast<char>('a' + rd() % 26);
    return w;
}

// The first file that holds text among the log file and the files of the server's data folder
// other than its database and its backups (empty: none does).
inline std::string fileHolding(const std::string& text, const std::filesystem::path& dataDir,
                               const std::filesystem::path& logFile) {
    std::vector<std::filesystem::path> files = {logFile};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory() || name.rfind("quirn.db", 0) == 0 ||
            e.path().parent_path().filename() == "backups")
            continue;
        files.push_back(e.path());
    }
    for (const auto& f : files)
        if (fileText(f).find(text) != std::string::npos) return f.string();
    return "";
}

}  // namespace quirn::test
