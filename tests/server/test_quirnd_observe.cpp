// quirnd's request log, its log of slow statements and its statistics after a known series of
// requests, with a canary password that must appear in neither.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "quirn/version.h"

namespace quirn::test {
namespace {

// The reader's login below spells this text again as a UTF-16 literal, so both must change
// together or that login fails.
const char* const kCanary = "Canary-Pw-9931";

// The size goes in as bytes, 16384 for 8192 UTF-16 units. A negative code gives an empty string,
// so a caller must look at rc to tell a refusal from an empty reply.
std::string word(TOV_HCONN h, const std::u16string& w, int32_t& rc) {
    std::vector<TOV_WCHAR> buf(8192);
    int32_t bytes = static_cast<int32_t>(buf.size() * 2);
    rc = TOV_Command(h, w.c_str(), u"", 0, buf.data(), &bytes);
    return rc < 0 ? std::string() : utf8(std::u16string(buf.data()));
}

TEST(ServerObserve, RequestLogSlowStatementsAndStatistics) {
#ifdef QUIRND_MISSING
    GTEST_SKIP() << "quirnd is not built";
#endif
    char tmpl[] = "/tmp/quirnd-log-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array.
    const std::filesystem::path logDir = mkdtemp(tmpl);
    const std::filesystem::path log = logDir / "quirnd.log";
    {
        // With a threshold of 0 ms even the quickest statement is logged as slow. The inner block
        // ends the server object's life before the log is read.
        Quirnd server({"--log-requests", "--slow-statement", "0"}, {}, log);
        ASSERT_NE(server.port(), 0);
        TOV_HCONN admin = 0, reader = 0;
        ASSERT_EQ(openConn(server.port(), admin), 0);
        // A second account, with the canary as its password.
        const std::vector<uint8_t> user = userRecord("reader", kCanary, 0);
        int32_t len = 0;
        ASSERT_EQ(TOV_CommandEx(admin, 17, 4, 30, nullptr, &len, user.data(),
                                static_cast<int32_t>(user.size()), 0, nullptr, 0, 0, nullptr, 0),
                  0);
        ASSERT_EQ(openConn(server.port(), reader, u"reader", u"Canary-Pw-9931"), 0);
        RecordSetHandle rs{};
        EXPECT_EQ(TOV_ExecSql(admin, &rs, u"SELEC 1", 0, 30, 1), -3506);
        int32_t rc = 0;
        EXPECT_EQ(word(admin, u"version", rc), "quirnd " QUIRN_VERSION_TEXT);
        EXPECT_EQ(word(reader, u"stats", rc), "");
        EXPECT_EQ(rc, -3205);  // administrators only
        // The counts checked below are exact, so a request added above changes them. Command
        // 34959:0 shows 2 requests and 1 error: "version" and the refused "stats".
        const std::string stats = word(admin, u"stats", rc);
        EXPECT_EQ(rc, 0);
        // Six requests came before this one: two logins, the new account, the statement,
        // "version" and the refused "stats"; two of them failed.
        for (const char* expected :
             {"uptime ", "connections 1 open, 1 accepted\n", "sessions 2\n",
              "record sets 0, 0 bytes\n", "database ", "requests 6, errors 2\n",
              "command count errors p50_us p90_us p99_us name\n", "19:0 2 0 ", " TOV_OpenConn\n",
              "17:4 1 0 ", "34959:0 2 1 "})
            EXPECT_NE(stats.find(expected), std::string::npos) << expected << "\n" << stats;
        // The line feed ties the match to the start of a line, so a number that merely ends in 32
        // does not count.
        EXPECT_NE(stats.find("\n32:"), std::string::npos) << stats;
        TOV_CloseConn(reader);
        TOV_CloseConn(admin);
    }
    const std::string text = fileText(log);
    for (const char* expected :
         {"quirnd: request session 1 account admin command 19:0 TOV_OpenConn request 112 reply 132 "
          "result 0 time ",
          "quirnd: request session 2 account reader command 19:0 TOV_OpenConn request 112 ",
          "quirnd: request session 2 account reader command 34959:0 TOV_Command request 5 reply 0 "
          "result -3205 time ",
          "quirnd: request session 1 account admin command 20:0 ",
          "quirnd: slow statement 0 ms session 1 account admin command 32:", ": SELEC 1\n",
          " ms session 1 account admin command 17:4 TOV_AddUser\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // Command 17:4 carried the password in its record, so the whole log is searched and not just
    // the slow statements.
    EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
    std::error_code ec;
    std::filesystem::remove_all(logDir, ec);
}

}  // namespace
}  // namespace quirn::test
