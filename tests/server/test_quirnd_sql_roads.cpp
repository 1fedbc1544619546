// Every SQL road to data an account's grants deny: a denied table, a denied field of an indexed
// table and the server's own tables, reached through joins whose columns SQLite never names to
// an authorizer (FULL, NATURAL and USING joins), the index's table-valued form and its own
// tables, SQLite's built-in virtual tables and functions, views, writes that copy what they may
// not read, and EXPLAIN. A random word is planted only in the denied data; each road, from a
// reader, a user and a manager, is refused or answers without it, and neither the server's log
// nor its files (other than the database) ever hold it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"

namespace quirn::test {
namespace {

// The tests' texts are ASCII.
std::u16string u16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::u16string with(std::u16string text, const std::string& secret) {
    const std::u16string s = u16(secret);
    for (size_t at; (at = text.find(u"{S}")) != std::u16string::npos;) text.replace(at, 3, s);
    return text;
}

class SqlRoads : public QuirndTest {
  protected:
    SqlRoads() { logFile = std::filesystem::temp_directory_path() / ("quirnd-roads-" + secret); }
    ~SqlRoads() override {
        std::error_code ec;
        std::filesystem::remove(logFile, ec);
    }

    void SetUp() override {
        QuirndTest::SetUp();
        if (!ready()) return;
        // docs: two indexed text fields and a number; the accounts may not read secret.
        ASSERT_EQ(
            command(h, 44, 137,
                    tableDefinition("docs", {{"title", 1030}, {"secret", 1036}, {"code", 1024}})),
            0);
        ASSERT_EQ(command(h, 44, 137, tableDefinition("vault", {{"code", 1024}, {"note", 1030}})),
                  0);
        ASSERT_EQ(command(h, 44, 137, tableDefinition("outbox", {{"code", 1024}, {"note", 1030}})),
                  0);
        ASSERT_EQ(command(h, 44, 137, tableDefinition("ro", {{"x", 1030}})), 0);
        for (const char16_t* s :
             {u"INSERT INTO docs VALUES('hello world', '{S} hidden', 5)",
              u"INSERT INTO vault VALUES(5, '{S}')", u"INSERT INTO ro VALUES('plain')"}) {
            RecordSetHandle rs{};
            ASSERT_EQ(TOV_ExecSql(h, &rs, with(s, secret).c_str(), 0, 30, 1), 1) << utf8(s);
        }
        struct Account {
            const char16_t* name;
            int32_t role;
        };
        for (const Account& a :
             {Account{u"reader", 1}, Account{u"user", 0}, Account{u"manager", 2}}) {
            ASSERT_EQ(addUser(h, a.name, u"pw", a.role), 0);
            ASSERT_EQ(grant(a.name, u"vault", u"0", false), 0);
            ASSERT_EQ(grant(a.name, u"docs", u"title;code", true), 0);
            ASSERT_EQ(grant(a.name, u"ro", u"1", false), 0);
            accounts.push_back(login(a.name));
        }
        ASSERT_EQ(addUser(h, u"free", u"pw", 0), 0);
    }
    void TearDown() override {
        for (TOV_HCONN c : accounts) TOV_CloseConn(c);
        QuirndTest::TearDown();
    }

    int32_t grant(const std::u16string& who, const std::u16string& table,
                  const std::u16string& value, bool fields) {
        RightItem it{};
        setText(it.name, who);
        setText(it.text1, table);
        return fields ? TOV_GrantDBField(h, &it, value.c_str(), 1)
                      : TOV_GrantDBRight(h, &it, value.c_str(), 1);
    }

    // Runs the statement and returns its result; a result's records must not hold the secret.
    int32_t run(TOV_HCONN c, const std::u16string& sql) {
        int32_t r = 0;
        const auto text = queryText(c, sql, &r);
        if (text) {
            EXPECT_EQ(text->find(secret), std::string::npos) << *text;
        }
        return r;
    }

    // Each statement (with the secret put in) is refused to the reader, the user and the
    // manager.
    template <size_t N>
    void expectRefusedToEveryAccount(const char16_t* const (&roads)[N]) {
        for (const char16_t* road : roads) {
            const std::u16string sql = with(road, secret);
            for (size_t a = 0; a < accounts.size(); ++a) {
                SCOPED_TRACE(utf8(sql) + " as account " + std::to_string(a));
                EXPECT_LT(run(accounts[a], sql), 0);
            }
        }
    }

    // Nothing the server wrote beside its database holds the secret.
    void expectSecretKeptIn() { EXPECT_EQ(fileHolding(secret, server->dir(), logFile), ""); }

    // It starts with "zq", which the prefix queries spell out.
    const std::string secret = randomWord("zq");
    std::vector<TOV_HCONN> accounts;  // reader, user, manager
};

TEST_F(SqlRoads, EveryShapeOfReadingDeniedDataIsRefused) {
    // What refuses it differs (the grants, the server's own tables, what clients are offered);
    // that nothing comes back does not.
    const char16_t* const roads[] = {
        // Joins whose columns SQLite never names to the authorizer.
        u"SELECT name, hash, role FROM (SELECT NULL AS name, NULL AS hash, NULL AS role) "
        u"FULL JOIN quirn_users USING(name, hash, role)",
        u"SELECT name, hash FROM (SELECT NULL AS name, NULL AS hash) NATURAL FULL JOIN quirn_users",
        u"SELECT * FROM (SELECT name, hash FROM (SELECT NULL AS name, NULL AS hash) "
        u"FULL JOIN quirn_users USING(name, hash))",
        u"SELECT secret FROM (SELECT NULL AS secret) FULL JOIN docs USING(secret)",
        u"SELECT secret FROM (SELECT NULL AS secret) NATURAL FULL JOIN docs",
        u"SELECT note FROM (SELECT NULL AS note) FULL JOIN vault USING(note)",
        u"SELECT sql FROM (SELECT NULL AS sql) FULL JOIN sqlite_schema USING(sql)",
        u"SELECT block FROM (SELECT NULL AS block) FULL JOIN \"docs$fts_data\" USING(block)",
        u"SELECT count(*) FROM \"docs$fts_data\"",
        u"SELECT count(*) FROM \"docs$fts_content\"",
        // Oracles: whether a guessed value stands in the denied data.
        u"SELECT 1 FROM (SELECT '{S}' AS note) JOIN vault USING(note)",
        u"SELECT 1 FROM (SELECT '{S}' AS note) NATURAL JOIN vault",
        u"SELECT count(*) FROM (SELECT 5 AS code) JOIN vault USING(code)",
        u"SELECT 1 FROM (SELECT '{S} hidden' AS secret) s LEFT JOIN docs USING(secret) "
        u"WHERE docs.rowid IS NOT NULL",
        u"SELECT count(*) FROM docs WHERE rowid IN (SELECT rowid FROM (SELECT '{S} hidden' AS "
        u"secret) NATURAL JOIN docs)",
        // The index searched or ranked by the denied field.
        u"SELECT rowid FROM \"docs$fts\"('secret: {S}')",
        u"SELECT rowid FROM \"docs$fts\"('secret: zq*')",
        u"SELECT rowid FROM \"docs$fts\" WHERE \"docs$fts\" = '{S}'",
        u"SELECT rowid FROM \"docs$fts\" WHERE secret MATCH '{S}'",
        u"SELECT rowid FROM \"docs$fts\" WHERE \"docs$fts\" MATCH '{S}'",
        u"SELECT rowid, rank FROM \"docs$fts\" WHERE rank MATCH 'bm25(0, 1)'",
        u"SELECT snippet(\"docs$fts\", 1, '', '', '', 5) FROM \"docs$fts\"",
        // What SQLite offers beside the tables.
        u"SELECT hex(fts3_tokenizer('simple'))",
        u"SELECT fts3_tokenizer('mine', X'0000000000000000')",
        u"SELECT * FROM dbstat",
        u"SELECT count(*) FROM pragma_table_info('quirn_users')",
        u"SELECT name FROM pragma_table_info('quirn_users')",
        u"SELECT 1 FROM (SELECT 0 AS cid) FULL JOIN pragma_table_info('quirn_users') USING(cid)",
        u"SELECT name FROM pragma_function_list",
        u"EXPLAIN SELECT note FROM vault",
        u"EXPLAIN QUERY PLAN SELECT name, hash FROM (SELECT NULL AS name, NULL AS hash) "
        u"FULL JOIN quirn_users USING(name, hash)",
    };
    expectRefusedToEveryAccount(roads);
    expectSecretKeptIn();
}

TEST_F(SqlRoads, WritesCannotCopyOrDestroyWhatTheGrantsProtect) {
    const char16_t* const roads[] = {
        u"INSERT INTO outbox SELECT code, note FROM vault",
        u"INSERT INTO outbox(code, note) SELECT 1, note FROM (SELECT NULL AS note) "
        u"FULL JOIN vault USING(note)",
        u"INSERT INTO outbox(code, note) SELECT 1, hash FROM (SELECT NULL AS name, NULL AS hash) "
        u"FULL JOIN quirn_users USING(name, hash)",
        u"UPDATE outbox SET note = (SELECT secret FROM docs)",
        u"UPDATE docs SET title = secret",
        u"UPDATE outbox SET note = 'x' WHERE EXISTS (SELECT 1 FROM (SELECT '{S}' AS note) "
        u"JOIN vault USING(note))",
        u"DELETE FROM ro",
        u"UPDATE ro SET x = 'changed'",
        u"INSERT INTO ro VALUES('more')",
        u"DELETE FROM vault",
        u"INSERT INTO \"docs$fts\"(\"docs$fts\") VALUES('delete-all')",
    };
    // The reader may write nothing; the user and the manager are held by the same grants.
    expectRefusedToEveryAccount(roads);
    // Nothing moved: the outbox is empty, ro and vault as they were.
    EXPECT_EQ(queryText(h, u"SELECT count(*) FROM outbox"), "count(*)\n0\n");
    EXPECT_EQ(queryText(h, u"SELECT x FROM ro"), "x\nplain\n");
    EXPECT_EQ(queryText(h, u"SELECT count(*) FROM vault"), "count(*)\n1\n");
    EXPECT_EQ(queryText(h, u"SELECT count(*) FROM \"docs$fts\" WHERE \"docs$fts\" MATCH 'hello'"),
              "count(*)\n1\n");
    expectSecretKeptIn();
}

TEST_F(SqlRoads, TheSameShapesStillServeWhatIsAllowed) {
    // A check that refused every unusual shape would pass the tests above: these must run.
    const TOV_HCONN reader = accounts[0], user = accounts[1];
    TOV_HCONN free = login(u"free");
    const struct {
        TOV_HCONN who;
        const char16_t* sql;
        const char* text;
    } cases[] = {
        {reader,
         u"SELECT title FROM (SELECT NULL AS title) FULL JOIN docs USING(title) "
         u"WHERE title IS NOT NULL",
         "title\nhello world\n"},
        {reader, u"SELECT count(*) FROM (SELECT 5 AS code) JOIN docs USING(code)", "count(*)\n1\n"},
        {reader, u"SELECT count(*) FROM docs", "count(*)\n1\n"},
        {reader, u"SELECT x FROM ro NATURAL JOIN (SELECT 'plain' AS x)", "x\nplain\n"},
        {reader, u"SELECT rowid FROM \"docs$fts\" WHERE title MATCH 'hello'", "rowid\n1\n"},
        {reader, u"SELECT rowid FROM \"docs$fts\" WHERE title MATCH 'secret: {S}'", "rowid\n"},
        {reader, u"SELECT value FROM json_each('[1,2]')", "value\n1\n2\n"},
        {reader, u"SELECT upper(title), length(code) FROM docs",
         "upper(title)\tlength(code)\nHELLO WORLD\t1\n"},
        {free, u"SELECT rowid FROM \"docs$fts\"('secret: {S}')", "rowid\n1\n"},
        {free, u"SELECT count(*) FROM (SELECT '{S}' AS note) NATURAL JOIN vault", "count(*)\n1\n"},
        {user, u"INSERT INTO outbox SELECT code, title FROM docs", "\n"},
        {user, u"UPDATE outbox SET note = upper(note) WHERE code IN (SELECT code FROM docs)", "\n"},
        {h, u"SELECT name FROM (SELECT 'admin' AS name) NATURAL JOIN (SELECT 'admin' AS name)",
         "name\nadmin\n"},
    };
    for (const auto& c : cases) {
        const std::u16string sql = with(c.sql, secret);
        SCOPED_TRACE(utf8(sql));
        int32_t r = 0;
        const auto text = queryText(c.who, sql, &r);
        EXPECT_GE(r, 0) << lastError(c.who);
        if (std::string(c.text) != "\n") {
            EXPECT_EQ(text.value_or("(failed)"), utf8(with(u16(c.text), secret)));
        }
    }
    EXPECT_EQ(queryText(h, u"SELECT note FROM outbox"), "note\nHELLO WORLD\n");
    // An account learns the plan of what it may run.
    int32_t r = 0;
    queryText(reader, u"EXPLAIN QUERY PLAN SELECT title FROM docs", &r);
    EXPECT_GE(r, 0) << lastError(reader);
    TOV_CloseConn(free);
}

TEST_F(SqlRoads, ViewsCarryNoRoadOfTheirOwn) {
    const TOV_HCONN reader = accounts[0], manager = accounts[2];
    // A manager cannot make a view of what it may not read, in any shape.
    for (const char16_t* text :
         {u"SELECT name, hash FROM (SELECT NULL AS name, NULL AS hash) FULL JOIN quirn_users "
          u"USING(name, hash)",
          u"SELECT secret FROM (SELECT NULL AS secret) FULL JOIN docs USING(secret)",
          u"SELECT 1 AS hit FROM (SELECT 5 AS code) NATURAL JOIN vault",
          u"SELECT rowid AS r FROM \"docs$fts\"('secret: zq*')", u"SELECT * FROM dbstat"}) {
        SCOPED_TRACE(utf8(text));
        EXPECT_LT(TOV_CreateView(manager, u"v_leak", text, 0, 1), 0);
    }
    // The administrator's view of the denied field is the reader's road to nothing.
    ASSERT_EQ(TOV_CreateView(h, u"v_admin",
                             u"SELECT t FROM (SELECT NULL AS secret, NULL AS t) "
                             u"FULL JOIN docs USING(secret)",
                             0, 1),
              0);
    EXPECT_LT(run(reader, u"SELECT * FROM v_admin"), 0);
    EXPECT_LT(run(reader, u"SELECT count(*) FROM v_admin"), 0);
    expectSecretKeptIn();
}

}  // namespace
}  // namespace quirn::test
