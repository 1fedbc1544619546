// Server information and control, indexing, checking, backup and restore of quirnd through the
// library: the settings record, the logged-in users of two accounts, pause and continue from
// the strongest and the weakest account, online backups while another thread writes, restores
// under new names, backup names that try to leave the backup folder, and a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"
#include "proto/codepage.h"
#include "quirn/version.h"

namespace quirn::test {
namespace {

// Runs a live quirnd through the TOV_ client calls and, where a request must be malformed or built
// by hand, through raw command() bodies. Each test starts with an administrator's session h, a
// table news and three accounts of roles 0, 1 and 2; it logs in the accounts it needs and the
// teardown closes them. Many checks are tables of calls with their wanted codes. They run from top
// to bottom and share answer variables and server state, so a row can depend on the ones before
// it. The small helpers turn fixed TOV_WCHAR arrays into strings and back, and reduce SQL to one
// result number.
template <size_t N>
std::string text(const TOV_WCHAR (&w)[N]) {
    // The bound N comes before the zero test, so an array filled to its last unit, with no zero in
    // it, is read in full and not past its end.
    size_t n = 0;
    while (n < N && w[n] != 0) ++n;
    return utf8(std::u16string(reinterpret_cast<const char16_t*>(w), n));
}

// Fills a fixed text member of a request. Clearing the whole array first leaves zeros behind a
// short text, and copying at most N - 1 units keeps the last one zero; a longer text is cut
// without a report.
template <size_t N>
void put(TOV_WCHAR (&w)[N], const std::u16string& s) {
    std::memset(w, 0, sizeof w);
    // The factor 2 turns UTF-16 units into the bytes memcpy counts: "news" copies 8 bytes. This
    // relies on TOV_WCHAR being two bytes wide.
    std::memcpy(w, s.data(), std::min(s.size(), N - 1) * 2);
}

class Control : public QuirndTest {
  protected:
    // A fatal assertion here ends the set-up, and gtest then does not run the test body, so the
    // tests can count on the table and all three accounts.
    void SetUp() override {
        QuirndTest::SetUp();
        if (!ready()) return;
        // The order title, n matters: addNews inserts without naming columns, and the file and
        // index tests name fields by position, 0 for title and 1 for n.
        ASSERT_EQ(command(h, 44, 137, tableDefinition("news", {{"title", 1030}, {"n", 1024}})), 0);
        for (const auto& [name, role] : {std::pair{u"ann", 0}, {u"rita", 1}, {u"max", 2}})
            ASSERT_EQ(addUser(h, name, u"pw", role), 0);
    }
    // Closes the account sessions before the base fixture takes the server down. A handle of 0 is
    // passed over, so a test that closes one itself must set it to 0 or it is closed twice.
    void TearDown() override {
        for (TOV_HCONN c : {ann, rita, max})
            if (c) TOV_CloseConn(c);
        QuirndTest::TearDown();
    }
    // Runs one statement and returns only its number: the rows a query found, the rows a write
    // changed, or a negative error code. The record set is closed at once if one was opened, so
    // repeated queries do not pile up open sets on the server.
    int32_t sql(TOV_HCONN c, const std::u16string& s) {
        RecordSetHandle rs{};
        const int32_t r = TOV_ExecSql(c, &rs, s.c_str(), 0, 30, 1);
        if (rs.iQueryNo != 0) TOV_CloseSql(c, &rs);
        return r;
    }
    // Adds n rows numbered from, from + 1 and so on, all with the same title, so that a search for
    // 地震 must find each of them. A failed insert leaves only this helper; the calling test goes
    // on.
    void addNews(TOV_HCONN c, int from, int n) {
        for (int i = from; i < from + n; ++i) {
            // The digits are ASCII, so copying them char by char into a u16string gives valid
            // UTF-16.
            const std::string number = std::to_string(i);
            ASSERT_EQ(sql(c, u"INSERT INTO news VALUES('地震 report', " +
                                 std::u16string(number.begin(), number.end()) + u")"),
                      1);
        }
    }
    // Uses the row count that sql returns for a plain SELECT; a SELECT count(*) would return 1
    // here, its single result row.
    int32_t count(TOV_HCONN c, const std::u16string& from) {
        return sql(c, u"SELECT * FROM " + from);
    }
    // The table text may also be a pair such as "news;news_then", which a restore reads as the
    // stored table and the new name it gets.
    TableBackupRequest tableRequest(const std::u16string& table, const std::u16string& name) {
        TableBackupRequest r{};
        put(r.text1, table);
        put(r.text2, name);
        return r;
    }
    BackupRequest backupRequest(const std::u16string& name) {
        BackupRequest r{};
        put(r.text1, name);
        return r;
    }
    // Puts a failure into the returned string, for instance "error -3214", so a test compares one
    // value whether the call worked or not. On success the entries are joined by ';', with the
    // name of each backup after a space.
    std::string backups(TOV_HCONN c, int32_t most = 0, const std::u16string& prefix = u"") {
        TOV_WCHAR buf[2048];
        int32_t bytes = sizeof buf;
        const int32_t r = TOV_GetBakDateList(c, most, prefix.c_str(), buf, &bytes);
        return r == 0 ? text(buf) : "error " + std::to_string(r);
    }

    // 0 means not logged in; the teardown depends on it.
    TOV_HCONN ann = 0, rita = 0, max = 0;
};

TEST_F(Control, SettingsComeFromTheServersConfiguration) {
    // A server of its own with settings other than the defaults.
    const auto dir = server->dir();
    // restart() reports trouble with fatal assertions, which only leave restart() itself; the
    // macro around it stops the test as well. The data directory is kept, so news is still there
    // afterwards.
    ASSERT_NO_FATAL_FAILURE(restart({"--max-sessions", "77", "--statement-timeout", "12", "--sync",
                                     "normal", "--max-record-sets", "9"}));
    // Together with news from the set-up this makes the two tables expected below; the view is
    // counted apart from them.
    ASSERT_EQ(command(h, 44, 137, tableDefinition("more", {{"t", 1030}})), 0);
    ASSERT_EQ(TOV_CreateView(h, u"titles", u"SELECT title FROM news", 0, 1), 0);

    SystemInfo info{};
    ASSERT_EQ(TOV_GetSystemInfo(h, &info), 0);
    EXPECT_EQ(text(info.text1), "quirnd");
    // The version is packed into one number with two decimal digits each for minor and patch:
    // 1.2.3 would give 1 * 10000 + 2 * 100 + 3 = 10203.
    EXPECT_EQ(info.value1,
              QUIRN_VERSION_MAJOR * 10000 + QUIRN_VERSION_MINOR * 100 + QUIRN_VERSION_PATCH);
    EXPECT_EQ(text(info.text3), QUIRN_VERSION_TEXT);
    // The figures are copied out of info as the table is built. One session is expected because
    // only h is logged in after the restart, and full sync is 0 because the server was started
    // with --sync normal.
    const struct {
        const char* what;
        int32_t got, want;
    } figures[] = {
        {"max sessions", info.value2, 77},
        {"sessions", info.value3, 1},
        {"statement timeout", info.value5, 12},
        {"record sets", info.value7, 9},
        {"tables", info.tableCount, 2},
        {"views", info.viewCount, 1},
        {"paused", info.byte1, 0},
        {"log days", info.logDays, 0},
        {"full sync", info.value15, 0},
    };
    for (const auto& f : figures) EXPECT_EQ(f.got, f.want) << f.what;
    EXPECT_EQ(text(info.text2), std::filesystem::absolute(dir).string());

    // Starts at a value no count can have, so a call that succeeds without writing its answer
    // fails the check.
    int32_t n = -1;
    EXPECT_EQ(TOV_GetTableCount(h, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(TOV_GetViewCount(h, &n), 0);
    EXPECT_EQ(n, 1);

    SystemInfoEx ex{};
    ASSERT_EQ(TOV_GetSystemInfoEx(h, &ex, nullptr), 0);
    EXPECT_EQ(ex.size, 2408);
    EXPECT_EQ(text(ex.base.text1), "quirnd");
    EXPECT_EQ(ex.base.tableCount, 2);
    EXPECT_EQ(text(ex.text4), "SQLite");
    EXPECT_EQ(text(ex.text7), "normal");
    EXPECT_EQ(text(ex.text8), "admin");
    EXPECT_EQ(text(ex.text9), (std::filesystem::absolute(dir) / "backups").string());

    // The log days are the one member a client sets; the rest stays the server's.
    info.logDays = 14;
    // A made-up count sent along with the log days: the table count asked for afterwards must
    // still be 2.
    info.tableCount = 999;
    EXPECT_EQ(TOV_SetSystemInfo(h, &info), 0);
    EXPECT_EQ(TOV_GetLogDays(h), 14);
    EXPECT_EQ(TOV_GetTableCount(h, &n), 0);
    EXPECT_EQ(n, 2);
    // A negative number of days is refused and the stored 14 stays, as the reader's query at the
    // end shows.
    info.logDays = -1;
    EXPECT_EQ(TOV_SetSystemInfo(h, &info), -1100);

    // Anyone reads the settings, without the server's folders; only administrators set them.
    rita = login(u"rita");
    SystemInfo theirs{};
    ASSERT_EQ(TOV_GetSystemInfo(rita, &theirs), 0);
    EXPECT_EQ(theirs.tableCount, 2);
    EXPECT_EQ(text(theirs.text2), "");
    // info still holds the refused -1 here. The answer is -3205 and not -1100, so the account is
    // checked before the values.
    EXPECT_EQ(TOV_SetSystemInfo(rita, &info), -3205);
    EXPECT_EQ(TOV_GetLogDays(rita), 14);
}

TEST_F(Control, LoggedInUsersAreListedAndThrownOut) {
    ann = login(u"ann");
    const std::time_t now = std::time(nullptr);
    std::vector<OnlineUser> users(8);
    // Goes in as the room in the array, 8 entries, and comes back as the number of sessions filled
    // in.
    int32_t n = static_cast<int32_t>(users.size());
    ASSERT_EQ(TOV_GetUserOnlineInfo(h, users.data(), &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(text(users[0].text1), "admin");
    EXPECT_EQ(users[0].value2, 3);  // role
    EXPECT_EQ(users[0].value5, 1);  // the asker's own session
    EXPECT_EQ(text(users[1].text1), "ann");
    EXPECT_EQ(users[1].value2, 0);
    EXPECT_EQ(users[1].value5, 0);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(text(users[i].text2).rfind("127.0.0.1:", 0), 0u) << text(users[i].text2);
        // value3 is the login time in seconds. Both sides are made signed before the subtraction,
        // as either may be the larger, and 60 seconds leave room for a slow machine.
        EXPECT_LE(std::abs(static_cast<long>(users[i].value3) - static_cast<long>(now)), 60L);
    }
    EXPECT_NE(users[0].value1, users[1].value1);
    // The session numbers are kept now, because ann's can no longer be looked up once she is
    // thrown out.
    const int32_t admins = users[0].value1, anns = users[1].value1;

    // Anyone else sees the sessions of their own account only, and throws nobody out.
    std::vector<OnlineUser> own(8);
    int32_t m = static_cast<int32_t>(own.size());
    ASSERT_EQ(TOV_GetUserOnlineInfo(ann, own.data(), &m), 0);
    ASSERT_EQ(m, 1);
    EXPECT_EQ(text(own[0].text1), "ann");

    // The order carries the test: ann must still be logged in to be refused in the first row, the
    // fifth row ends her session, and the sixth shows that the same number then names nothing.
    const struct {
        TOV_HCONN* by;
        int32_t number, want;
    } kicks[] = {
        {&ann, admins, -3205},  // not an administrator
        {&h, admins, -3100},    // oneself
        {&h, 999999, -3204},    // no such session
        {&h, 0, -3204},         // nor the server's own
        {&h, anns, 0},          // the other account's session
        {&h, anns, -3204},      // gone already
    };
    for (const auto& k : kicks) EXPECT_EQ(TOV_KickOutUser(*k.by, k.number), k.want) << k.number;
    // The client handle outlives the session it stood for: ann's next call gets -3208, and the
    // teardown still closes the handle.
    EXPECT_EQ(TOV_IsValidCon(ann), -3208);
    n = static_cast<int32_t>(users.size());
    ASSERT_EQ(TOV_GetUserOnlineInfo(h, users.data(), &n), 0);
    EXPECT_EQ(n, 1);
}

TEST_F(Control, APausedServerRefusesWritesAndServesReads) {
    ann = login(u"ann");
    addNews(ann, 0, 3);
    // ann's attempt comes first, while the server still runs, so the refusal can only be about her
    // account.
    EXPECT_EQ(TOV_Pause(ann), -3205);
    EXPECT_EQ(TOV_Pause(h), 0);
    SystemInfo info{};
    ASSERT_EQ(TOV_GetSystemInfo(ann, &info), 0);
    EXPECT_EQ(info.byte1, 1);

    // The record text has a line of field names and then a line of values, both split by tabs:
    // title x, n 9.
    RecordTextBuf rec(u"news", u"title\tn\nx\t9\n");
    // Calls that change data, tables or indexes must get -1206; the check, the queries and the
    // backup must work. The query runs after the refused insert, delete and added record and still
    // finds the 3 rows from the start.
    const struct {
        const char* what;
        std::function<int32_t()> call;
        int32_t want;
    } cases[] = {
        {"insert", [&] { return sql(ann, u"INSERT INTO news VALUES('x', 9)"); }, -1206},
        {"delete", [&] { return sql(ann, u"DELETE FROM news"); }, -1206},
        {"added record", [&] { return TOV_AddRecord(ann, rec.get()); }, -1206},
        {"new table",
         [&] {
             return command(h, 44, 137, tableDefinition("paused", {{"t", 1030}}));
         },
         -1206},
        {"rebuilt index",
         [&] {
             int32_t a = 0;
             return TOV_IndexTable(h, &a, u"news");
         },
         -1206},
        {"check",
         [&] {
             // Folds two results into one: the error code if the call failed, otherwise the number
             // of problems found. As a starts at -1, an answer that was not written does not pass
             // for 0 problems.
             int32_t a = -1;
             const int32_t r = TOV_ReIndexTable(h, &a, 0, 2);
             return r == 0 ? a : r;
         },
         0},
        {"query", [&] { return count(ann, u"news"); }, 3},
        {"search",
         [&] {
             return sql(ann, u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH '地震'");
         },
         3},
        {"backup",
         [&] {
             const BackupRequest b = backupRequest(u"while-paused");
             return TOV_Backup(h, &b);
         },
         0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_NE(lastError(ann).find("paused"), std::string::npos) << lastError(ann);

    EXPECT_EQ(TOV_Continue(ann), -3205);
    EXPECT_EQ(TOV_Continue(h), 0);
    EXPECT_EQ(sql(ann, u"INSERT INTO news VALUES('x', 9)"), 1);
    // The 3 rows from before the pause and the one just added; a refused write that had been kept
    // and carried out later would change this number.
    EXPECT_EQ(count(ann, u"news"), 4);
}

TEST_F(Control, PassThroughAndEngineCommandsAnswerClearly) {
    rita = login(u"rita");
    ann = login(u"ann");
    // Sends a client command and returns its code. out is written only on success, so a caller's
    // string keeps its old value after an error.
    auto say = [](TOV_HCONN c, const std::u16string& word, std::string* out = nullptr) {
        TOV_WCHAR buf[256];
        int32_t bytes = sizeof buf;
        const int32_t r = TOV_ClientCommand(c, buf, &bytes, word.c_str());
        if (out && r == 0) *out = text(buf);
        return r;
    };
    std::string version;
    EXPECT_EQ(say(h, u"version", &version), 0);
    EXPECT_EQ(version, std::string("quirnd ") + QUIRN_VERSION_TEXT);
    std::string page;
    EXPECT_EQ(say(h, u"codepage", &page), 0);
    EXPECT_EQ(page, quirn::codepage::ansiCodePageName());
    TOV_WCHAR buf[256];
    int32_t bytes = sizeof buf;
    // A grant of rights on news to ann.
    const auto grantAnn = [&](const char16_t* value) {
        // The members not set here stay zero. The value "1" lets ann read but not write and "0"
        // takes both away, as the rows below check.
        RightItem it{};
        put(it.name, u"ann");
        put(it.text1, u"news");
        return TOV_GrantDBRight(h, &it, value, 1);
    };
    // The rows on ann's access form a sequence: she may write, is cut to reading, loses writing
    // with -3211, then loses everything and gets -3210 for reading too. Moving one of them changes
    // the wanted codes.
    const struct {
        const char* what;
        std::function<int32_t()> call;
        int32_t want;
    } cases[] = {
        {"unknown word", [&] { return TOV_Command(h, u"nonsense", nullptr, 0, buf, &bytes); },
         -1100},
        {"client command, unknown word", [&] { return say(h, u"nonsense"); }, -1100},
        {"client command, stats of a reader", [&] { return say(rita, u"stats"); }, -3205},
        {"client command, wrong code word",
         [&] {
             return command(h, 16, 8, {0x00, 0x00, 1, 2, 3, 4, 'v'});
         },
         -1100},
        {"client command, short", [&] { return command(h, 16, 8, {0x43}); }, -1100},
        {"read access", [&] { return TOV_SessionAccess(rita, u"news", u"read"); }, 0},
        {"write access of a reader", [&] { return TOV_SessionAccess(rita, u"news", u"write"); },
         -3211},
        {"manage access", [&] { return TOV_SessionAccess(h, u"news", u"manage"); }, 0},
        {"access to no table", [&] { return TOV_SessionAccess(h, u"nosuch", u"read"); }, -3000},
        {"access to the server's table",
         [&] { return TOV_SessionAccess(h, u"quirn_users", u"read"); }, -3017},
        {"unknown access", [&] { return TOV_SessionAccess(h, u"news", u"fly"); }, -1100},
        {"access without its two zero bytes",
         [&] {
             return command(h, 104, 0, {'n', 'e', 'w', 's'});
         },
         -1100},
        {"extension module", [&] { return TOV_ServerConn(h, u"ocr", 1, buf, &bytes); }, -4101},
        {"extension without a name",
         [&] {
             return command(h, 34952, 0, {1, 0, 0, 0});
         },
         -1100},
        {"write access granted", [&] { return TOV_SessionAccess(ann, u"news", u"write"); }, 0},
        {"read-only grant", [&] { return grantAnn(u"1"); }, 0},
        {"write access of a read-only grant",
         [&] { return TOV_SessionAccess(ann, u"news", u"write"); }, -3211},
        {"read access of a read-only grant",
         [&] { return TOV_SessionAccess(ann, u"news", u"read"); }, 0},
        {"no grant", [&] { return grantAnn(u"0"); }, 0},
        {"read access without a grant", [&] { return TOV_SessionAccess(ann, u"news", u"read"); },
         -3210},
        {"dictionary reload", [&] { return TOV_ReloadDict(h, nullptr); }, 0},
        {"dictionary reload by a reader", [&] { return TOV_ReloadDict(rita, u"main"); }, -3205},
    };
    for (const auto& c : cases) {
        // The calls get bytes by pointer and may change it, so each starts again with the full
        // size of buf.
        bytes = sizeof buf;
        EXPECT_EQ(c.call(), c.want) << c.what;
    }

    MoravelConfig config{};
    ASSERT_EQ(TOV_GetMoravelConfigParam(rita, &config), 0);
    EXPECT_EQ(config.bytes[0], 0);
    // The product is cut to 8 bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, the 128 values all
    // differ, and bytes that were shifted or swapped show up in the comparison.
    for (int i = 0; i < 128; ++i) config.bytes[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(TOV_SetMoravelConfigParam(rita, &config), -3205);
    EXPECT_EQ(TOV_SetMoravelConfigParam(h, &config), 0);
    // A body of 3 bytes is not a settings block. The comparison below also shows that this refusal
    // left the stored block alone.
    EXPECT_EQ(command(h, 77, 0, {1, 2, 3}), -1100);
    MoravelConfig back{};
    ASSERT_EQ(TOV_GetMoravelConfigParam(rita, &back), 0);
    EXPECT_EQ(std::memcmp(back.bytes, config.bytes, 128), 0);

    bytes = sizeof buf;
    ASSERT_EQ(TOV_GetRepliServerConfig(rita, buf, &bytes), 0);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(text(buf).rfind("replication off", 0), 0u) << text(buf);
}

TEST_F(Control, IndexesAreRebuiltOptimisedAndChecked) {
    max = login(u"max");
    rita = login(u"rita");
    addNews(h, 0, 40);
    // Command 50:0 answers with a handle for the named table. The name goes without a zero, hence
    // the length 4. h fetches the handle and max uses it below, so it must be good in another
    // session.
    const int32_t handle =
        TOV_CommandEx(h, 50, 0, 30, nullptr, nullptr, "news", 4, 0, nullptr, 0, 0, nullptr, 0);
    ASSERT_GT(handle, 0);
    // The first number is the length of the list with itself included: {3, 0, 1} names the fields
    // 0 and 1, and {2, 7} names field 7, which news with its two fields lacks.
    const int32_t fields[] = {3, 0, 1};
    const int32_t noField[] = {2, 7};
    int32_t answer = -1;
    // What answer holds depends on the call: rows for the calls that take a table name (40),
    // tables worked on for ReIndexTable with work 0 or 1 (here 1), and problems found for the
    // checks, work 2 and 3 (0).
    const struct {
        const char* what;
        std::function<int32_t()> call;
        int32_t want, answer;
    } cases[] = {
        {"rebuild", [&] { return TOV_IndexTable(max, &answer, u"news"); }, 0, 40},
        {"optimise", [&] { return TOV_OptimizeTable(max, &answer, u"news"); }, 0, 40},
        {"by fields", [&] { return TOV_IndexTableByCol(max, &answer, u"news", fields); }, 0, 40},
        {"by a field it lacks", [&] { return TOV_IndexTableByCol(max, &answer, u"news", noField); },
         -1100, -1},
        {"every table", [&] { return TOV_ReIndexTable(max, &answer, 0, 0); }, 0, 1},
        {"by handle, optimise", [&] { return TOV_ReIndexTable(max, &answer, handle, 1); }, 0, 1},
        {"quick check", [&] { return TOV_ReIndexTable(max, &answer, 0, 2); }, 0, 0},
        {"full check", [&] { return TOV_ReIndexTable(max, &answer, handle, 3); }, 0, 0},
        {"no such handle", [&] { return TOV_ReIndexTable(max, &answer, 9999, 0); }, -3000, -1},
        {"no such work", [&] { return TOV_ReIndexTable(max, &answer, 0, 4); }, -1100, -1},
        {"no such table", [&] { return TOV_IndexTable(max, &answer, u"nosuch"); }, -3000, -1},
        {"a reader", [&] { return TOV_IndexTable(rita, &answer, u"news"); }, -3214, -1},
        {"a reader's check", [&] { return TOV_ReIndexTable(rita, &answer, 0, 2); }, -3214, -1},
    };
    for (const auto& c : cases) {
        // Set back before each row, so that a success cannot pass on the answer of the row before,
        // and a refused call is seen to leave the variable untouched.
        answer = -1;
        EXPECT_EQ(c.call(), c.want) << c.what;
        EXPECT_EQ(answer, c.answer) << c.what;
    }
    EXPECT_EQ(lastError(max), "no problems found");
    // Each of the 40 rows is found once after all the rebuilding: no entry was lost and none
    // doubled.
    EXPECT_EQ(sql(h, u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH '地震'"), 40);
}

TEST_F(Control, BackupsAreTakenWhileOthersWriteAndRestoredUnderNewNames) {
    addNews(h, 0, 200);
    // Some 30 MB, so that a backup takes many steps.
    ASSERT_EQ(command(h, 44, 137, tableDefinition("bulk", {{"data", 1039}})), 0);
    // The recursive query counts from 1 to 300, adding i + 1 while i is below 300, and each number
    // becomes one row of 100000 random bytes.
    ASSERT_EQ(sql(h,
                  u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                  u"300) INSERT INTO bulk SELECT randomblob(100000) FROM n"),
              300);
    // A writer on a session of its own, for as long as the backups run.
    std::atomic<bool> stop{false};
    // Both counters are written by the writer thread and read by the test while it runs, so they
    // are atomic.
    std::atomic<int> written{0}, failed{0};
    ann = login(u"ann");
    // The thread uses only ann's session and the test only h until the join, so no connection is
    // shared between threads. Failures are counted here and checked after the join.
    std::thread writer([&] {
        while (!stop) {
            if (sql(ann, u"INSERT INTO news VALUES('地震 later', 1)") == 1)
                ++written;
            else
                ++failed;
        }
    });
    const BackupRequest whole = backupRequest(u"night.db");
    const TableBackupRequest one = tableRequest(u"news", u"news-1");
    int32_t answer = -1;
    while (written == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read only after the first insert has gone through, so the writer is known to be running when
    // the backups start.
    const int before = written;
    // The same name five times, each with success: a whole backup replaces an earlier one, unlike
    // a table file, which is not written over.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(TOV_Backup(h, &whole), 0);
    EXPECT_EQ(TOV_BackupTable(h, &answer, &one), 0);
    // Only a lower bound can be given, as the writer adds rows to the first 200 up to the moment
    // of the copy.
    EXPECT_GE(answer, 200);
    // The writer went on while the copies were taken; a check beside it finds nothing.
    EXPECT_GT(written.load(), before);
    // Kept apart because the check on the next line overwrites answer.
    const int32_t atBackup = answer;
    EXPECT_EQ(TOV_ReIndexTable(h, &answer, 0, 2), 0);
    EXPECT_EQ(answer, 0) << lastError(h);
    stop = true;
    writer.join();
    EXPECT_EQ(failed.load(), 0);

    // The table as it was at the backup, with its index, beside the one in use.
    ASSERT_EQ(TOV_RestoreTable(h, &answer, &one), -3008);  // never over a table
    const TableBackupRequest renamed = tableRequest(u"news;news_then", u"news-1");
    ASSERT_EQ(TOV_RestoreTable(h, &answer, &renamed), 0);
    EXPECT_EQ(answer, atBackup);
    EXPECT_EQ(count(h, u"news_then"), atBackup);
    EXPECT_EQ(sql(h, u"SELECT rowid FROM \"news_then$fts\" WHERE \"news_then$fts\" MATCH '地震'"),
              atBackup);
    // The writer has stopped, so its count is final. Every insert it saw succeed is in the table,
    // and the restore beside it changed nothing in news.
    EXPECT_EQ(count(h, u"news"), 200 + written.load());
    EXPECT_EQ(TOV_ReIndexTable(h, &answer, 0, 3), 0);
    EXPECT_EQ(answer, 0) << lastError(h);

    const std::string list = backups(h);
    EXPECT_NE(list.find(" night.db"), std::string::npos) << list;
    EXPECT_NE(list.find(" news-1"), std::string::npos) << list;
    EXPECT_EQ(backups(h, 0, u"news").find("night"), std::string::npos);
    // Two entries have one separator between them, so the five runs of night.db left a single
    // backup.
    EXPECT_EQ(std::count(list.begin(), list.end(), ';'), 1);
    // The limit of one entry leaves no separator at all.
    EXPECT_EQ(backups(h, 1).find(';'), std::string::npos);
}

TEST_F(Control, TablesAreWrittenToFilesAndReadBack) {
    max = login(u"max");
    rita = login(u"rita");
    // The titles hold a tab, quotes and a line break, and one number is NULL: the characters that
    // split fields and rows in a text file, and the one value that is not text.
    ASSERT_EQ(sql(h, u"INSERT INTO news VALUES('四川 地震\t\"tab\"', 1), ('line\nbreak', NULL)"),
              2);
    ASSERT_EQ(command(h, 44, 137, tableDefinition("copy", {{"title", 1030}, {"n", 1024}})), 0);
    auto request = [](const std::u16string& table, const std::u16string& file) {
        FileTableRequest r{};
        put(r.text1, table);
        put(r.text2, file);
        return r;
    };
    const FileTableRequest out = request(u"news", u"news.txt");
    const FileTableRequest in = request(u"copy", u"news.txt");
    // Positions in news: 1 is the field n.
    const int32_t second[] = {1};
    int32_t answer = -1;
    ASSERT_EQ(TOV_TableToFile(max, &answer, &out, nullptr, 0), 0);
    EXPECT_EQ(answer, 2);
    EXPECT_EQ(TOV_TableToFile(max, &answer, &out, nullptr, 0), -3404);  // never over a file
    ASSERT_EQ(TOV_FileAppendTable(max, &answer, &in), 0);
    EXPECT_EQ(answer, 2);
    EXPECT_EQ(sql(h, u"SELECT * FROM copy WHERE title = '四川 地震\t\"tab\"' AND n = 1"), 1);
    EXPECT_EQ(sql(h, u"SELECT * FROM copy WHERE title = 'line\nbreak' AND n IS NULL"), 1);
    EXPECT_EQ(sql(h, u"SELECT rowid FROM \"copy$fts\" WHERE \"copy$fts\" MATCH '地震'"), 1);

    const FileTableRequest numbers = request(u"news", u"numbers.txt");
    const int32_t noField[] = {5};
    // E9 opens a three-byte sequence in UTF-8 but no continuation byte follows it, so the file is
    // not valid UTF-8. The header line names a real field, which leaves the encoding as the reason
    // for the refusal.
    std::ofstream(server->dir() / "files" / "latin1.txt") << "title\n\xE9t\xE9\n";
    // The first row also prepares a later step: it writes numbers.txt, which holds only n, while
    // max may still read both fields.
    const struct {
        const char* what;
        std::function<int32_t()> call;
        int32_t want;
    } cases[] = {
        {"some fields", [&] { return TOV_TableToFile(max, &answer, &numbers, second, 1); }, 0},
        {"no such field", [&] { return TOV_TableToFile(max, &answer, &numbers, noField, 1); },
         -1100},
        {"no such file",
         [&] {
             const FileTableRequest r = request(u"copy", u"none.txt");
             return TOV_FileAppendTable(max, &answer, &r);
         },
         -3409},
        {"not UTF-8",
         [&] {
             const FileTableRequest r = request(u"copy", u"latin1.txt");
             return TOV_FileAppendTable(max, &answer, &r);
         },
         -3038},
        {"no such table",
         [&] {
             const FileTableRequest r = request(u"nosuch", u"news.txt");
             return TOV_FileAppendTable(max, &answer, &r);
         },
         -3000},
        {"a reader", [&] { return TOV_FileAppendTable(rita, &answer, &in); }, -3214},
        {"a reader writing", [&] { return TOV_TableToFile(rita, &answer, &out, nullptr, 0); },
         -3214},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
    // A field grant holds for what goes into a file too.
    RightItem it{};
    // From here on max may read only n in news, so writing out field 0, title, must fail.
    put(it.name, u"max");
    put(it.text1, u"news");
    ASSERT_EQ(TOV_GrantDBField(h, &it, u"n", 1), 0);
    const FileTableRequest titles = request(u"news", u"titles.txt");
    const int32_t first[] = {0};
    EXPECT_EQ(TOV_TableToFile(max, &answer, &titles, first, 1), -3210);
    // The refusal must come before the file is created, or an empty file would be left that blocks
    // the name for later.
    EXPECT_FALSE(std::filesystem::exists(server->dir() / "files" / "titles.txt"));
    const FileTableRequest back = request(u"copy", u"numbers.txt");
    ASSERT_EQ(TOV_FileAppendTable(max, &answer, &back), 0);
    // numbers.txt has no title column, so its two rows arrive with title NULL. The rows copied
    // earlier both have titles and do not count.
    EXPECT_EQ(sql(h, u"SELECT * FROM copy WHERE title IS NULL"), 2);
}

TEST_F(Control, BackupNamesStayInTheBackupFolder) {
    max = login(u"max");
    ann = login(u"ann");
    // The names "folder" and "link" are well formed; they must be refused for what stands under
    // them, a directory and a symbolic link. Both are planted in each folder because backups and
    // table files are kept apart.
    for (const char* folder : {"backups", "files"}) {
        std::filesystem::create_directories(server->dir() / folder / "folder");
        std::filesystem::create_symlink("/etc/passwd", server->dir() / folder / "link");
    }
    for (const std::u16string name : {u"../quirn.db", u"/tmp/x", u"a/b", u"a\\b", u"..", u".hidden",
                                      u"", u"名字", u"folder", u"link", u"x..y"}) {
        const std::string what = utf8(name);
        const TableBackupRequest t = tableRequest(u"news", name);
        // Restores into a new table name, so that the existing news is not a second reason to
        // refuse.
        const TableBackupRequest r = tableRequest(u"news;other", name);
        const BackupRequest b = backupRequest(name);
        int32_t answer = 0;
        EXPECT_EQ(TOV_BackupTable(h, &answer, &t), -1100) << what;
        EXPECT_EQ(TOV_RestoreTable(h, &answer, &r), -1100) << what;
        EXPECT_EQ(TOV_Backup(h, &b), -1100) << what;
        EXPECT_EQ(TOV_Restore(h, &b), -1100) << what;
        FileTableRequest f{};
        put(f.text1, u"news");
        put(f.text2, name);
        // The file commands go through max, whose role may use them, while the backups above need
        // the administrator h.
        EXPECT_EQ(TOV_TableToFile(max, &answer, &f, nullptr, 0), -1100) << what;
        EXPECT_EQ(TOV_FileAppendTable(max, &answer, &f), -1100) << what;
    }
    int32_t answer = 0;
    const TableBackupRequest missing = tableRequest(u"news;other", u"missing");
    // The name is valid and only the backup is lacking, so the code differs from that of a bad
    // name.
    EXPECT_EQ(TOV_RestoreTable(h, &answer, &missing), -3409);
    // Backups hold every table: they are an administrator's.
    const BackupRequest b = backupRequest(u"fine");
    const TableBackupRequest t = tableRequest(u"news", u"fine");
    EXPECT_EQ(TOV_Backup(max, &b), -3205);
    EXPECT_EQ(TOV_Restore(max, &b), -3205);
    EXPECT_EQ(TOV_BackupTable(max, &answer, &t), -3205);
    EXPECT_EQ(TOV_RestoreTable(max, &answer, &t), -3205);
    EXPECT_EQ(backups(ann), "error -3214");
    // Nothing was written outside the folder, and the folder holds no leftovers.
    EXPECT_FALSE(std::filesystem::exists("/tmp/x"));
    // Counts the direct entries of the folder, whatever they are, so a partly written backup with
    // a hidden name would be noticed too.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(server->dir() / "backups")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2u);  // the folder and the link planted above
    // Neither the planted directory nor the link is offered as a backup.
    EXPECT_EQ(backups(h), "");
}

TEST_F(Control, HostileRequestsGetClearCodes) {
    const std::vector<uint8_t> big(2000, 0x41);
    // Bodies that are too short, too long or that announce more than they carry. For 35:0 the last
    // one has 256 + 256 + 8 + 4 = 524 bytes and promises 1000 columns after them; for 86:0 the
    // body of 411 bytes lacks the last of 412.
    const struct {
        uint32_t m, s;
        std::vector<uint8_t> body;
        int32_t want;
    } cases[] = {
        {16, 106, zeros(10), -1100},   // short settings
        {16, 101, {}, -1100},          // kick out whom
        {16, 8, {}, -1100},            // client command without its code word
        {57, 0, u32le(1000), -1100},   // a column list longer than the request
        {57, 0, u32le(0), -1100},      // or empty
        {94, 0, u32le(0), -1100},      // reindex without its second value
        {59, 0, zeros(10), -1100},     // short table backup
        {60, 0, big, -1100},           // a restore whose names are not names
        {85, 0, zeros(100), -1100},    // short backup
        {86, 0, zeros(411), -1100},    // one byte short
        {88, 0, {}, -1100},            // backup list without its count
        {104, 0, {0, 0, 'r'}, -1100},  // no table name
        {34952, 0, {}, -1100},         // nothing at all
        {35, 0, zeros(100), -1100},    // short data file request
        {35, 0, cat({field("news", 256), field("x.txt", 256), zeros(8), u32le(1000)}),
         -1100},              // more columns than it carries
        {77, 0, big, -1100},  // engine settings of another size
    };
    for (const auto& c : cases)
        EXPECT_EQ(command(h, c.m, c.s, c.body), c.want) << c.m << ":" << c.s;
    // The refusals cost only the requests: the session they came on is still good.
    EXPECT_EQ(TOV_IsValidCon(h), 0);
}

TEST_F(Control, SettingsAndBackupsOutliveARestartAndAWholeRestore) {
    // These 10 rows are what the backup holds. Later rows and tables are added so that the restore
    // has something to undo.
    addNews(h, 0, 10);
    SystemInfo info{};
    ASSERT_EQ(TOV_GetSystemInfo(h, &info), 0);
    info.logDays = 30;
    ASSERT_EQ(TOV_SetSystemInfo(h, &info), 0);
    MoravelConfig config{};
    config.bytes[5] = 55;
    ASSERT_EQ(TOV_SetMoravelConfigParam(h, &config), 0);
    const BackupRequest whole = backupRequest(u"before");
    ASSERT_EQ(TOV_Backup(h, &whole), 0);
    ASSERT_EQ(TOV_Pause(h), 0);

    // A restart: the settings and the backups stay; the pause does not, nor the part of a
    // backup that a stop cut short.
    const auto dir = server->dir();
    const auto part = dir / "backups" / ".night.db.part-7";
    // Creates an empty file under the name of an unfinished backup; the server must remove it when
    // it starts.
    std::FILE* f = std::fopen(part.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_EQ(TOV_GetLogDays(h), 30);
    MoravelConfig back{};
    ASSERT_EQ(TOV_GetMoravelConfigParam(h, &back), 0);
    EXPECT_EQ(back.bytes[5], 55);
    EXPECT_NE(backups(h).find(" before"), std::string::npos);
    // Doubles as the proof that the pause ended with the restart, as a paused server would refuse
    // these inserts.
    addNews(h, 10, 5);
    ASSERT_EQ(command(h, 44, 137, tableDefinition("later", {{"t", 1030}})), 0);

    // The whole database goes back to the backup, but only with nobody else logged in.
    ann = login(u"ann");
    EXPECT_EQ(TOV_Restore(h, &whole), -1113);
    TOV_CloseConn(ann);
    // Keeps the teardown from closing the same connection again.
    ann = 0;
    ASSERT_EQ(TOV_Restore(h, &whole), 0) << lastError(h);
    // The 5 rows added after the backup are gone.
    EXPECT_EQ(count(h, u"news"), 10);
    // The table later was created after the backup, so the restored database does not know it.
    EXPECT_EQ(
        TOV_CommandEx(h, 48, 0, 30, nullptr, nullptr, "later", 5, 0, nullptr, 0, 0, nullptr, 0),
        -3000);
    addNews(h, 20, 2);
    // 10 restored rows and 2 new ones: the search index came back with the table and still follows
    // new inserts.
    EXPECT_EQ(sql(h, u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH '地震'"), 12);
    int32_t answer = -1;
    EXPECT_EQ(TOV_ReIndexTable(h, &answer, 0, 3), 0);
    EXPECT_EQ(answer, 0) << lastError(h);
    // The restore shut others out only while it ran; a new login works and sees the restored rows
    // and the 2 added since.
    ann = login(u"ann");
    EXPECT_EQ(count(ann, u"news"), 12);
}

}  // namespace
}  // namespace quirn::test
