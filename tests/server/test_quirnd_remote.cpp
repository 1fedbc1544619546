// Remote tables of quirnd through the library: one quirnd reads a table of another with an
// account of the far side, passes the far side's errors back, survives the far side hanging,
// dying and restarting, and refuses weak accounts and hostile host definitions.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"

namespace quirn::test {
namespace {

const std::string kFarPassword = "far-pw-7Qz";

std::u16string u16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The record text of a query's whole result (names and records, UTF-8), or its code.
std::string rows(TOV_HCONN h, const std::u16string& sql, int32_t* result = nullptr) {
    int32_t r = 0;
    const std::optional<std::string> text = queryText(h, sql, &r, 60);
    if (result) *result = r;
    return text ? *text : "code " + std::to_string(r);
}

class Remote : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef QUIRND_MISSING
        GTEST_SKIP() << "quirnd is not built";
#endif
        far = std::make_unique<Quirnd>();
        char tmpl[] = "/tmp/quirnd-remote-log-XXXXXX";
        logDir = mkdtemp(tmpl);
        near = std::make_unique<Quirnd>(std::vector<std::string>{"--log-requests"},
                                        std::filesystem::path(), logDir / "near.log");
        ASSERT_NE(far->port(), 0);
        ASSERT_NE(near->port(), 0);
        ASSERT_EQ(openConn(far->port(), hf), 0);
        ASSERT_EQ(openConn(near->port(), hn), 0);
        newsDef = tableDefinition(
            "news", {{"title", 1030}, {"hits", 1024}, {"score", 1027}, {"photo", 1039}});
        ASSERT_EQ(command(hf, 44, 137, newsDef), 0);
        RecordTextBuf rec(u"news",
                          u"title\thits\tscore\tphoto\n"
                          u"四川发生地震\t10\t1.5\t\\x00ff10\n"
                          u"Markets rally\t20\t\\N\t\\N\n"
                          u"tab\\there\t30\t2.25\t\\N\n");
        ASSERT_EQ(TOV_AddRecord(hf, rec.get()), 3);
        ASSERT_EQ(addUser(hf, u"farreader", u16(kFarPassword), 1), 0);
        ASSERT_EQ(addUser(hn, u"weak", u"weak-pw", 1), 0);
    }
    void TearDown() override {
        if (hn) TOV_CloseConn(hn);
        if (hf) TOV_CloseConn(hf);
        near.reset();
        far.reset();
        std::error_code ec;
        if (!logDir.empty()) std::filesystem::remove_all(logDir, ec);
    }

    int32_t connect(const std::u16string& name, uint16_t port, uint32_t seconds = 10,
                    const std::u16string& farTable = u"news",
                    const std::u16string& account = u"farreader",
                    const std::u16string& password = u16(kFarPassword),
                    const std::u16string& host = u"127.0.0.1") {
        return TOV_ConnectTable(hn, name.c_str(), host.c_str(), seconds, port, farTable.c_str(),
                                account.c_str(), password.c_str());
    }

    std::unique_ptr<Quirnd> far, near;
    std::filesystem::path logDir;
    TOV_HCONN hf = 0, hn = 0;
    std::vector<uint8_t> newsDef;
};

const std::u16string kAll = u"SELECT title, hits, score, photo FROM %s ORDER BY hits";

std::u16string allOf(const std::u16string& table) {
    std::u16string s = kAll;
    s.replace(s.find(u"%s"), 2, table);
    return s;
}

TEST_F(Remote, ARemoteTableReadsTheFarRecordsAndIsATableOfTheCatalog) {
    ASSERT_EQ(connect(u"far_news", far->port()), 0) << lastError(hn);
    // The records as the far side itself answers them, values and types alike.
    const std::string expected = rows(hf, allOf(u"news"));
    ASSERT_NE(expected.find("Markets rally"), std::string::npos);
    EXPECT_EQ(rows(hn, allOf(u"far_news")), expected);

    // SQLite works on what came: filters, aggregates, types, and joins with local tables.
    ASSERT_EQ(command(hn, 44, 137, tableDefinition("tags", {{"title", 1030}, {"tag", 1030}})), 0);
    RecordTextBuf tag(u"tags", u"title\ttag\nMarkets rally\tmoney\n");
    ASSERT_EQ(TOV_AddRecord(hn, tag.get()), 1);
    struct Case {
        std::u16string sql;
        std::string text;
    };
    const Case cases[] = {
        {u"SELECT count(*), sum(hits) FROM far_news WHERE hits >= 20",
         "count(*)\tsum(hits)\n2\t50\n"},
        {u"SELECT typeof(hits), typeof(score), typeof(photo) FROM far_news WHERE hits = 10",
         "typeof(hits)\ttypeof(score)\ttypeof(photo)\ninteger\treal\tblob\n"},
        {u"SELECT t.tag, f.hits FROM tags t JOIN far_news f ON f.title = t.title",
         "tag\thits\nmoney\t20\n"},
        {u"SELECT title FROM far_news WHERE title LIKE '%地震%'", "title\n四川发生地震\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rows(hn, c.sql), c.text);

    // Sessions of their own read it at once, sharing the far side's connection.
    std::vector<std::thread> readers;
    std::atomic<int> same{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            TOV_HCONN h = 0;
            if (openConn(near->port(), h) != 0) return;
            for (int i = 0; i < 10; ++i) same += rows(h, allOf(u"far_news")) == expected;
            TOV_CloseConn(h);
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(same.load(), 40);

    // A record set over it is read-only; the catalog knows the table by name and handle.
    RecordSetHandle rs{};
    ASSERT_EQ(TOV_ExecSql(hn, &rs, u"SELECT title, hits FROM far_news", 0, 30, 1), 3);
    EXPECT_EQ(rs.dwOpaque5, 2u);  // two fields, not writable
    EXPECT_EQ(TOV_GetTableHitCount(hn, reinterpret_cast<const QueryKey*>(&rs), u"far_news"), 3);
    EXPECT_EQ(TOV_GetTableHitCount(hn, reinterpret_cast<const QueryKey*>(&rs), u"tags"), 0);
    RecordSetHandle both{};
    ASSERT_EQ(TOV_ExecSql(hn, &both,
                          u"SELECT t.tag, f.hits FROM tags t JOIN far_news f ON f.title = t.title",
                          0, 30, 1),
              1);
    EXPECT_EQ(TOV_GetTableHitCount(hn, reinterpret_cast<const QueryKey*>(&both), u"far_news"),
              -1102);
    EXPECT_LT(rows(hn, u"INSERT INTO far_news(title) VALUES('x')").find("code -"), 1u);
    const int32_t handle = TOV_GetTableHandle(hn, u"far_news");
    ASSERT_GT(handle, 0);
    char16_t host[64] = {};
    int32_t bytes = sizeof host;
    ASSERT_EQ(TOV_GetTableHostIP(hn, static_cast<uint32_t>(handle), host, &bytes), 0);
    EXPECT_EQ(std::u16string(host), u"127.0.0.1:" + u16(std::to_string(far->port())));
    bytes = sizeof host;
    ASSERT_EQ(TOV_GetTableHostIP(hn, static_cast<uint32_t>(TOV_GetTableHandle(hn, u"tags")), host,
                                 &bytes),
              0);
    EXPECT_EQ(std::u16string(host), u"");
    bytes = sizeof host;
    EXPECT_EQ(TOV_GetTableHostIP(hn, 999999, host, &bytes), -3000);
    std::vector<uint8_t> def;
    ASSERT_EQ(command(hn, 55, 0, withZero("far_news"), &def), 0);
    ASSERT_EQ(def.size(), newsDef.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(def.data())), "far_news");
    EXPECT_TRUE(std::equal(def.begin() + 256, def.end(), newsDef.begin() + 256));

    // Renamed, it reads as before under its new name, and keeps its host.
    std::vector<uint8_t> ren(12, 0);
    wire::putU32le(ren.data(), 8);
    wire::putU32le(ren.data() + 4, 8);
    for (char c : std::string("far_newsfar_nova")) ren.push_back(static_cast<uint8_t>(c));
    ren.push_back(0);
    ASSERT_EQ(command(hn, 53, 0, ren), 0) << lastError(hn);
    EXPECT_EQ(rows(hn, allOf(u"far_nova")), expected);
    EXPECT_EQ(TOV_GetTableHandle(hn, u"far_nova"), handle);
    wire::putU32le(ren.data(), 8);
    std::memcpy(ren.data() + 12, "far_novafar_news", 16);
    ASSERT_EQ(command(hn, 53, 0, ren), 0);
    EXPECT_EQ(rows(hn, allOf(u"far_news")), expected);

    // Two remote tables of one far table, with two accounts.
    ASSERT_EQ(connect(u"far_news2", far->port(), 10, u"news", u"admin", u"secret"), 0);
    EXPECT_EQ(rows(hn, allOf(u"far_news2")), expected);

    // Dropped through the catalog, the name can be connected again.
    EXPECT_EQ(command(hn, 51, 0, withZero("far_news2")), 0);
    EXPECT_EQ(rows(hn, allOf(u"far_news2")), "code -3506");
    ASSERT_EQ(connect(u"far_news2", far->port()), 0);

    // The password is in neither the database nor the log, and a restart reads it again.
    const auto dir = near->dir();
    TOV_CloseConn(hn);
    hn = 0;
    near->keepData();
    near.reset();
    for (const char* f : {"quirn.db", "quirn.db-wal"})
        EXPECT_EQ(fileText(dir / f).find(kFarPassword), std::string::npos) << f;
    const std::string log = fileText(logDir / "near.log");
    EXPECT_NE(log.find("far_news"), std::string::npos);
    EXPECT_EQ(log.find(kFarPassword), std::string::npos);
    EXPECT_EQ(
        std::filesystem::status(dir / "remote.key").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    near = std::make_unique<Quirnd>(std::vector<std::string>{}, dir);
    near->adoptData();
    ASSERT_EQ(openConn(near->port(), hn), 0);
    EXPECT_EQ(rows(hn, allOf(u"far_news")), expected);
    EXPECT_EQ(rows(hn, allOf(u"far_news2")), expected);

    // Without its key the server still starts; the far side refuses the table until it is
    // given its password again.
    TOV_CloseConn(hn);
    hn = 0;
    near->keepData();
    near.reset();
    std::filesystem::remove(dir / "remote.key");
    near = std::make_unique<Quirnd>(std::vector<std::string>{}, dir);
    near->adoptData();
    ASSERT_EQ(openConn(near->port(), hn), 0);
    int32_t r = 0;
    rows(hn, allOf(u"far_news"), &r);
    EXPECT_EQ(r, -3201);
    const uint32_t handle2 = static_cast<uint32_t>(TOV_GetTableHandle(hn, u"far_news"));
    ASSERT_EQ(TOV_TableReConHost(hn, handle2, u"127.0.0.1", far->port(), u"farreader",
                                 u16(kFarPassword).c_str()),
              0);
    EXPECT_EQ(rows(hn, allOf(u"far_news")), expected);
}

TEST_F(Remote, TheFarSidesRefusalsArePassedBack) {
    struct Case {
        const char* what;
        std::u16string table, account, password;
        int32_t code;
    };
    const Case refused[] = {
        {"wrong password", u"news", u"farreader", u"nope", -3201},
        {"no such account", u"news", u"nobody", u"x", -3201},
        {"no such table", u"missing", u"farreader", u16(kFarPassword), -3000},
        {"the far side's own tables", u"quirn_users", u"admin", u"secret", -3000},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(connect(u"r", far->port(), 10, c.table, c.account, c.password), c.code) << c.what;
        EXPECT_NE(lastError(hn).find("remote table r"), std::string::npos) << c.what;
    }
    EXPECT_EQ(TOV_GetTableHandle(hn, u"r"), -3000);  // nothing was made

    ASSERT_EQ(connect(u"far_news", far->port()), 0);
    // The far table goes away: the far side's code and text come back.
    ASSERT_EQ(command(hf, 51, 0, withZero("news")), 0);
    int32_t r = 0;
    rows(hn, allOf(u"far_news"), &r);
    EXPECT_EQ(r, -3506);
    const std::string text = lastError(hn);
    EXPECT_NE(text.find("remote table far_news"), std::string::npos) << text;
    EXPECT_NE(text.find("no such table"), std::string::npos) << text;
    // The table is back with other fields: the read says so rather than mixing them up.
    ASSERT_EQ(command(hf, 44, 137, tableDefinition("news", {{"other", 1024}})), 0);
    rows(hn, allOf(u"far_news"), &r);
    EXPECT_EQ(r, -3039);
    // The far account is deleted: its session ends and a new login is refused.
    ASSERT_EQ(TOV_DeleteUser(hf, u"farreader"), 0);
    rows(hn, u"SELECT count(*) FROM far_news", &r);
    EXPECT_EQ(r, -3201);
}

TEST_F(Remote, AFarSideThatHangsDiesOrRestartsGivesClearCodesAndIsUsedAgain) {
    ASSERT_EQ(connect(u"far_news", far->port(), 2), 0);
    const std::string expected = rows(hf, allOf(u"news"));
    ASSERT_EQ(rows(hn, allOf(u"far_news")), expected);
    using clock = std::chrono::steady_clock;
    auto timed = [&](int32_t& r) {
        const auto t0 = clock::now();
        rows(hn, allOf(u"far_news"), &r);
        return std::chrono::duration_cast<std::chrono::seconds>(clock::now() - t0).count();
    };

    // Stopped in the middle: the read ends with the table's time limit.
    ASSERT_TRUE(far->pause());
    int32_t r = 0;
    const auto waited = timed(r);
    EXPECT_NE(lastError(hn).find("did not answer within 2 s"), std::string::npos);
    // A definition waits no longer than its time limit either, at the login too.
    const auto t0 = clock::now();
    EXPECT_EQ(connect(u"late", far->port(), 1), -1112);
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(3));
    far->resume();
    EXPECT_EQ(r, -1112);
    EXPECT_LE(waited, 4);
    EXPECT_EQ(rows(hn, allOf(u"far_news")), expected);

    // A request's own time limit ends a read sooner than the table's.
    {
        Quirnd hurried({"--statement-timeout", "1"});
        TOV_HCONN hh = 0;
        ASSERT_EQ(openConn(hurried.port(), hh), 0);
        ASSERT_EQ(TOV_ConnectTable(hh, u"slow", u"127.0.0.1", 30, far->port(), u"news",
                                   u"farreader", u16(kFarPassword).c_str()),
                  0);
        ASSERT_TRUE(far->pause());
        const auto t0 = clock::now();
        rows(hh, u"SELECT * FROM slow", &r);
        const auto took = clock::now() - t0;
        far->resume();
        EXPECT_EQ(r, -1112);
        EXPECT_LT(took, std::chrono::seconds(3));
        TOV_CloseConn(hh);
    }

    // Killed: the read fails at once, and the local server goes on.
    const uint16_t port = far->port();
    const auto dir = far->dir();
    TOV_CloseConn(hf);
    hf = 0;
    far->keepData();
    far->stop(SIGKILL);
    EXPECT_LE(timed(r), 8);
    EXPECT_EQ(r, -1203);
    EXPECT_NE(lastError(hn).find("cannot"), std::string::npos);
    EXPECT_EQ(rows(hn, u"SELECT 1 AS one"), "one\n1\n");

    // Back on its port over its data: the next read logs in again.
    far = std::make_unique<Quirnd>(std::vector<std::string>{"--port", std::to_string(port)}, dir);
    far->adoptData();
    ASSERT_EQ(far->port(), port);
    EXPECT_EQ(rows(hn, allOf(u"far_news")), expected);
}

TEST_F(Remote, TableReConHostPointsATableAtAnotherHost) {
    ASSERT_EQ(connect(u"far_news", far->port()), 0);
    Quirnd other;
    TOV_HCONN ho = 0;
    ASSERT_EQ(openConn(other.port(), ho), 0);
    ASSERT_EQ(command(ho, 44, 137, newsDef), 0);
    RecordTextBuf rec(u"news", u"title\thits\nelsewhere\t99\n");
    ASSERT_EQ(TOV_AddRecord(ho, rec.get()), 1);
    const uint32_t handle = static_cast<uint32_t>(TOV_GetTableHandle(hn, u"far_news"));
    ASSERT_EQ(TOV_TableReConHost(hn, handle, u"127.0.0.1", other.port(), u"admin", u"secret"), 0)
        << lastError(hn);
    EXPECT_EQ(rows(hn, u"SELECT title, hits FROM far_news"), "title\thits\nelsewhere\t99\n");
    char16_t host[64] = {};
    int32_t bytes = sizeof host;
    ASSERT_EQ(TOV_GetTableHostIP(hn, handle, host, &bytes), 0);
    EXPECT_EQ(std::u16string(host), u"127.0.0.1:" + u16(std::to_string(other.port())));
    // A host whose table has other fields is refused, and the table stays where it was.
    ASSERT_EQ(command(hf, 51, 0, withZero("news")), 0);
    ASSERT_EQ(command(hf, 44, 137, tableDefinition("news", {{"other", 1024}})), 0);
    EXPECT_EQ(TOV_TableReConHost(hn, handle, u"127.0.0.1", far->port(), u"admin", u"secret"),
              -3039);
    EXPECT_EQ(rows(hn, u"SELECT title FROM far_news"), "title\nelsewhere\n");
    TOV_CloseConn(ho);
}

TEST_F(Remote, WeakAccountsAndHostileDefinitionsAreRefused) {
    ASSERT_EQ(connect(u"far_news", far->port()), 0);
    const uint32_t handle = static_cast<uint32_t>(TOV_GetTableHandle(hn, u"far_news"));

    // The weakest account reads the table (as the far account may) but defines nothing.
    TOV_HCONN hw = 0;
    ASSERT_EQ(openConn(near->port(), hw, u"weak", u"weak-pw"), 0);
    EXPECT_EQ(rows(hw, u"SELECT count(*) AS n FROM far_news"), "n\n3\n");
    EXPECT_EQ(
        TOV_ConnectTable(hw, u"mine", u"127.0.0.1", 10, far->port(), u"news", u"admin", u"secret"),
        -3205);
    EXPECT_EQ(TOV_TableReConHost(hw, handle, u"127.0.0.1", far->port(), u"admin", u"secret"),
              -3205);
    EXPECT_EQ(command(hw, 51, 0, withZero("far_news")), -3214);
    TOV_CloseConn(hw);

    // A port nobody listens on (a server that stopped).
    uint16_t closed = 0;
    {
        Quirnd gone;
        closed = gone.port();
    }
    const std::u16string longText(300, u'a');
    struct Case {
        const char* what;
        std::u16string name, host;
        uint16_t port;
        uint32_t seconds;
        std::u16string table, account, password;
        int32_t code;
    };
    const std::u16string pw = u16(kFarPassword);
    const uint16_t p = far->port();
    const Case cases[] = {
        {"port 0", u"t", u"127.0.0.1", 0, 10, u"news", u"farreader", pw, -1100},
        {"nobody there", u"t", u"127.0.0.1", closed, 10, u"news", u"farreader", pw, -1203},
        {"another network", u"t", u"10.0.0.1", p, 10, u"news", u"farreader", pw, -1100},
        {"a command as host", u"t", u"127.0.0.1; rm -rf /", p, 10, u"news", u"farreader", pw,
         -1100},
        {"a host name too long", u"t", longText, p, 10, u"news", u"farreader", pw, -1100},
        {"an account too long", u"t", u"127.0.0.1", p, 10, u"news", longText, pw, -1100},
        {"a password too long", u"t", u"127.0.0.1", p, 10, u"news", u"farreader",
         u"0123456789012345678901234567890123", -1100},
        {"a time limit too long", u"t", u"127.0.0.1", p, 301, u"news", u"farreader", pw, -1100},
        {"SQL as a name", u"x\"; DROP TABLE news; --", u"127.0.0.1", p, 10, u"news", u"farreader",
         pw, -3010},
        {"SQL as the far table", u"t", u"127.0.0.1", p, 10, u"news\"; DROP TABLE news; --",
         u"farreader", pw, -3010},
        {"a server table's name", u"quirn_users", u"127.0.0.1", p, 10, u"news", u"farreader", pw,
         -3010},
        {"a name in use", u"far_news", u"127.0.0.1", p, 10, u"news", u"farreader", pw, -3008},
        // A remote table of a remote table could lead back to itself.
        {"a chain", u"t", u"127.0.0.1", near->port(), 10, u"far_news", u"admin", u"secret", -1100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TOV_ConnectTable(hn, c.name.c_str(), c.host.c_str(), c.seconds, c.port,
                                   c.table.c_str(), c.account.c_str(), c.password.c_str()),
                  c.code)
            << c.what;
    EXPECT_EQ(TOV_GetTableHandle(hn, u"t"), -3000);
    EXPECT_EQ(rows(hf, u"SELECT count(*) AS n FROM news"), "n\n3\n");

    // Blocks that lie: short, or texts that fill their fields without a terminator.
    std::vector<uint8_t> block(1286, 0);
    wire::putU16le(block.data() + 4, p);
    std::memcpy(block.data() + 6, "t", 1);
    std::memset(block.data() + 262, '1', 256);
    std::memcpy(block.data() + 518, "news", 4);
    std::memcpy(block.data() + 774, "admin", 5);
    EXPECT_EQ(command(hn, 68, 0, block), -1100);
    std::memcpy(block.data() + 262, "127.0.0.1\0", 10);
    std::memset(block.data() + 6, 'n', 256);
    EXPECT_EQ(command(hn, 68, 0, block), -1100);
    EXPECT_EQ(command(hn, 68, 0, std::vector<uint8_t>(100, 0)), -1100);
    EXPECT_EQ(command(hn, 72, 0, std::vector<uint8_t>(10, 0)), -1100);
    std::vector<uint8_t> re(136, 0);
    wire::putU32le(re.data(), handle);
    wire::putU16le(re.data() + 4, p);
    std::memset(re.data() + 6, '7', 32);
    EXPECT_EQ(command(hn, 72, 0, re), -1100);
    EXPECT_EQ(command(hn, 71, 0, {}), -1100);
    EXPECT_EQ(command(hn, 89, 0, std::vector<uint8_t>(5, 0)), -1100);

    // TableReConHost: only remote tables, only sound hosts.
    ASSERT_EQ(command(hn, 44, 137, tableDefinition("plain", {{"a", 1024}})), 0);
    const uint32_t plain = static_cast<uint32_t>(TOV_GetTableHandle(hn, u"plain"));
    EXPECT_EQ(TOV_TableReConHost(hn, plain, u"127.0.0.1", p, u"admin", u"secret"), -3000);
    EXPECT_EQ(TOV_TableReConHost(hn, handle, u"127.0.0.1", 0, u"admin", u"secret"), -1100);
    EXPECT_EQ(TOV_TableReConHost(hn, handle, u"127.0.0.1", p, u"admin", u"wrong"), -3201);
    // None of it moved the table.
    EXPECT_EQ(rows(hn, u"SELECT count(*) AS n FROM far_news"), "n\n3\n");
}

}  // namespace
}  // namespace quirn::test
