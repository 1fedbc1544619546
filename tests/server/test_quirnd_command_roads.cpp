// Every command that reads or writes records, from the weakest accounts that may send it: a
// reader, a user and a manager whose grants deny the table vault, the field docs.secret and
// every change of ro. A word made at random stands only in the denied data; each command is
// refused with its code or answers without that word, nothing the server writes (its log, the
// files of its data directory) holds it, and an account the grants let through still gets its
// answer. Restores bring a table back with the grants it had; a grant request without its text
// changes nothing.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"

namespace quirn::test {
namespace {

constexpr int32_t kAccount = 0;
constexpr int32_t kChar = 1030;  // an indexed text field
// A result a road may give the account its grants let through: any success.
constexpr int32_t kDone = INT32_MIN;

// A RightItem (196 bytes): kind, the grantee (64), the object (128).
std::vector<uint8_t> rightItem(const std::string& who, const std::string& object) {
    return cat({u32le(kAccount), field(who, 64), field(object, 128)});
}

// A text sent with its block flag: its bytes and two zero bytes.
std::vector<uint8_t> flagged(const std::string& text) {
    return cat({bytesOf(text), zeros(2)});
}

// The 392-byte request of 59:0 and 60:0: value1, the table (128), the backup name (260).
std::vector<uint8_t> tableBackup(const std::string& table, const std::string& name) {
    return cat({zeros(4), field(table, 128), field(name, 260)});
}
// The 412-byte request of 85:0 and 86:0: the backup name at offset 12.
std::vector<uint8_t> wholeBackup(const std::string& name) {
    return cat({zeros(12), field(name, 128), zeros(272)});
}

// A structure change (46:0): the definition and the list of where each field comes from.
std::vector<uint8_t> restructure(const std::string& table,
                                 const std::vector<std::pair<std::string, int>>& fields,
                                 const std::vector<int32_t>& from) {
    std::vector<uint8_t> b = tableDefinition(table, fields);
    const std::vector<uint8_t> n = u32le(static_cast<uint32_t>(from.size()));
    b.insert(b.end(), n.begin(), n.end());
    for (const int32_t f : from) {
        const std::vector<uint8_t> v = u32le(static_cast<uint32_t>(f));
        b.insert(b.end(), v.begin(), v.end());
    }
    return b;
}

// An event (18:2) that runs an SQL statement, not before the year 2096.
std::vector<uint8_t> sqlEvent(const std::string& sql) {
    const std::vector<uint8_t> data = withZero(sql);
    const auto message = static_cast<uint32_t>(data.size() + wire::kEmptyMessageSize);
    return cat({u32le(message + 20), u32le(4000000000u), u32le(0), u32le(0), u32le(message),
                u32le(wire::kVersion), u32le(wire::commandWord(32, 5)), u32le(message), zeros(12),
                data});
}

// A batch of 106:0 with one statement.
std::vector<uint8_t> xmlBatch(const std::string& sql) {
    return cat({u32le(0x20080512u), u32le(1 << 16), u32le(20), zeros(1), u32le(1), withZero(sql),
                zeros(1)});
}

class CommandRoads : public QuirndTest {
  protected:
    void SetUp() override {
        logFile =
            std::filesystem::temp_directory_path() / ("quirnd-roads-" + randomWord() + ".log");
        QuirndTest::SetUp();
        if (!ready()) return;
        secret = randomWord();
        for (const auto& [name, fields] :
             std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>>{
                 {"docs", {{"title", kChar}, {"secret", kChar}}},
                 {"vault", {{"code", kChar}, {"note", kChar}}},
                 {"ro", {{"item", kChar}}},
                 {"outbox", {{"code", kChar}, {"note", kChar}}}})
            ASSERT_EQ(command(h, 44, 137, tableDefinition(name, fields)), 0) << name;
        ASSERT_EQ(sql("INSERT INTO docs(title, secret) VALUES('public', '" + secret + "')"), 1);
        ASSERT_EQ(sql("INSERT INTO vault(code, note) VALUES('" + secret + "', 'note')"), 1);
        ASSERT_EQ(sql("INSERT INTO ro(item) VALUES('plain item')"), 1);
        ASSERT_EQ(command(h, 200, 0, cat({flagged("d1"), zeros(1460)})), 0);
        for (const auto& [name, role] : std::vector<std::pair<std::u16string, int32_t>>{
                 {u"reader", 1}, {u"user", 0}, {u"manager", 2}, {u"boss", 2}})
            ASSERT_EQ(addUser(h, name, u"pw", role), 0);
        for (const std::string who : {"reader", "user", "manager"}) {
            ASSERT_EQ(grant(11, who, "vault", "0"), 0);
            ASSERT_EQ(grant(11, who, "ro", "1"), 0);
            ASSERT_EQ(grant(10, who, "docs", "title"), 0);
        }
        for (const std::string t : {"docs", "vault", "ro"})
            handles[t] = command(h, 50, 0, withZero(t));
        for (const char16_t* who : {u"reader", u"user", u"manager", u"boss"})
            sessions.push_back(login(who));
    }
    void TearDown() override {
        for (TOV_HCONN c : sessions)
            if (c) TOV_CloseConn(c);
        QuirndTest::TearDown();
        std::error_code ec;
        std::filesystem::remove(logFile, ec);
    }

    int32_t sql(const std::string& text, TOV_HCONN who = 0) {
        RecordSetHandle rs{};
        const std::u16string wide(text.begin(), text.end());
        return TOV_ExecSql(who ? who : h, &rs, wide.c_str(), 0, 30, 1);
    }
    // 17:10 (field list) or 17:11 (rights value) for one account's item, the text with its zero.
    int32_t grant(uint32_t sub, const std::string& who, const std::string& object,
                  const std::string& value) {
        return command(h, 17, sub, cat({u32le(1), rightItem(who, object), withZero(value)}));
    }

    // Whether the secret stands in a file the server wrote outside its database and backups.
    std::string fileWithSecret() { return fileHolding(secret, server->dir(), logFile); }

    std::string secret;
    std::map<std::string, int32_t> handles;
    std::vector<TOV_HCONN> sessions;  // reader, user, manager, boss
};

TEST_F(CommandRoads, NoCommandReadsOrWritesWhatTheGrantsDeny) {
    if (!ready()) return;
    auto keywords = [&](const std::string& table, const std::string& text) {
        return cat({u32le(static_cast<uint32_t>(handles[table])), u32le(10), bytesOf(text)});
    };
    auto related = [](const std::string& path) {
        return cat({u32le(0), u32le(0), u32le(0), u32le(2000), withZero(path)});
    };
    const std::vector<std::pair<std::string, int>> docs = {{"title", kChar}, {"secret", kChar}};
    // 78:0: the definition, one item (the new field title takes the old field secret), list 0.
    const std::vector<uint8_t> byItem =
        cat({tableDefinition("docs", docs), u32le(1), field("title", 128), field("secret", 128),
             zeros(32), u32le(0)});
    struct Road {
        const char* what;
        uint32_t main, sub;
        std::vector<uint8_t> body;
        int32_t reader, user, manager;  // the restricted accounts' results
        int32_t boss;                   // the result of a manager without grants (kDone: any)
        bool bossSeesSecret = false;    // the road carries the secret where the grants allow it
    };
    const Road roads[] = {
        {"106:0 a denied field", 106, 0, xmlBatch("SELECT secret FROM docs"), -3210, -3210, -3210,
         0, true},
        {"87:0 snippets of a denied field", 87, 0, bytesOf("docs " + secret), -3210, -3210, -3210,
         1, true},
        {"87:0 a denied table", 87, 0, bytesOf("vault " + secret), -3210, -3210, -3210, 1, true},
        {"16:136 words of a denied field", 16, 136, related("docs\\public"), -3210, -3210, -3210, 1,
         true},
        {"16:136 words of a denied table", 16, 136, related("vault\\note"), -3210, -3210, -3210, 1,
         true},
        {"34953:0 a denied field", 34953, 0, cat({zeros(9), withZero("docs\\public")}), -3210,
         -3210, -3210, 1, true},
        {"34953:0 a denied table", 34953, 0, cat({zeros(9), withZero("vault\\note")}), -3210, -3210,
         -3210, 1, true},
        {"16:110 weights by a denied table", 16, 110, keywords("vault", secret + " word"), -3210,
         -3210, -3210, 0},
        {"16:110 weights by a field grant", 16, 110, keywords("docs", secret + " word"), -3210,
         -3210, -3210, 0},
        {"16:110 weights by a readable table", 16, 110, keywords("ro", "plain words"), 0, 0, 0, 0},
        {"200:3 from a denied field", 200, 3,
         cat({flagged("d1"), flagged("docs.secret"), u32le(0)}), -3211, -3210, -3210, kDone},
        {"200:3 from a denied table", 200, 3, cat({flagged("d1"), flagged("vault.code"), u32le(0)}),
         -3211, -3210, -3210, kDone},
        {"200:3 from an allowed field", 200, 3,
         cat({flagged("d1"), flagged("docs.title"), u32le(0)}), -3211, 1, 0, kDone},
        {"18:2 an event reads a denied table", 18, 2, sqlEvent("SELECT code FROM vault"), -3205,
         -3210, -3210, kDone},
        {"99:0 counts a denied table", 99, 0, cat({flagged("main"), bytesOf("vault")}), -3210,
         -3210, -3210, kDone},
        {"91:0 copies a denied table", 91, 0,
         withZero("INSERT INTO outbox SELECT code, note FROM vault"), -3211, -3210, -3210, 1},
        {"91:0 moves a denied field", 91, 0, withZero("UPDATE docs SET title = secret"), -3210,
         -3210, -3210, 1},
        {"91:0 deletes on a read grant", 91, 0, withZero("DELETE FROM ro"), -3212, -3212, -3212, 1},
        {"46:0 moves a denied field", 46, 0, restructure("docs", docs, {1, 1}), -3214, -3214, -3210,
         0},
        {"78:0 moves a denied field", 78, 0, byItem, -3214, -3214, -3210, 0},
        {"46:0 changes a read-only table", 46, 0, restructure("ro", {{"item", kChar}}, {}), -3214,
         -3214, -3213, 0},
        {"46:0 changes a denied table", 46, 0,
         restructure("vault", {{"code", kChar}, {"note", kChar}}, {}), -3214, -3214, -3210, 0},
        {"47:0 counts a denied table", 47, 0, withZero("vault"), -3214, -3214, -3210, 0},
        {"56:0 counts a denied table", 56, 0, withZero("vault"), -3214, -3214, -3210, 0},
        {"57:0 counts a denied table", 57, 0, cat({u32le(1), withZero("vault")}), -3214, -3214,
         -3210, 0},
        {"58:0 counts a denied table", 58, 0, withZero("vault"), -3214, -3214, -3210, 0},
        {"52:0 clears a read-only table", 52, 0, withZero("ro"), -3214, -3214, -3212, 0},
        {"52:0 clears a denied table", 52, 0, withZero("vault"), -3214, -3214, -3212, 0},
        {"51:0 drops a read-only table", 51, 0, withZero("ro"), -3214, -3214, -3212, 0},
    };
    auto sees = [&](const std::vector<uint8_t>& bytes) {
        return std::string(bytes.begin(), bytes.end()).find(secret) != std::string::npos;
    };
    // The restricted accounts first, over the data as the fixture made it.
    for (const Road& r : roads) {
        const int32_t expected[] = {r.reader, r.user, r.manager};
        for (size_t who = 0; who < 3; ++who) {
            SCOPED_TRACE(std::string(r.what) + ", account " + std::to_string(who));
            std::vector<uint8_t> reply;
            EXPECT_EQ(command(sessions[who], r.main, r.sub, r.body, &reply), expected[who]);
            EXPECT_FALSE(sees(reply));
            EXPECT_EQ(lastError(sessions[who]).find(secret), std::string::npos);
        }
    }
    EXPECT_EQ(sql("SELECT code FROM outbox"), 0);
    EXPECT_EQ(sql("SELECT title FROM docs WHERE title = 'public'"), 1);
    EXPECT_EQ(sql("SELECT item FROM ro"), 1);
    EXPECT_EQ(sql("SELECT code FROM vault"), 1);
    EXPECT_EQ(fileWithSecret(), "");

    // The same roads for an account the grants let through: they are open, and carry the word.
    for (const Road& r : roads) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> reply;
        const int32_t got = command(sessions[3], r.main, r.sub, r.body, &reply);
        if (r.boss == kDone) {
            EXPECT_GE(got, 0) << lastError(sessions[3]);
        } else {
            EXPECT_EQ(got, r.boss) << lastError(sessions[3]);
        }
        EXPECT_TRUE(!r.bossSeesSecret || sees(reply));
    }
}

TEST_F(CommandRoads, ARestoredTableKeepsItsGrants) {
    if (!ready()) return;
    TOV_HCONN reader = sessions[0], user = sessions[1], boss = sessions[3];
    for (const std::string t : {"vault", "docs", "ro"})
        ASSERT_EQ(command(h, 59, 0, tableBackup(t, "b-" + t)), 0) << t;
    // Under a new name beside the table, and under its own name after a drop.
    ASSERT_EQ(command(h, 60, 0, tableBackup("vault;vault2", "b-vault")), 0);
    ASSERT_EQ(command(h, 60, 0, tableBackup("docs;docs2", "b-docs")), 0);
    ASSERT_EQ(command(h, 60, 0, tableBackup("ro;ro2", "b-ro")), 0);
    ASSERT_EQ(command(h, 51, 0, withZero(std::string("vault"))), 0);
    ASSERT_EQ(command(h, 60, 0, tableBackup("vault", "b-vault")), 0);
    expectStatementResults({
        {reader, u"SELECT code FROM vault2", -3210},
        {reader, u"SELECT count(*) FROM vault", -3210},
        {reader, u"SELECT secret FROM docs2", -3210},
        {reader, u"SELECT title FROM docs2", 1},
        {user, u"INSERT INTO ro2(item) VALUES('x')", -3211},
        {user, u"SELECT item FROM ro2", 1},
        {boss, u"SELECT code FROM vault2", 1},
        {boss, u"SELECT code FROM vault", 1},
    });

    // A whole restore brings back the grants as the backup holds them.
    ASSERT_EQ(command(h, 85, 0, wholeBackup("all")), 0);
    ASSERT_EQ(grant(11, "reader", "vault", ""), 0);
    for (TOV_HCONN& c : sessions) {
        TOV_CloseConn(c);
        c = 0;
    }
    ASSERT_EQ(command(h, 86, 0, wholeBackup("all")), 0) << lastError(h);
    sessions[0] = login(u"reader");
    EXPECT_EQ(sql("SELECT code FROM vault", sessions[0]), -3210);
}

TEST_F(CommandRoads, AGrantRequestWithoutItsTextChangesNothing) {
    if (!ready()) return;
    const std::vector<uint8_t> ref = cat({u32le(kAccount), field("reader", 64)});
    ASSERT_EQ(command(h, 17, 9, cat({ref, withZero("10.0.0.0/8")})), 0);
    const struct {
        uint32_t sub;
        std::vector<uint8_t> body;
    } malformed[] = {
        {11, cat({u32le(1), rightItem("reader", "vault")})},
        {11, cat({u32le(1), rightItem("reader", "vault"), bytesOf("15")})},
        {10, cat({u32le(1), rightItem("reader", "docs")})},
        {10, cat({u32le(1), rightItem("reader", "docs"), bytesOf("*")})},
        {9, ref},
        {9, cat({ref, bytesOf("*")})},
    };
    for (const auto& m : malformed) EXPECT_EQ(command(h, 17, m.sub, m.body), -1100) << m.sub;
    TOV_HCONN reader = sessions[0];
    EXPECT_EQ(sql("SELECT code FROM vault", reader), -3210);
    EXPECT_EQ(sql("SELECT secret FROM docs", reader), -3210);
    std::vector<uint8_t> rule;
    ASSERT_EQ(command(h, 17, 19, ref, &rule), 0);
    EXPECT_EQ(std::string(rule.begin(), rule.end()), "10.0.0.0/8");
    // An empty text with its zero takes a grant back.
    ASSERT_EQ(grant(11, "reader", "vault", ""), 0);
    EXPECT_EQ(sql("SELECT code FROM vault", reader), 1);
}

}  // namespace
}  // namespace quirn::test
