// quirnd as a careless or hostile client meets it: full-text search after restarts and more
// tables, every refused statement form, writes of the index's own tables from each role, a
// statement that fails half-way, a runaway statement beside other clients, SIGTERM during
// one, memory bombs, a slow sender, a busy port, bad options and declared field lengths.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "common/quirnd_run.h"

namespace quirn::test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One logged-in client and the statements it runs.
struct Client {
    TOV_HCONN h = 0;
    int32_t login = 0;
    Client(uint16_t port, const std::u16string& user = u"admin",
           const std::u16string& password = u"secret") {
        login = openConn(port, h, user, password);
    }
    ~Client() {
        if (h != 0) TOV_CloseConn(h);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs a statement; the result (records, changes or a code) and the set's handle.
    int32_t exec(const std::u16string& sql, RecordSetHandle* rs = nullptr) {
        RecordSetHandle local{};
        RecordSetHandle* out = rs != nullptr ? rs : &local;
        const int32_t r = TOV_ExecSql(h, out, sql.c_str(), 0, 60, 1);
        if (rs == nullptr && out->iQueryNo > 0) TOV_CloseSql(h, out);
        return r;
    }
    std::string lastError() { return quirn::test::lastError(h); }
    int32_t add(const std::u16string& table, const std::u16string& text) {
        RecordTextBuf rec(table, text);
        return TOV_AddRecord(h, rec.get());
    }
    // The number of records a full-text search of the table finds.
    int32_t search(const std::u16string& table, const std::u16string& words) {
        return exec(u"SELECT rowid FROM \"" + table + u"$fts\" WHERE \"" + table +
                    u"$fts\" MATCH '" + words + u"'");
    }
};

// The resident size of a process in bytes.
uint64_t residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

class Hardening : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef QUIRND_MISSING
        GTEST_SKIP() << "quirnd is not built";
#endif
    }
    // Starts (or restarts over the same data) a server with the options.
    void start(std::vector<std::string> extra = {}) {
        std::filesystem::path dir;
        if (server) {
            server->keepData();
            dir = server->dir();
            server.reset();
        }
        server = std::make_unique<Quirnd>(extra, dir);
        ASSERT_NE(server->port(), 0) << "quirnd did not start";
        if (!dir.empty()) server->adoptData();
    }
    // A table "name" with a title and a body, both indexed, and two articles in it.
    void newsTable(Client& c, const std::string& name) {
        ASSERT_EQ(command(c.h, 44, 137,
                          tableDefinition(name, {{"title", 1031}, {"body", 1035}, {"hits", 1024}})),
                  0);
        const std::u16string table(name.begin(), name.end());
        ASSERT_EQ(c.add(table,
                        u"title\tbody\thits\n四川发生地震\t今天下午发生了强烈地震。\t1\n"
                        u"Markets rally\tStocks rose sharply.\t2\n"),
                  2);
    }
    std::unique_ptr<Quirnd> server;
};

TEST_F(Hardening, FullTextSearchSurvivesRestartsMoreTablesAndRefusedStatements) {
    start();
    {
        Client c(server->port());
        ASSERT_EQ(c.login, 0);
        newsTable(c, "news");
        EXPECT_EQ(c.search(u"news", u"地震"), 1);
    }
    start();
    Client c(server->port());
    ASSERT_EQ(c.login, 0);
    EXPECT_EQ(c.search(u"news", u"地震"), 1) << "after a restart";
    EXPECT_EQ(c.add(u"news", u"title\tbody\nStocks fall\tmarkets fell again\n"), 1);
    EXPECT_EQ(c.search(u"news", u"fell"), 1);
    newsTable(c, "sport");
    newsTable(c, "weather");
    EXPECT_EQ(c.search(u"news", u"stocks"), 2) << "after more text tables";
    EXPECT_EQ(c.search(u"sport", u"地震"), 1);

    // Every kind of statement the server keeps for itself, however it is dressed up.
    struct Case {
        const char16_t* sql;
        int32_t code;
        const char* says = nullptr;  // in the last error: what the refusal is about
    } cases[] = {
        {u"VACUUM", -3502},
        {u";VACUUM", -3502},
        {u" ; ;  vAcUuM ;", -3502},
        {u"/* first */ -- and\n VACUUM", -3502},
        {u"VACUUM INTO '/tmp/quirnd-stolen.db'", -3502},
        {u"VACUUM main", -3502},
        {u"PRAGMA writable_schema = 1", -3502, "the storage's settings"},
        {u";pragma data_version", -3502},
        {u"ATTACH DATABASE '/tmp/quirnd-other.db' AS other", -3502, "not attached"},
        {u"BEGIN", -3502, "a transaction of its own"},
        {u"SAVEPOINT s", -3502, "a transaction of its own"},
        {u"CREATE TABLE x(a)", -3502, "with the table commands"},
        {u"CREATE TRIGGER t AFTER INSERT ON news BEGIN DELETE FROM news; END", -3502,
         "triggers are the server's own"},
        {u"DROP TABLE news", -3502},
        {u"DROP TABLE \"news$fts\"", -3502},
        {u"ALTER TABLE news ADD COLUMN c", -3502, "with the table commands"},
        {u"REINDEX", -3502},
        {u"ANALYZE", -3502},
        {u"SELECT 1; SELECT 2", -3502},
        {u"SELECT * FROM quirn_users", -3017},
        {u"SELECT * FROM sqlite_schema", -3017},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.sql, k.sql + std::char_traits<char16_t>::length(k.sql)));
        EXPECT_EQ(c.exec(k.sql), k.code);
        if (k.says != nullptr) {
            // It reads as the kind of statement it is, not as a missing grant.
            EXPECT_NE(c.lastError().find(k.says), std::string::npos) << c.lastError();
            EXPECT_EQ(c.lastError().find("not authorized"), std::string::npos) << c.lastError();
        }
        EXPECT_EQ(c.search(u"news", u"地震"), 1);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/quirnd-stolen.db"));
    start();
    Client again(server->port());
    EXPECT_EQ(again.search(u"weather", u"stocks"), 1) << "after the refusals and a restart";
}

TEST_F(Hardening, NoAccountWritesTheFullTextIndexItself) {
    start();
    Client admin(server->port());
    newsTable(admin, "news");
    ASSERT_EQ(command(admin.h, 17, 4, userRecord("reader", "pw", 1)), 0);
    ASSERT_EQ(command(admin.h, 17, 4, userRecord("writer", "pw", 0)), 0);
    Client reader(server->port(), u"reader", u"pw");
    Client writer(server->port(), u"writer", u"pw");
    ASSERT_EQ(reader.login, 0);
    ASSERT_EQ(writer.login, 0);
    const char16_t* attacks[] = {
        u"INSERT INTO \"news$fts\"(\"news$fts\") VALUES('delete-all')",
        u"INSERT INTO \"news$fts\"(\"news$fts\", rank) VALUES('rank', 'bm25(100.0)')",
        u"INSERT INTO \"news$fts\"(rowid, title, body) VALUES(99, 'x', 'x')",
        u"DELETE FROM \"news$fts\"",
        u"UPDATE \"news$fts\" SET title = 'x'",
        u"DELETE FROM \"news$fts_data\"",
        u"UPDATE \"news$fts_config\" SET v = 0",
        u"INSERT INTO \"news$fts_idx\" VALUES(1, x'00', 1)",
        u"DELETE FROM \"news$fts_docsize\"",
    };
    for (Client* who : {&reader, &writer, &admin}) {
        for (const char16_t* sql : attacks) {
            SCOPED_TRACE(std::string(sql, sql + std::char_traits<char16_t>::length(sql)));
            const int32_t r = who->exec(sql);
            EXPECT_TRUE(r == -3017 || r == -3502) << r;
        }
    }
    EXPECT_EQ(reader.search(u"news", u"地震"), 1);
    EXPECT_EQ(writer.exec(u"SELECT title FROM \"news$fts\" WHERE \"news$fts\" MATCH 'stocks' "
                          u"ORDER BY rank"),
              1);
    // The ordinary road still keeps the index: a user's change is found, a reader's refused.
    EXPECT_EQ(writer.exec(u"UPDATE news SET body = 'quiet day' WHERE hits = 2"), 1);
    EXPECT_EQ(writer.search(u"news", u"stocks"), 0);
    EXPECT_EQ(writer.search(u"news", u"quiet"), 1);
    EXPECT_EQ(reader.exec(u"DELETE FROM news"), -3212);
    EXPECT_EQ(writer.exec(u"DELETE FROM news"), 2);
    EXPECT_EQ(writer.search(u"news", u"quiet"), 0);
}

TEST_F(Hardening, AStatementThatDoesNotCompleteLeavesTheDataAsItWas) {
    start({"--max-result-bytes", "1000000"});
    Client c(server->port());
    newsTable(c, "news");
    struct Case {
        const char16_t* sql;
        int32_t code;
    } cases[] = {
        // Its rows are too large to answer: the update must not stay.
        {u"UPDATE news SET body = hex(zeroblob(400000)) RETURNING body", -1108},
        // It fails on its last row, after the first ones were written.
        {u"UPDATE news SET hits = CASE WHEN hits = 2 THEN abs(-9223372036854775807 - 1) ELSE 7 "
         u"END",
         -1109},
        {u"INSERT INTO news(title, hits) SELECT 'copy', CASE WHEN hits = 2 THEN "
         u"abs(-9223372036854775807 - 1) ELSE 1 END FROM news ORDER BY hits",
         -1109},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.sql, k.sql + std::char_traits<char16_t>::length(k.sql)));
        EXPECT_EQ(c.exec(k.sql), k.code);
        EXPECT_FALSE(c.lastError().empty());
        EXPECT_EQ(c.exec(u"SELECT title FROM news WHERE hits IN (1, 2) AND body IN "
                         u"('今天下午发生了强烈地震。', 'Stocks rose sharply.')"),
                  2);
        EXPECT_EQ(c.exec(u"SELECT title FROM news"), 2);
        EXPECT_EQ(c.search(u"news", u"stocks"), 1);
    }
}

TEST_F(Hardening, ARunawayStatementStopsAtItsLimitWhileOthersAreServed) {
    start({"--statement-timeout", "3"});
    {
        Client c(server->port());
        newsTable(c, "news");
    }
    const char16_t* runaway =
        u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";
    std::atomic<bool> done{false};
    int32_t runawayResult = 0;
    int64_t runawayMs = 0;
    std::string runawayError;
    std::thread t([&] {
        Client c(server->port());
        const auto begin = Clock::now();
        runawayResult = c.exec(runaway);
        runawayMs = msSince(begin);
        runawayError = c.lastError();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // While it runs: the probe, logins, reads and writes of other sessions answer at once.
    int rounds = 0;
    while (!done && rounds < 5) {
        auto begin = Clock::now();
        EXPECT_EQ(TOV_CheckServer(u"127.0.0.1", server->port()), 0);
        Client other(server->port());
        EXPECT_EQ(other.login, 0);
        EXPECT_EQ(other.search(u"news", u"地震"), 1);
        EXPECT_EQ(other.add(u"news", u"title\nduring\n"), 1);
        EXPECT_LT(msSince(begin), 1500) << "round " << rounds;
        ++rounds;
    }
    t.join();
    EXPECT_GE(rounds, 2);
    EXPECT_EQ(runawayResult, -1109);
    EXPECT_GE(runawayMs, 2500);
    EXPECT_LT(runawayMs, 6000);
    EXPECT_NE(runawayError.find("time limit"), std::string::npos);
}

TEST_F(Hardening, AClientThatHangsUpStopsItsStatement) {
    // One database connection and no time limit: only the hang-up can free it.
    start({"--db-connections", "1", "--statement-timeout", "0"});
    {
        Client c(server->port());
        newsTable(c, "news");
    }
    const uint32_t none[2] = {0, 0};
    auto raw = std::make_unique<RawClient>(server->port());
    std::vector<uint8_t> login(112, 0);
    std::memcpy(login.data(), "admin", 5);
    std::memcpy(login.data() + 64, "secret", 6);
    ASSERT_TRUE(raw->sendBytes(RawClient::pages(19, 0, login, none)));
    const RawClient::Reply in = raw->read();
    ASSERT_TRUE(in.ok);
    ASSERT_GE(in.data.size(), 12u);
    const uint32_t session[2] = {wire::getU32le(in.data.data() + 4),
                                 wire::getU32le(in.data.data() + 8)};
    const std::string sql =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";
    std::vector<uint8_t> body(sql.begin(), sql.end());
    body.push_back(0);
    ASSERT_TRUE(raw->sendBytes(RawClient::pages(32, 0x200, body, session)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    raw.reset();  // hangs up while its statement runs
    const auto begin = Clock::now();
    Client other(server->port());
    EXPECT_EQ(other.search(u"news", u"地震"), 1);
    EXPECT_LT(msSince(begin), 2000);
}

// A client that gives up on a statement logs its session out from another thread (the
// command-line client does so on Ctrl-C): the statement stops then, not at a time limit.
TEST_F(Hardening, ALogoutStopsItsSessionsRunningStatement) {
    start({"--statement-timeout", "0"});
    Client c(server->port());
    ASSERT_EQ(c.login, 0);
    int32_t result = 0;
    int64_t ms = 0;
    std::thread t([&] {
        RecordSetHandle rs{};
        const auto begin = Clock::now();
        result = TOV_ExecSql(c.h, &rs,
                             u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                             u"SELECT count(*) FROM n",
                             0, 60, 1);
        ms = msSince(begin);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto closing = Clock::now();
    EXPECT_EQ(TOV_CloseConn(c.h), 0);
    c.h = 0;
    EXPECT_LT(msSince(closing), 2000);  // the logout does not wait for the statement
    t.join();
    EXPECT_LT(result, 0);
    EXPECT_LT(ms, 3000);
    // The server goes on serving.
    Client other(server->port());
    EXPECT_EQ(other.login, 0);
    EXPECT_EQ(other.exec(u"SELECT 1"), 1);
}

TEST_F(Hardening, SigtermDuringARunawayExitsAtOnceAndKeepsAcknowledgedWrites) {
    start({"--statement-timeout", "0"});
    {
        Client c(server->port());
        newsTable(c, "news");
        EXPECT_EQ(c.add(u"news", u"title\nacknowledged\n"), 1);
    }
    std::thread t([&] {
        Client c(server->port());
        c.exec(
            u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
            u"SELECT count(*) FROM n");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto begin = Clock::now();
    const int status = server->stop(SIGTERM);
    EXPECT_LT(msSince(begin), 2000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    t.join();
    start();
    Client c(server->port());
    EXPECT_EQ(c.exec(u"SELECT title FROM news WHERE title = 'acknowledged'"), 1);
    EXPECT_EQ(c.search(u"news", u"acknowledged"), 1);
}

TEST_F(Hardening, MemoryBombsGetAClearCodeAndTheResidentSizeStaysBounded) {
    const uint64_t bound = 256u << 20;
    start({"--max-memory", std::to_string(bound), "--max-result-bytes", "33554432",
           "--max-session-bytes", "67108864"});
    // What the server holds for clients is bounded, not its code and libraries: the bound is
    // on top of what it holds when it has just started (larger under the sanitizers).
    const uint64_t base = residentBytes(server->pid());
    Client c(server->port());
    // One row of four large values: refused while the row is built.
    const int32_t r = c.exec(
        u"SELECT zeroblob(30000000), zeroblob(30000000), "
        u"zeroblob(30000000), zeroblob(30000000)");
    EXPECT_TRUE(r == -1108 || r == -1105) << r;
    // Values above the largest value the server allows.
    EXPECT_EQ(c.exec(u"SELECT zeroblob(150000000)"), -1108);
    // Record sets that add up beyond the session's share.
    int32_t last = 0;
    std::vector<RecordSetHandle> sets;
    for (int i = 0; i < 10 && last >= 0; ++i) {
        RecordSetHandle rs{};
        last = c.exec(u"SELECT zeroblob(20000000)", &rs);
        if (last >= 0) sets.push_back(rs);
    }
    EXPECT_EQ(last, -1108);
    EXPECT_LE(sets.size(), 4u);
    EXPECT_NE(c.lastError().find("session"), std::string::npos);
    for (const RecordSetHandle& rs : sets) TOV_CloseSql(c.h, &rs);
    const uint32_t none[2] = {0, 0};
    // Connections that announce large requests and stall hold no memory for them, and once
    // the announced bytes fill the server's budget a further large request is refused.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> body(60u << 20, 0);
        auto pages = RawClient::pages(32, 0, body, none);
        stalled.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(stalled.back()->sendBytes(
            std::vector<uint8_t>(pages.begin(), pages.begin() + 2 * wire::kPageSize)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(residentBytes(server->pid()), base + bound);
    RawClient late(server->port());
    ASSERT_TRUE(late.sendBytes(RawClient::pages(21, 0, std::vector<uint8_t>(40u << 20), none)));
    const RawClient::Reply reply = late.read(20000);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(static_cast<int32_t>(reply.header.commandWord), -1113);
    EXPECT_LT(residentBytes(server->pid()), base + bound);
    EXPECT_TRUE(server->alive());
    EXPECT_EQ(TOV_CheckServer(u"127.0.0.1", server->port()), 0);
}

TEST_F(Hardening, ASlowSenderIsCutOffAtTheRequestDeadline) {
    start({"--request-timeout", "2"});
    const uint32_t none[2] = {0, 0};
    const std::vector<uint8_t> request = RawClient::pages(21, 0, {}, none);
    RawClient slow(server->port());
    const auto begin = Clock::now();
    bool closed = false;
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        slow.sendBytes({request[i]});
        closed = slow.closedByPeer(400);
    }
    EXPECT_TRUE(closed || slow.closedByPeer(3000));
    EXPECT_LT(msSince(begin), 4500);
    EXPECT_GE(msSince(begin), 1800);
    EXPECT_EQ(TOV_CheckServer(u"127.0.0.1", server->port()), 0);
}

TEST_F(Hardening, AStartThatFailsLeavesNoDataDirectoryBehind) {
    // A port that is taken.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
    char tmpl[] = "/tmp/quirnd-start-XXXXXX";
    const std::filesystem::path parent = mkdtemp(tmpl);
    const std::filesystem::path data = parent / "data";
    std::string out;
    EXPECT_EQ(runQuirnd("--data " + data.string() + " --port " +
                            std::to_string(ntohs(sa.sin_port)) + " --admin-password secret",
                        out),
              1);
    EXPECT_NE(out.find("cannot listen"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(data));
    ::close(busy);

    // Options that are wrong: the error names the option and points to --help.
    struct Case {
        const char* args;
        const char* says;
    } cases[] = {
        {"--port 70000", "'--port'"},
        {"--port", "'--port' needs a value"},
        {"--statement-timeout -1", "'--statement-timeout'"},
        {"--max-memory lots", "'--max-memory'"},
        {"--sync sometimes", "'--sync'"},
        {"--no-such-option 1", "'--no-such-option'"},
        {"stray", "'stray'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        out.clear();
        EXPECT_EQ(runQuirnd("--data " + data.string() + " " + k.args, out), 2);
        EXPECT_NE(out.find(k.says), std::string::npos) << out;
        EXPECT_NE(out.find("--help"), std::string::npos) << out;
        EXPECT_EQ(out.find("usage:"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(data));
    }
    out.clear();
    EXPECT_EQ(runQuirnd("--version", out), 0);
    EXPECT_EQ(out.rfind("quirnd ", 0), 0u) << out;
    std::filesystem::remove_all(parent);
}

TEST_F(Hardening, DeclaredFieldLengthsRoundTripAndHoldOnEveryWrite) {
    start();
    Client c(server->port());
    ASSERT_EQ(
        command(c.h, 44, 137, tableDefinition("notes", {{"title", 1031}, {"body", 1035}}, 12)), 0);
    std::vector<uint8_t> def;
    ASSERT_EQ(command(c.h, 55, 0, {'n', 'o', 't', 'e', 's', 0}, &def), 0);
    ASSERT_GE(def.size(), 696u + 216);
    EXPECT_EQ(wire::getU32le(def.data() + 696 + 196), 12u);
    EXPECT_EQ(c.exec(u"SELECT title FROM notes"), 0);

    EXPECT_EQ(c.add(u"notes", u"title\n十二个字符的标题刚好十二\n"), 1);
    struct Case {
        std::u16string sql;
        int32_t code;
    } cases[] = {
        {u"INSERT INTO notes(title) VALUES('thirteen char')", -1109},
        {u"UPDATE notes SET title = title || 'x'", -1109},
        {u"INSERT INTO notes(title) VALUES('twelve chars')", 1},
        {u"INSERT INTO notes(body) VALUES('a body may be as long as it likes')", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.sql.begin(), k.sql.end()));
        EXPECT_EQ(c.exec(k.sql), k.code);
        if (k.code < 0) {
            EXPECT_NE(c.lastError().find("title"), std::string::npos);
        }
    }
    EXPECT_EQ(c.add(u"notes", u"title\nmuch too long for it\n"), -3028);
    EXPECT_NE(c.lastError().find("declared length"), std::string::npos);
    EXPECT_EQ(c.exec(u"SELECT title FROM notes"), 3);
}

}  // namespace
}  // namespace quirn::test
