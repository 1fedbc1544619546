// End to end: the library and the quirn client against a real quirnd on 127.0.0.1. Each test
// starts its own server (port 0, a fresh data directory, a run-time limit) and stops it at
// the end.
#include <gtest/gtest.h>

#ifdef QUIRND_PATH

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "client/connection.h"
#include "client/text.h"
#include "common/quirnd_fixture.h"
#include "proto/codepage.h"

namespace quirn::test {
namespace {

using qcli::Cell;
using qcli::Connection;
using qcli::FieldDef;
using qcli::QueryResult;
using qcli::TableDef;

constexpr int32_t kWrongPassword = -3201;
constexpr int32_t kBadQueryId = -1104;

// What a run of the quirn program printed and how it ended.
struct CliRun {
    // Stays -1 when the program could not be started. Otherwise it is the exit code, or 128 plus
    // the signal number when a signal ended the program.
    int status = -1;
    std::string out, err;
};

// Binary mode keeps line ends as they were written. A file that cannot be opened gives an empty
// string, so a caller sees missing text, not an error.
std::string readWhole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs quirn with the arguments, QUIRN_PASSWORD set, in directory cwd (or here), with the
// NAME=VALUE entries of extraEnv added to the environment and input as its standard input.
CliRun runCli(const std::vector<std::string>& args, const std::string& password,
              const std::filesystem::path& cwd = {}, const std::vector<std::string>& extraEnv = {},
              const std::string& input = {}) {
    ScratchDir scratch(false);
    const std::string outPath = (scratch.path() / "out").string();
    const std::string errPath = (scratch.path() / "err").string();
    const std::string inPath = (scratch.path() / "in").string();
    std::ofstream(inPath, std::ios::binary) << input;
    std::vector<std::string> argv = {QUIRN_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUIRN_PASSWORD=", 15) != 0) env.emplace_back(*e);
    env.push_back("QUIRN_PASSWORD=" + password);
    for (const auto& e : extraEnv) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
        env.push_back(e);
    }
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    CliRun run;
    const int spawned = posix_spawn(&pid, QUIRN_CLI_PATH, &fa, nullptr, av.data(), ev.data());
    if (spawned != 0) run.err = "posix_spawn: " + std::string(std::strerror(spawned));
    if (spawned == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    run.out = readWhole(outPath);
    run.err += readWhole(errPath);
    return run;
}

// The client-side TCP connections of this machine to a port on 127.0.0.1 that are open.
int establishedTo(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line of the table holds column titles.
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        const size_t colon = remote.find(':');
        if (colon == std::string::npos) continue;
        // Addresses stand in the table as hexadecimal address:port, so 0100007F:1F90 is port 8080,
        // and state 01 is an established connection. A loopback connection has a row for each end.
        // Only the client's row has the server's port in the remote column, so each connection
        // counts once.
        if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "01") ++n;
    }
    return n;
}

// A column past the end of the row reads the same as a null cell, so a short row fails a
// comparison and is never indexed out of range.
std::string cell(const std::vector<Cell>& row, size_t i) {
    return i < row.size() && row[i] ? *row[i] : "<null>";
}

// A server with a logged-in client connection and a table of articles.
class E2eLive : public ::testing::Test {
  protected:
    // The work sits in start() so that a derived fixture can pass extra server arguments. A failed
    // ASSERT in start() returns only from start(), but the framework then skips the test body.
    void SetUp() override { start({}); }
    void start(std::vector<std::string> extra) {
        server = std::make_unique<Quirnd>(std::move(extra));
        ASSERT_NE(server->port(), 0);
        ASSERT_EQ(conn.open("127.0.0.1", server->port(), "admin", kAdminPassword), 0);
        TableDef news{"news",
                      {{"title", "VCHAR", 200},
                       {"pubdate", "DATE", 0},
                       {"body", "DOCUMENT", 0},
                       {"photo", "LOB", 0}}};
        ASSERT_EQ(conn.createTable(news), 0);
    }
    // The connection is closed here, while the server is still running; the server goes later,
    // with the fixture's members.
    void TearDown() override { conn.close(); }

    // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value. The test therefore goes on with whatever r holds, which is why callers check the row
    // count or use at() before they read a row.
    QueryResult query(const std::string& sql, bool utf8 = true) {
        QueryResult r;
        const int32_t rc = conn.query(sql, utf8, 30, r);
        EXPECT_GE(rc, 0) << sql << ": " << conn.lastError();
        return r;
    }

    // Members are destroyed in reverse order, so conn, declared second, is gone before the server.
    std::unique_ptr<Quirnd> server;
    Connection conn;
};

TEST(E2eLogin, FailuresGiveTheServersCodesAndTheClientExitsWithTwo) {
    Quirnd server;
    ASSERT_NE(server.port(), 0);
    Connection c;
    // An unknown account is answered as a wrong password is.
    EXPECT_EQ(c.open("127.0.0.1", server.port(), "nobody", "x"), kWrongPassword);
    EXPECT_EQ(c.open("127.0.0.1", server.port(), "admin", "not-it"), kWrongPassword);
    EXPECT_FALSE(c.isOpen());
    // Where nothing listens the library gives its transport code.
    const int32_t dead = c.open("127.0.0.1", deadPort(), "admin", kAdminPassword);
    EXPECT_LT(dead, 0);
    EXPECT_NE(dead, kWrongPassword);
    ASSERT_EQ(c.open("127.0.0.1", server.port(), "admin", kAdminPassword), 0);
    EXPECT_TRUE(c.isOpen());

    const std::string port = std::to_string(server.port());
    CliRun wrong = runCli({"-p", port, "-c", "\\dt"}, "not-it");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("ERROR -3201: 用户的密码错误"), std::string::npos) << wrong.err;
    CliRun unknown = runCli({"-p", port, "-U", "nobody", "-c", "\\dt"}, "x");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("ERROR -3201: 用户的密码错误"), std::string::npos) << unknown.err;
    // A failed statement: its code, the library's text and the server's words; status 1.
    CliRun bad = runCli({"-p", port, "-c", "SELEC 1", "-c", "\\dt"}, kAdminPassword);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("ERROR -3506: SQL语句语法错误"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("syntax error"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out.find("table"), std::string::npos) << "the script went on: " << bad.out;
}

TEST(E2eClient, TheNewsDemoRunsToTheEnd) {
    Quirnd server;
    ASSERT_NE(server.port(), 0);
    // news.sql is a relative name; it is found because runCli starts the program in
    // QUIRN_DEMO_DIR.
    CliRun run = runCli({"-p", std::to_string(server.port()), "-f", "news.sql"}, kAdminPassword,
                        QUIRN_DEMO_DIR);
    EXPECT_EQ(run.status, 0) << run.err;
    // Standard error has to be completely empty, so even a warning in an otherwise successful run
    // fails the test.
    EXPECT_EQ(run.err, "");
    for (const char* expected :
         {"created table news", "loaded 30 records into news", " 2024-07-27 | 北京中轴线申遗成功",
          " 2024-06-02 | Twin pandas born in Chengdu", "(8 rows)", "record 0, field body: 96 bytes",
          "deleted record 1", " 哈尔滨冰雪大世界盛大开园", "       31\n",
          "2024-12-18,哈尔滨冰雪大世界盛大开园\r\n"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
}

TEST(E2eClient, TraceOfASessionAndTheServersStatistics) {
    Quirnd server;
    ASSERT_NE(server.port(), 0);
    ScratchDir scratch(false);
    const std::string file = (scratch.path() / "trace.txt").string();
    CliRun run = runCli({"-p", std::to_string(server.port()), "--trace", file, "--trace-level",
                         "messages", "-c", "\\dt", "-c", "\\stats"},
                        kAdminPassword);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string trace = readWhole(file);
    for (const char* expected :
         {" TOV_OpenConn 19:0 TOV_OpenConn request 112 reply 132 ",
          "  > block1 112 bytes: <hidden>", "session <hidden>", " TOV_CloseConn 20:0 "})
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
    // The whole file is searched, not only the login block, so a password written anywhere in the
    // trace as plain text is caught.
    EXPECT_EQ(trace.find(kAdminPassword), std::string::npos);
    // \stats shows the server's statistics, the requests of this session among them.
    EXPECT_NE(run.out.find("uptime "), std::string::npos) << run.out;
    // The leading line break ties the match to the start of a row; without it a row such as 119:0
    // would match as well.
    EXPECT_NE(run.out.find("\n19:0 1 0 "), std::string::npos) << run.out;
}

TEST_F(E2eLive, TheRecordLifeCycle) {
    TableDef def;
    ASSERT_EQ(conn.describeTable("news", def), 0);
    ASSERT_EQ(def.fields.size(), 4u);
    EXPECT_EQ(def.fields[0].name, "title");
    EXPECT_EQ(def.fields[0].type, "VCHAR");
    EXPECT_EQ(def.fields[1].type, "DATE");
    EXPECT_EQ(def.fields[3].type, "LOB");
    std::vector<std::string> names;
    ASSERT_EQ(conn.tableNames(names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"news"});

    // Added one call at a time and in one append sequence; texts with tabs, breaks and
    // backslashes travel escaped.
    ASSERT_EQ(
        conn.addRecords("news", "title\tpubdate\tbody\n北京新闻\t2024-01-05\t第一行\\n第二行\n"),
        1);
    ASSERT_EQ(conn.appendRecords("news", "title\tpubdate",
                                 {"Tab\\there\t2024-02-01", "back\\\\slash\t2024-03-01"}),
              2);
    // Sorting by date fixes the row numbers used below: row 0 is the January record, row 1 "Tab"
    // and row 2 "back". The last two were added without a body, so that column is null for them.
    QueryResult r = query("SELECT title, pubdate, body FROM news ORDER BY pubdate");
    ASSERT_TRUE(r.hasSet);
    EXPECT_EQ(r.table.columns, (std::vector<std::string>{"title", "pubdate", "body"}));
    ASSERT_EQ(r.table.rows.size(), 3u);
    EXPECT_EQ(cell(r.table.rows[0], 2), "第一行\n第二行");
    EXPECT_EQ(cell(r.table.rows[1], 0), "Tab\there");
    EXPECT_EQ(cell(r.table.rows[1], 2), "<null>");
    EXPECT_EQ(cell(r.table.rows[2], 0), "back\\slash");

    // A field set through the record set, then read as a BLOB.
    ASSERT_GE(conn.setField(r.handle, 1, 2, "新的正文\\t带制表符"), 0) << conn.lastError();
    std::string bytes;
    // 25 is the length in UTF-8 bytes: eight Chinese characters of 3 bytes make 24, and the
    // escaped tab arrives as 1 byte.
    ASSERT_EQ(conn.readBlob(r.handle, 1, 2, bytes), 25);
    EXPECT_EQ(bytes, "新的正文\t带制表符");
    // Record 0 is the January record, so the two appended ones remain for the queries that follow.
    ASSERT_EQ(conn.deleteRecord(r.handle, 0), 1);
    ASSERT_EQ(conn.closeSet(r.handle), 0);

    r = query("SELECT title FROM news ORDER BY pubdate");
    ASSERT_EQ(r.table.rows.size(), 2u);
    EXPECT_EQ(cell(r.table.rows[0], 0), "Tab\there");
    r = query("UPDATE news SET title = upper(title) WHERE pubdate > '2024-02-15'");
    EXPECT_FALSE(r.hasSet);
    // Only the record of 2024-03-01 lies after the date in the condition; a statement that changes
    // records reports their number and has no record set.
    EXPECT_EQ(r.changes, 1);
    r = query("SELECT title FROM news WHERE pubdate > '2024-02-15'");
    EXPECT_EQ(cell(r.table.rows.at(0), 0), "BACK\\SLASH");

    // A failure names its cause; the set of another statement is gone after its close.
    QueryResult bad;
    EXPECT_EQ(conn.query("SELECT nope FROM news", true, 30, bad), -3506);
    EXPECT_NE(conn.lastError().find("nope"), std::string::npos);
    // r still names the set of the last good SELECT. The failed query in between must not have
    // disturbed it, so the first close succeeds and only the second finds the id unknown.
    EXPECT_EQ(conn.closeSet(r.handle), 0);
    EXPECT_EQ(conn.closeSet(r.handle), kBadQueryId);

    ASSERT_EQ(conn.dropTable("news"), 0);
    ASSERT_EQ(conn.tableNames(names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_LT(conn.describeTable("news", def), 0);
}

// A length the field's type would change (a VCHAR is always 255, a CHAR at most 255) is
// refused when the table is made rather than described differently afterwards.
TEST(E2eClient, ALengthTheTypeCannotKeepIsRefusedAtCreate) {
    struct Case {
        FieldDef field;
        const char* says;  // null: allowed
    } cases[] = {
        {{"a", "VCHAR", 300}, "a VCHAR field has no length of its own (it is always 255)"},
        {{"a", "VCHAR", 12}, "a VCHAR field has no length of its own"},
        {{"a", "VCHAR", 255}, nullptr},
        {{"a", "VCHAR", 0}, nullptr},
        {{"a", "CHAR", 256}, "a CHAR field holds at most 255"},
        {{"a", "CHAR", 20}, nullptr},
        {{"a", "INTEGER", 10}, nullptr},
        {{"a", "VIRTUAL", 5}, "a VIRTUAL field has no length of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field.type + "(" + std::to_string(c.field.length) + ")");
        std::string why;
        EXPECT_EQ(lengthAllowed(c.field, why), c.says == nullptr);
        if (c.says != nullptr) {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
            EXPECT_EQ(why.rfind("field a: ", 0), 0u) << why;
        }
    }
}

// The psql commands people reach for first, run from scripts: each case is the commands, the
// environment and standard input, and what the output must and must not hold.
TEST(E2eClient, PsqlHabitsFromAScript) {
    Quirnd server;
    ASSERT_NE(server.port(), 0);
    ScratchDir scratch(false);
    const auto path = [&](const char* name) { return (scratch.path() / name).string(); };
    const std::string port = std::to_string(server.port());
    // A table with a text that needs quoting, for the cases below.
    ASSERT_EQ(runCli({"-p", port, "-c", "\\create p id INTEGER, name CHAR(20)", "-c",
                      "INSERT INTO p VALUES (1, 'one'), (2, NULL), (3, 'it''s')"},
                     kAdminPassword)
                  .status,
              0);
    // An editor that changes the statement it is given; a start file of settings.
    const std::string editor = path("editor.sh");
    std::ofstream(editor) << "#!/bin/sh\nsed -i 's/count(\\*)/max(id) * 10/' \"$1\"\n";
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(path("home"));
    std::ofstream(path("home") + "/.quirnrc") << "\\pset null '<none>'\n\\set limit 1\n";
    const std::string home = "HOME=" + path("home");
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        std::vector<std::string> env;
        std::vector<const char*> has, hasNot;
    } cases[] = {
        {"\\search takes the words as words; \\search+ the index's syntax",
         {"\\create s t CHAR(40)", "INSERT INTO s VALUES ('C++ 北京-上海'), ('one')",
          "\\search s C++", "\\search s 北京-上海", "\\search+ s one OR nothing"},
         {},
         {"C++ 北京-上海\n(1 row)", " one\n(1 row)"},
         {}},
        {"backups",
         {"\\backup all", "\\backup one p", "\\backups", "\\restore one p p2"},
         {},
         {"made backup all", "made backup one (table p: 3 records)", "| all", "| one",
          "restored table p2 from backup one: 3 records"},
         {}},
        {"\\t and \\a",
         {"\\t", "\\a", "SELECT id, name FROM p ORDER BY id"},
         {},
         {"1|one\n2|\n3|it's\n"},
         {"id|name", "rows)"}},
        {"\\pset",
         {"\\pset format unaligned", "\\pset fieldsep ;", "\\pset null NULL",
          "\\pset tuples_only on", "SELECT id, name FROM p WHERE id < 3 ORDER BY id"},
         {},
         {"Output format is unaligned.", "Field separator is \";\".", "Null display is \"NULL\".",
          "Tuples only is on.", "1;one\n2;NULL\n"},
         {"id;name"}},
        {"\\pset border",
         {"\\pset border 2", "SELECT id FROM p WHERE id = 1"},
         {},
         {"+----+\n| id |\n+----+\n|  1 |\n+----+\n"},
         {}},
        {"\\pset border 0",
         {"\\pset border 0", "SELECT id, name FROM p WHERE id = 1"},
         {},
         {"id name\n-- ----\n 1 one\n"},
         {"|"}},
        // :'name' is a quoted literal and :"name" a quoted name: a value cannot break out.
        {"\\set",
         {"\\set id 3", "\\set evil \"x' OR 'a'='a\"", "\\set col name",
          "SELECT :id AS n, :'evil' AS lit, :\"col\" FROM p WHERE id = :id", "\\set",
          "SELECT ':id' AS kept, count(*) AS c FROM p WHERE name = :'evil'"},
         {},
         {" 3 | x' OR 'a'='a | it's", "id = '3'", " :id  |", " 0\n"},
         {}},
        // Only names outside quotes and comments are replaced, a name set is needed, and
        // :: is a cast; -e shows the statement as it was sent.
        {"where :name is replaced",
         {"-e", "\\set v \"it's\"", "SELECT :'v' AS a, ':v' AS b /* :v */, 2 AS c -- :v",
          "\\echo :v :'v' :nope ::v"},
         {},
         {"SELECT 'it''s' AS a, ':v' AS b /* :v */, 2 AS c;\n",
          "\\echo 'it''s' 'it''s' :nope ::v\n", "it's it's :nope ::v\n"},
         {}},
        {"\\g FILE and \\g again",
         {"SELECT count(*) AS gcount FROM p", "\\g " + path("g.txt"), "\\g"},
         {},
         {"gcount"},
         {}},
        {"\\watch c=N",
         {"SELECT 'tick' AS w", "\\watch 0.05 c=3"},
         {},
         {"(every 0.05s)", "tick\n(1 row)"},
         {}},
        {"\\!", {"\\! echo from the shell > " + path("shell.txt")}, {}, {}, {}},
        {"\\e",
         {"SELECT count(*) AS m FROM p", "\\e"},
         {"EDITOR=" + editor},
         {" m\n---\n 3\n", " m\n----\n 30\n"},
         {}},
        {"~/.quirnrc", {"SELECT name FROM p WHERE id = 2 LIMIT :limit"}, {home}, {" <none>\n"}, {}},
        {"-X",
         {"-X", "SELECT name FROM p WHERE id = 2"},
         {home},
         {"------\n\n(1 row)"},
         {"<none>"}},
        {"\\?",
         {"\\?"},
         {},
         {"types: \\dT lists them", "\\password [USER]", "\\watch"},
         {"\\d shows them"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-p", port};
        for (const auto& command : c.commands) {
            if (command == "-X" || command == "-e") {
                args.push_back(command);
                continue;
            }
            args.push_back("-c");
            args.push_back(command);
        }
        CliRun run = runCli(args, kAdminPassword, {}, c.env);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const char* text : c.has)
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
        for (const char* text : c.hasNot)
            EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    // \g FILE: the result went to the file, and the second \g ran the statement again here.
    EXPECT_NE(readWhole(path("g.txt")).find(" 3\n(1 row)"), std::string::npos)
        << readWhole(path("g.txt"));
    EXPECT_EQ(readWhole(path("shell.txt")), "from the shell\n");
}

// \copy as psql has it: stdout and pstdout, stdin (to a line "\."), a query, a field list.
TEST(E2eClient, CopyToStandardOutputFromStandardInputAQueryAndAFieldList) {
    Quirnd server;
    ASSERT_NE(server.port(), 0);
    ScratchDir scratch(false);
    const std::string port = std::to_string(server.port());
    const std::string o = (scratch.path() / "o.txt").string();
    const std::string two = (scratch.path() / "two.csv").string();
    // Data on standard input after -c, and inline in a script read from standard input.
    CliRun in = runCli({"-p", port, "-c", "\\create c id INTEGER, name CHAR(20), note CHAR(20)",
                        "-c", "\\copy c from stdin"},
                       kAdminPassword, {}, {}, "id,name,note\n1,one,a\n2,\"t, wo\",b\n\\.\n");
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_NE(in.out.find("COPY 2"), std::string::npos) << in.out;
    CliRun inline_ = runCli({"-p", port}, kAdminPassword, {}, {},
                            "\\copy c (id, note) from stdin\n3,c\n\\.\n"
                            "\\copy c (note, id) from pstdin\nnote,id\nd,4\n\\.\n"
                            "SELECT count(*) AS n FROM c;\n");
    ASSERT_EQ(inline_.status, 0) << inline_.err;
    EXPECT_NE(inline_.out.find(" 4\n(1 row)"), std::string::npos) << inline_.out;
    // stdout is the results' channel (\o moves it), pstdout the program's own; the counts go
    // to the messages, so that the records on standard output stay CSV.
    CliRun out = runCli(
        {"-p", port, "-c", "\\copy c to stdout", "-c", "\\o " + o, "-c",
         "\\copy (SELECT name FROM c WHERE id < 3 ORDER BY id) TO STDOUT", "-c",
         "\\copy c (note, id) to pstdout", "-c", "\\o", "-c", "\\copy c (id, name) to " + two},
        kAdminPassword);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out,
              "id,name,note\r\n1,one,a\r\n2,\"t, wo\",b\r\n3,,c\r\n4,,d\r\n"
              "note,id\r\na,1\r\nb,2\r\nc,3\r\nd,4\r\nCOPY 4\n");
    EXPECT_EQ(readWhole(o), "name\r\none\r\n\"t, wo\"\r\n");
    EXPECT_NE(out.err.find("COPY 4\nCOPY 2\nCOPY 4\n"), std::string::npos) << out.err;
    EXPECT_EQ(readWhole(two), "id,name\r\n1,one\r\n2,\"t, wo\"\r\n3,\r\n4,\r\n");
    // No file is made for stdout, stdin or pstdout.
    for (const char* name : {"stdout", "stdin", "pstdout", "-"})
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
}

// Errors that say what was wrong, with the limit or the list of what is right.
TEST(E2eClient, ErrorsNameTheMistake) {
    Quirnd server;
    ASSERT_NE(server.port(), 0);
    const std::string port = std::to_string(server.port());
    std::string longStatement = "SELECT '" + std::string(24600, 'x') + "' AS x";
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        std::string password;
        int status;
        std::vector<const char*> says;
    } cases[] = {
        {"an unknown type",
         {"\\create z a VARCHAR(10)"},
         kAdminPassword,
         1,
         {"field a: there is no field type VARCHAR; the types are INTEGER, DATE,", "PTEXT",
          "\\dT"}},
        {"a statement too long",
         {longStatement},
         kAdminPassword,
         1,
         {"the statement is 24614 bytes; one statement holds at most 24575 bytes", "\\copy"}},
        {"a password too long",
         {"SELECT 1"},
         std::string(32, 'p'),
         2,
         {"the password is 32 bytes; at most 31 bytes of a password reach the server"}},
        {"a computed field",
         {"\\create u a INTEGER", "\\add u 1", "SELECT a, a + 1 AS b FROM u", "\\update 0 b 5"},
         kAdminPassword,
         1,
         {"ERROR -3025", "field b is computed by the query, not a field of u: it cannot be set"}},
        {"a password on the command line",
         {"\\createuser bob secret"},
         kAdminPassword,
         1,
         {"ROLE is user, reader, manager or administrator, not the password"}},
        {"no terminal for a new password",
         {"\\createuser bob reader"},
         kAdminPassword,
         1,
         {"a new password is asked for on a terminal, and there is none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-p", port};
        for (const auto& command : c.commands) {
            args.push_back("-c");
            args.push_back(command);
        }
        CliRun run = runCli(args, c.password);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const char* text : c.says)
            EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
        EXPECT_EQ(run.err.find("-1100"), std::string::npos) << run.err;
    }
    // Where nothing listens, the message asks whether the server runs there.
    CliRun dead = runCli({"-p", std::to_string(deadPort()), "-c", "SELECT 1"}, kAdminPassword);
    EXPECT_EQ(dead.status, 2);
    EXPECT_NE(dead.err.find("ERROR -1203"), std::string::npos) << dead.err;
    EXPECT_NE(dead.err.find("; is quirnd running on 127.0.0.1:"), std::string::npos) << dead.err;
}

// \d shows the index type of each field and which fields the full-text index holds; \dt+ the
// records and sizes; \dT the types.
TEST_F(E2eLive, DescribeShowsIndexesAndListsShowSizesAndTypes) {
    // An INTEGER value index on one field, asked for through the definition.
    TableDef def{"idx", {{"n", "INTEGER", 0, 2049}, {"word", "CHAR", 20, 0}}};
    ASSERT_EQ(conn.createTable(def), 0);
    query("INSERT INTO news (title) VALUES ('a'), ('b'), ('c')");
    const std::string port = std::to_string(server->port());
    CliRun run =
        runCli({"-p", port, "-c", "\\d news", "-c", "\\d idx", "-c", "\\dt+", "-c", "\\dT"},
               kAdminPassword);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* text : {" 0 | title   | VCHAR    |        255 |       | yes\n",
                             " 2 | body    | DOCUMENT | 2147483647 |       | yes\n",
                             " 3 | photo   | LOB      | 2147483647 |       |\n",
                             " 0 | n     | INTEGER |     32 | INTEGER |\n",
                             " 1 | word  | CHAR    |     20 |         | yes\n",
                             " idx   |       0 | ", " news  |       3 | ",
                             " CHAR     |        255 | up to it\n", " VCHAR    |        255 |\n"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

// A number field holds numbers whichever road a value takes: a text that does not read as a
// number is refused with the field named, and nothing of the write lands.
TEST_F(E2eLive, NumberFieldsTakeNoTextsByAnyRoad) {
    TableDef typed{"typed", {{"n", "INTEGER", 0}, {"r", "NUM", 0}, {"t", "CHAR", 10}}};
    ASSERT_EQ(conn.createTable(typed), 0);
    ASSERT_EQ(conn.addRecords("typed", "n\tr\tt\n42\t1.5\tok\n"), 1);
    QueryResult r = query("SELECT n, r, t FROM typed");
    ASSERT_EQ(r.table.rows.size(), 1u);
    struct Road {
        const char* what;
        std::function<int32_t()> write;
        const char* field;
    } roads[] = {
        {"INSERT",
         [&] {
             QueryResult q;
             return conn.query("INSERT INTO typed(n) VALUES('notanumber')", true, 30, q);
         },
         "n"},
        {"UPDATE",
         [&] {
             QueryResult q;
             return conn.query("UPDATE typed SET r = 'x'", true, 30, q);
         },
         "r"},
        {"a real in an integer",
         [&] {
             QueryResult q;
             return conn.query("INSERT INTO typed(n) VALUES(4.5)", true, 30, q);
         },
         "n"},
        {"added records", [&] { return conn.addRecords("typed", "n\tt\nnotanumber\tx\n"); }, "n"},
        {"appended records",
         [&] {
             return conn.appendRecords("typed", "r", {"12", "zwölf"});
         },
         "r"},
        {"a field set through the record set",
         [&] { return conn.setField(r.handle, 0, 0, "forty-two"); }, "n"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        EXPECT_LT(road.write(), 0);
        EXPECT_NE(conn.lastError().find(std::string("field ") + road.field +
                                        ": the value is not a number"),
                  std::string::npos)
            << conn.lastError();
    }
    // A set with a computed field writes to no row, and says why.
    QueryResult computed = query("SELECT t, length(t) FROM typed");
    EXPECT_LT(conn.setField(computed.handle, 0, 0, "changed"), 0);
    EXPECT_NE(conn.lastError().find("has a computed field"), std::string::npos) << conn.lastError();
    conn.closeSet(computed.handle);
    // What reads as a number is stored as one; nothing of the refused writes is there.
    QueryResult ok;
    EXPECT_EQ(conn.query("INSERT INTO typed(n, r) VALUES(' 7', '8')", true, 30, ok), 1);
    r = query("SELECT n, typeof(n), r, typeof(r) FROM typed ORDER BY rowid");
    ASSERT_EQ(r.table.rows.size(), 2u);
    EXPECT_EQ(cell(r.table.rows[0], 0), "42");
    EXPECT_EQ(cell(r.table.rows[0], 2), "1.5");
    EXPECT_EQ(cell(r.table.rows[1], 1), "integer");
    EXPECT_EQ(cell(r.table.rows[1], 3), "real");
}

TEST_F(E2eLive, RecordSetsLargerThanOneReplyArriveWholeAndInOrder) {
    // 3000 records of about 900 bytes each: several pages of the client's bulk reads.
    std::vector<std::string> lines;
    // Each line has 889 to 895 bytes: the title, a tab, 100 times x, 260 characters of 3 bytes,
    // and the index again at the end. 3000 of them come to about 2.6 MB, roughly ten pages of 256
    // KB.
    for (int i = 0; i < 3000; ++i)
        lines.push_back("标题" + std::to_string(i) + "\t" + std::string(300 / 3, 'x') + [&] {
            std::string s;
            for (int k = 0; k < 260; ++k) s += "文";
            return s;
        }() + std::to_string(i));
    ASSERT_EQ(conn.appendRecords("news", "title\tbody", lines), 3000);
    QueryResult r = query("SELECT title, body FROM news ORDER BY rowid");
    ASSERT_EQ(r.handle.iRecCount, 3000);
    ASSERT_EQ(r.table.rows.size(), 3000u);
    // Steps of 137 sample 22 rows, from 0 to 2877, spread over the pages.
    for (size_t i = 0; i < 3000; i += 137) {
        EXPECT_EQ(cell(r.table.rows[i], 0), "标题" + std::to_string(i));
        const std::string body = cell(r.table.rows[i], 1);
        // The body ends with the record's own index, so a body cut short or one that belongs to
        // another record shows up here.
        EXPECT_EQ(body.substr(body.size() - std::to_string(i).size()), std::to_string(i));
    }
    // The set really took several replies: one reply of the client's page size holds fewer.
    BulkReadRequest req{};
    // The key is the leading part of the record set handle, so copying its first bytes is enough
    // to address the set.
    std::memcpy(&req.Key, &r.handle, sizeof req.Key);
    // This asks for a 256 KB page, the size of the buffer below. At 889 bytes or more for each
    // record, fewer than 300 fit, so the count returned must stay well under 3000.
    req.Params.dwParam = 256 * 1024;
    req.Params.byParam = 1;
    std::vector<uint8_t> out(256 * 1024);
    const int32_t size = static_cast<int32_t>(out.size());
    const int32_t first = TOV_BulkGetRecord(conn.handle(), out.data(), &size, &req);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 3000);

    // One record larger than a whole page still comes, in a reply of its own size.
    ASSERT_EQ(conn.addRecords("news", "title\tbody\nhuge\t" + std::string(900 * 1024, 'y') + "\n"),
              1);
    r = query("SELECT body FROM news WHERE title = 'huge'");
    // The body is 921600 bytes, more than three times the 262144 bytes of a page.
    ASSERT_EQ(r.table.rows.size(), 1u);
    EXPECT_EQ(cell(r.table.rows[0], 0).size(), 900u * 1024);
}

TEST_F(E2eLive, ABlobOfSeveralMegabytesRoundTrips) {
    // The first line names the columns, and here that is title alone. The word photo is the title
    // of the one record, whose photo field stays unset until TOV_SetBLob below.
    ASSERT_EQ(conn.addRecords("news", "title\nphoto\n"), 1);
    QueryResult r = query("SELECT title, photo FROM news");
    ASSERT_EQ(r.table.rows.size(), 1u);
    // The 13 extra bytes keep the size from being a multiple of a megabyte, so the last piece read
    // back is a short one.
    std::vector<uint8_t> data(6 * 1024 * 1024 + 13);
    // A fixed seed gives the same bytes in every run. Random data also contains zero bytes and
    // line breaks, which code that treats a BLOB as text would damage.
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    QueryKey key;
    std::memcpy(&key, &r.handle, sizeof key);
    // The 0 and 1 after the key are the record and the field. Fields count by the columns of the
    // SELECT: photo is 1 here although it is column 3 of the table.
    ASSERT_GE(
        TOV_SetBLob(conn.handle(), &key, 0, 1, 0, data.data(), static_cast<int32_t>(data.size())),
        0)
        << conn.lastError();
    // The client reads it back a megabyte at a time.
    std::string bytes;
    ASSERT_EQ(conn.readBlob(r.handle, 0, 1, bytes), static_cast<int32_t>(data.size()));
    ASSERT_EQ(bytes.size(), data.size());
    EXPECT_EQ(std::memcmp(bytes.data(), data.data(), data.size()), 0);
}

// Chinese text written and read in the ANSI code page and in UTF-8, with the server and the
// library on the same ANSI code page: GBK, then UTF-8.
class E2eCodePages : public E2eLive, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        // The code page is set before start(), so the login and the creation of the table already
        // run under it.
        codePage_.emplace(GetParam());
        start({"--ansi-codepage", GetParam()});
    }
    void TearDown() override {
        // The reverse order of SetUp: the connection closes while its code page is still in force.
        E2eLive::TearDown();
        codePage_.reset();
    }
    std::optional<AnsiCodePage> codePage_;
};

TEST_P(E2eCodePages, ChineseTextRoundTripsAndIsFound) {
    const std::string a = "北京迎来今冬第一场雪", b = "上海地铁新线开通", c = "哈尔滨冰雪大世界";
    // Record text goes through the ANSI code page; SQL once in UTF-8 and once in ANSI.
    ASSERT_EQ(conn.addRecords("news", "title\tbody\n" + a + "\t今天清晨北京下雪\n"), 1);
    EXPECT_EQ(
        query("INSERT INTO news(title, body) VALUES('" + b + "', '地铁十八号线')", true).changes,
        1);
    EXPECT_EQ(
        query("INSERT INTO news(title, body) VALUES('" + c + "', '冰雪节开幕')", false).changes, 1);
    for (bool utf8 : {true, false}) {
        QueryResult r = query("SELECT title FROM news ORDER BY rowid", utf8);
        ASSERT_EQ(r.table.rows.size(), 3u);
        EXPECT_EQ(cell(r.table.rows[0], 0), a);
        EXPECT_EQ(cell(r.table.rows[1], 0), b);
        EXPECT_EQ(cell(r.table.rows[2], 0), c);
        r = query(
            "SELECT title FROM news WHERE rowid IN (SELECT rowid FROM \"news$fts\" WHERE "
            "\"news$fts\" MATCH '地铁 OR 冰雪节')",
            utf8);
        // The search finds the subway record by the first word and the ice festival record by the
        // second, which occurs only in that record's body. The snow record has neither word.
        ASSERT_EQ(r.table.rows.size(), 2u);
    }
    // Read without the UTF-8 flag, the record text comes in the ANSI code page.
    QueryResult r = query("SELECT title FROM news WHERE rowid = 1");
    // Zeroed and left so: byParam of 1, used in the large record set test, would ask for UTF-8.
    BulkReadRequest req{};
    std::memcpy(&req.Key, &r.handle, sizeof req.Key);
    std::vector<uint8_t> out(4096);
    const int32_t size = static_cast<int32_t>(out.size());
    ASSERT_EQ(TOV_BulkGetRecord(conn.handle(), out.data(), &size, &req), 1);
    // A record starts with a 12-byte header whose first four bytes are the record's length, header
    // included. The ten characters of the title take 20 bytes in code page 936 and 30 in 65001, so
    // with the line break the lengths are 33 and 43.
    EXPECT_EQ(
        std::string(reinterpret_cast<char*>(out.data()) + 12, wire::getU32le(out.data()) - 12),
        ansi(qcli::toUtf16(a)) + "\n");
}

// The parameter becomes part of the test name, giving cp936 and cp65001.
INSTANTIATE_TEST_SUITE_P(AnsiCodePages, E2eCodePages, ::testing::Values("936", "65001"),
                         [](const auto& info) { return std::string("cp") + info.param; });

// The values people have trouble with in CSV and code pages, one table of them. Written in SQL
// (UTF-8), which keeps them, they are what the CLI's record commands must keep too.
struct ValueTable {
    static constexpr const char* kCreate = "\\create vals id INTEGER, t VCHAR, b LOB, n INTEGER";
    static constexpr const char* kRows[] = {
        "(1, '', NULL, 0)",                               // an empty text
        "(2, NULL, NULL, NULL)",                          // null everywhere
        "(3, 'say \"hi\"', X'', -7)",                     // quotes; an empty BLOB
        "(4, 'a,b;c' || char(9) || 'd', X'00FF41', 42)",  // separators; a BLOB
        "(5, 'two' || char(13, 10) || 'lines' || char(10), CAST('abc' AS BLOB), 1)",
        "(6, 'lone' || char(13) || 'cr', NULL, NULL)",           // a CR alone
        "(7, '北京, 上海 “引号”', NULL, NULL)",                  // Chinese
        "(8, '😀 한국어 𠀀 ß ₹', NULL, NULL)",                    // beyond the ANSI code page
        "(9, '00123', NULL, 123)",                               // leading zeros
        "(10, '12345678901234567890', NULL, 9007199254740993)",  // long digits
        "(11, ' padded ', NULL, NULL)",
        "(12, 'NULL', NULL, NULL)",                  // the text a --null might use
        "(13, '\\x41 and \\N and \\', NULL, NULL)",  // backslashes that look like escapes
    };
    // The ids of the rows of a that b lacks, value for value and storage class for storage
    // class, then the difference of their counts.
    static std::string differing(const std::string& a, const std::string& b) {
        return "SELECT x.id FROM " + a + " x WHERE NOT EXISTS (SELECT 1 FROM " + b +
               " y WHERE y.id = x.id AND x.t IS y.t AND typeof(x.t) = typeof(y.t) AND x.b IS y.b "
               "AND typeof(x.b) = typeof(y.b) AND x.n IS y.n AND typeof(x.n) = typeof(y.n)) "
               "UNION ALL SELECT (SELECT count(*) FROM " +
               a + ") - (SELECT count(*) FROM " + b + ")";
    }
};

// Server and client code pages: alike, both UTF-8, and a UTF-8 server beside a client left at
// its default.
struct CodePages {
    const char* server;
    const char* client;
};

class E2eValues : public E2eLive, public ::testing::WithParamInterface<CodePages> {
  protected:
    void SetUp() override { start({"--ansi-codepage", GetParam().server}); }
    CliRun cli(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {"-p", std::to_string(server->port())};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> withCodePage = env;
        withCodePage.push_back(std::string("QUIRN_ANSI_CODEPAGE=") + GetParam().client);
        return runCli(all, kAdminPassword, dir.path(), withCodePage);
    }
    // The ids of rows that differ between two tables, as one line (empty: none).
    std::string differing(const std::string& a, const std::string& b) {
        QueryResult r = query(ValueTable::differing(a, b));
        std::string ids;
        for (const auto& row : r.table.rows) ids += cell(row, 0) + " ";
        return ids;
    }
    ScratchDir dir{false};
};

// Every value of the table comes back exactly through \copy to and \copy from, with and
// without a --null text; \add, \update and \load keep the characters the code page lacks.
TEST_P(E2eValues, EveryValueRoundTripsThroughTheClient) {
    CliRun run = cli({"-c", ValueTable::kCreate});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string insert = "INSERT INTO vals VALUES ";
    for (size_t i = 0; i < std::size(ValueTable::kRows); ++i)
        insert += (i ? ", " : "") + std::string(ValueTable::kRows[i]);
    ASSERT_EQ(query(insert).changes, 13);

    const bool alike = std::string(GetParam().server) == GetParam().client;
    for (const std::string nullText : {"", "NULL"}) {
        SCOPED_TRACE("--null '" + nullText + "'");
        const std::string copy = nullText.empty() ? "copy" : "copy_null";
        std::vector<std::string> args = {"-c", std::string(ValueTable::kCreate).replace(8, 4, copy),
                                         "-c", "\\copy vals to a.csv",
                                         "-c", "\\copy " + copy + " from a.csv",
                                         "-c", "\\copy " + copy + " to b.csv"};
        if (!nullText.empty()) args.insert(args.begin(), {"--null", nullText});
        run = cli(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("COPY 13"), std::string::npos) << run.out;
        // Client and server say so when their code pages differ, and only then.
        EXPECT_EQ(run.err.find("the server's ANSI code page (UTF-8) is not this client's (GBK)") !=
                      std::string::npos,
                  !alike)
            << run.err;
        EXPECT_EQ(differing("vals", copy), "0 ");
        const std::string csv = readWhole(dir.path() / "a.csv");
        EXPECT_EQ(csv, readWhole(dir.path() / "b.csv"));
        const std::string null = nullText;
        for (const std::string& line : std::vector<std::string>{
                 "id,t,b,n\r\n", "\r\n1,\"\"," + null + ",0\r\n",
                 "\r\n2," + null + "," + null + "," + null + "\r\n",
                 "\r\n3,\"say \"\"hi\"\"\",\\x,-7\r\n", "\r\n4,\"a,b;c\td\",\\x00ff41,42\r\n",
                 "\r\n5,\"two\r\nlines\n\",\\x616263,1\r\n",
                 "\r\n6,\"lone\rcr\"," + null + "," + null + "\r\n",
                 "\r\n12," + std::string(null.empty() ? "NULL" : "\"NULL\"") + ","})
            EXPECT_NE(csv.find(line), std::string::npos) << line << "\n" << csv;
    }

    // A table of one text field keeps its empty text and its null.
    run = cli({"-c", "\\create one t VCHAR", "-c", "\\create one2 t VCHAR", "-c",
               "INSERT INTO one VALUES (''), (NULL), ('')", "-c", "\\copy one to one.csv", "-c",
               "\\copy one2 from one.csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readWhole(dir.path() / "one.csv"), "t\r\n\"\"\r\n\r\n\"\"\r\n");
    QueryResult r = query("SELECT count(t), count(*) FROM one2 WHERE t = '' OR t IS NULL");
    EXPECT_EQ(cell(r.table.rows.at(0), 0), "2");
    EXPECT_EQ(cell(r.table.rows.at(0), 1), "3");

    // \add, \update and \load: what the code page lacks arrives all the same.
    const std::string emoji = "😀 𠀀 ₹", update = "é ß 𠀀 한국어";
    {
        std::ofstream(dir.path() / "recs.txt", std::ios::binary)
            << "id\tt\tn\n200\t北京\\t😀\\n\t7\n201\t\\N\t\\N\n202\tplain\t8\n";
    }
    run = cli({"-c", "\\add vals 100 '" + emoji + "' \\x00 5", "-c",
               "SELECT t FROM vals WHERE id = 100", "-c", "\\update 0 t '" + update + "'", "-c",
               "\\load vals recs.txt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("loaded 3 records into vals"), std::string::npos) << run.out;
    r = query("SELECT id, t, typeof(b), b, n, typeof(n) FROM vals WHERE id >= 100 ORDER BY id");
    ASSERT_EQ(r.table.rows.size(), 4u);
    EXPECT_EQ(cell(r.table.rows[0], 1), update);
    EXPECT_EQ(cell(r.table.rows[0], 2), "text");  // \add takes its words as texts
    EXPECT_EQ(cell(r.table.rows[0], 3), "\\x00");
    // The record went as SQL; its text '5' became a number as record text would.
    EXPECT_EQ(cell(r.table.rows[0], 4), "5");
    EXPECT_EQ(cell(r.table.rows[0], 5), "integer");
    EXPECT_EQ(cell(r.table.rows[1], 1), "北京\t😀\n");
    EXPECT_EQ(cell(r.table.rows[2], 1), "<null>");
    EXPECT_EQ(cell(r.table.rows[3], 4), "8");
}

INSTANTIATE_TEST_SUITE_P(CodePages, E2eValues,
                         ::testing::Values(CodePages{"936", "936"}, CodePages{"65001", "65001"},
                                           CodePages{"65001", "936"}),
                         [](const auto& info) {
                             return std::string("server") + info.param.server + "client" +
                                    info.param.client;
                         });

// A load that stops says where in the file, why, and what it stored: nothing by default,
// the batches before the failing record with "batches". A record neither road keeps is
// refused before anything is sent.
TEST_F(E2eLive, ALoadThatStopsSaysWhereWhyAndWhatItStored) {
    ScratchDir dir(false);
    {
        // 5000 records: the one at line 4002 is in the second request of 2000.
        std::ofstream out(dir.path() / "big.csv", std::ios::binary);
        out << "id,t\r\n";
        for (int i = 1; i <= 5000; ++i)
            out << (i == 4001 ? std::string("notanumber") : std::to_string(i)) << ",text " << i
                << "\r\n";
        std::ofstream(dir.path() / "long.csv", std::ios::binary)
            << "id,doc\n1,short 😀\n2,\"" << std::string(30000, 'x') << "😀\"\n";
    }
    const std::string port = std::to_string(server->port());
    const auto load = [&](const std::string& command) {
        return runCli({"-p", port, "-c", command}, kAdminPassword, dir.path());
    };
    CliRun run = runCli({"-p", port, "-c", "\\create big id INTEGER, t VCHAR", "-c",
                         "\\create docs id INTEGER, doc DOCUMENT"},
                        kAdminPassword);
    ASSERT_EQ(run.status, 0) << run.err;
    struct Case {
        const char* command;
        const char* says;
        const char* count;
    } cases[] = {
        {"\\copy big from big.csv",
         "big.csv:4002: the load stopped at this line; no record was stored (the load is all or "
         "nothing)",
         "0"},
        {"\\copy big from big.csv batches",
         "big.csv:4002: the load stopped at this line; 4000 records were stored, those before it",
         "4000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        run = load(c.command);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The server's reason, with the field it names.
        EXPECT_NE(run.err.find("ERROR -3028: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("field id: the value is not a number"), std::string::npos)
            << run.err;
        EXPECT_EQ(cell(query("SELECT count(*) FROM big").table.rows.at(0), 0), c.count);
    }
    // The table the all-or-nothing load went through is gone again.
    std::vector<std::string> names;
    ASSERT_EQ(conn.tableNames(names), 0);
    EXPECT_EQ(names.size(), 3u);

    run = load("\\copy docs from long.csv");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("long.csv, line 3, field doc: the character '😀' (U+1F600) would "
                           "change in the ANSI code page"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("nothing was stored"), std::string::npos) << run.err;
    EXPECT_EQ(cell(query("SELECT count(*) FROM docs").table.rows.at(0), 0), "0");
}

TEST_F(E2eLive, TwoConnectionsShareOnePooledSocketAndKeepTheirSessions) {
    ASSERT_EQ(conn.addUser("editor", "pw-editor"), 0);
    Connection other;
    ASSERT_EQ(other.open("127.0.0.1", server->port(), "editor", "pw-editor"), 0);
    ASSERT_EQ(conn.addRecords("news", "title\nshared\n"), 1);
    QueryResult mine, theirs;
    // The two connections take turns, so a mix-up of sessions on the shared socket would show as a
    // wrong result in one of the rounds.
    for (int i = 0; i < 10; ++i) {
        ASSERT_GE(conn.query("SELECT title FROM news", true, 30, mine), 0);
        ASSERT_GE(other.query("SELECT title FROM news", true, 30, theirs), 0);
        ASSERT_EQ(cell(theirs.table.rows.at(0), 0), "shared");
        // A record set belongs to the session that made it.
        QueryKey key;
        std::memcpy(&key, &mine.handle, sizeof key);
        EXPECT_EQ(TOV_ValidateQuery(other.handle(), &key), kBadQueryId);
        EXPECT_EQ(TOV_ValidateQuery(conn.handle(), &key), 0);
        // The foreign close comes first on purpose: the owner's close on the next line still has
        // to return 0, which proves that the refused attempt did not remove the set.
        EXPECT_EQ(other.closeSet(mine.handle), kBadQueryId);
        EXPECT_EQ(conn.closeSet(mine.handle), 0);
        EXPECT_EQ(other.closeSet(theirs.handle), 0);
    }
    // One after the other, both connections' requests went over one pooled socket.
    EXPECT_EQ(establishedTo(server->port()), 1);
    std::vector<qcli::UserRow> users;
    ASSERT_EQ(other.users("", users), 0);  // an account sees only itself
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].name, "editor");
}

TEST_F(E2eLive, ManyThreadsOnOneHandle) {
    std::string text = "title\tpubdate\n";
    for (int i = 0; i < 64; ++i) text += "第" + std::to_string(i) + "条\t2024-01-01\n";
    ASSERT_EQ(conn.addRecords("news", text), 64);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 25; ++k) {
                // The threads start 25 titles apart and wrap at 64: thread 2 asks for 50 to 63 and
                // then 0 to 10. Threads running side by side mostly want different titles, so a
                // reply handed to the wrong thread fails the comparison below.
                const int i = (t * 25 + k) % 64;
                QueryResult r;
                const int32_t rc = conn.query(
                    "SELECT title FROM news WHERE title = '第" + std::to_string(i) + "条'", true,
                    30, r);
                // A SELECT returns its number of records, and every title occurs once, so anything
                // but 1 is an error. The records added below are named differently and cannot
                // disturb this count.
                if (rc != 1 || r.table.rows.size() != 1 ||
                    cell(r.table.rows[0], 0) != "第" + std::to_string(i) + "条" ||
                    conn.closeSet(r.handle) != 0)
                    ++failures;
                // True for k of 0, 5, 10, 15 and 20, so each thread adds 5 records between its
                // queries.
                if (k % 5 == 0 &&
                    conn.addRecords("news", "title\n线程" + std::to_string(t) + "\n") != 1)
                    ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    QueryResult r = query("SELECT count(*) FROM news");
    // 64 records from the start and 8 threads with 5 each make 104: no insertion was lost or done
    // twice.
    EXPECT_EQ(cell(r.table.rows.at(0), 0), std::to_string(64 + 8 * 5));
}

TEST(E2eKill, AServerKilledMidRequestGivesATransportCodeAndLosesNothingAcknowledged) {
    Quirnd first;
    ASSERT_NE(first.port(), 0);
    // The data directory has to outlive this server, because a second one is started on it below.
    first.keepData();
    const std::filesystem::path dir = first.dir();
    Connection c;
    ASSERT_EQ(c.open("127.0.0.1", first.port(), "admin", kAdminPassword), 0);
    ASSERT_EQ(c.createTable({"log", {{"line", "VCHAR", 0}}}), 0);
    std::string text = "line\n";
    for (int i = 0; i < 100; ++i) text += "已确认 " + std::to_string(i) + "\n";
    // The returned 100 is the server's acknowledgement; these are the records that must survive
    // the kill.
    ASSERT_EQ(c.addRecords("log", text), 100);

    // A statement that runs for many seconds; the server dies while it works.
    auto pending = std::async(std::launch::async, [&] {
        QueryResult r;
        return c.query(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000000000) "
            "SELECT count(*) FROM n",
            true, 60, r);
    });
    // Gives the request time to reach the server, so that the kill hits a running statement and
    // not the sending of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto killedAt = std::chrono::steady_clock::now();
    first.stop(SIGKILL);
    // Only after the future is ready does this thread touch c again; until then the query uses it
    // on the other thread.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const int32_t rc = pending.get();
    EXPECT_TRUE(rc == -1201 || rc == -1203 || rc == -1202) << rc;
    // Measured from the kill, so a client that learned of the dead server only after a long wait
    // fails even if its code is right.
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(20));
    // The same object is opened again below, now with the port of the second server.
    c.close();

    Quirnd again({}, dir);
    ASSERT_NE(again.port(), 0);
    ASSERT_EQ(c.open("127.0.0.1", again.port(), "admin", kAdminPassword), 0);
    QueryResult r;
    // The query returns the record count, so 100 shows that nothing acknowledged is missing and
    // nothing was doubled. Sorting by rowid puts the record added last at index 99.
    ASSERT_EQ(c.query("SELECT line FROM log ORDER BY rowid", true, 30, r), 100);
    ASSERT_EQ(r.table.rows.size(), 100u);
    EXPECT_EQ(cell(r.table.rows[99], 0), "已确认 99");
    c.close();
}

}  // namespace
}  // namespace quirn::test

#else

// Without the server program the suite still holds one test, which reports itself as skipped, so
// the missing coverage stays visible in the results.
TEST(E2e, NeedsTheServer) {
    GTEST_SKIP() << "quirnd is not part of this build";
}

#endif
