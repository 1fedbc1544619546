// quirn on a pseudo-terminal against quirnd, typed at as a person would: Ctrl-C at the prompt
// and during a statement, the history, completion, a server restart under a running client,
// and the ways to name the server and the password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/quirnd_fixture.h"

namespace {

using namespace std::chrono_literals;
using quirn::test::Quirnd;

// A temporary home, so that history and password files are the test's own.
class Home {
  public:
    Home() {
        char tmpl[] = "/tmp/quirn-home-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Home() { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string dir() const { return dir_.string(); }

  private:
    std::filesystem::path dir_;
};

// quirn as a child on a pseudo-terminal; what it prints is collected as it comes.
class Terminal {
  public:
    Terminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> all = {QUIRN_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = 160;
        pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ < 0) {
            noTerminal_ = true;
            why_ = std::strerror(errno);
        }
        if (pid_ == 0) {
            ::clearenv();
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            ::setenv("TERM", "dumb", 1);
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    void type(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = ::write(fd_, keys.data() + done, keys.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Reads until `text` appears after what earlier waits consumed; false on the time-out.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
        if (noTerminal_) {
            // Without a terminal nothing will come: say why at once rather than after the wait.
            ADD_FAILURE() << "no pseudo-terminal could be made: " << why_;
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            const size_t at = seen_.find(text, from_);
            if (at != std::string::npos) {
                from_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
    }

    // The exit status once the program ends by itself (-1 when it does not in time).
    int exitStatus(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            waitFor("\x01never\x01", 50ms);  // drain the output meanwhile
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }
    bool alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    const std::string& output() const { return seen_; }

  private:
    bool noTerminal_ = false;  // forkpty failed, for the reason in why_
    std::string why_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string seen_;
    size_t from_ = 0;
};

std::vector<std::string> clientEnv(const Home& home, uint16_t port) {
    return {"HOME=" + home.dir(), "QUIRN_PASSWORD=" + std::string(quirn::test::kAdminPassword),
            "QUIRN_PORT=" + std::to_string(port), "QUIRN_HOST=127.0.0.1"};
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs a statement that keeps the server busy for a few seconds.
constexpr const char* kSlowStatement =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 8000000) "
    "SELECT count(*) AS n FROM c;\r";

TEST(QuirnTty, CtrlCAtThePromptClearsTheLineAndHistoryIsWrittenAtOnce) {
    Quirnd server;
    ASSERT_TRUE(server.running());
    Home home;
    Terminal t({}, clientEnv(home, server.port()));
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type("SELECT 'never run'");
    // A person presses Ctrl-C while the line editor waits for a key; typed in the same burst
    // as the text, the terminal would discard the unread text and could signal the client
    // between two keys.
    ASSERT_TRUE(t.waitFor("never run'")) << t.output();
    t.type("\x03");  // Ctrl-C
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    // A statement begun on an earlier line is dropped too.
    t.type("SELECT\r");
    ASSERT_TRUE(t.waitFor("quirn-> ")) << t.output();
    t.type("\x03");
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type("SELECT 6 * 7 AS answer;\r");
    ASSERT_TRUE(t.waitFor("42")) << t.output();
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    EXPECT_EQ(t.output().find("never run\n"), std::string::npos);
    EXPECT_TRUE(t.alive());
    // The line is in the history file while the client still runs.
    EXPECT_NE(fileText(home.path(".quirn_history")).find("6\\040*\\0407"), std::string::npos)
        << fileText(home.path(".quirn_history"));
    t.type("\\q\r");
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
}

TEST(QuirnTty, CtrlCDuringAStatementGivesTheWaitUpAndTheNextCommandLogsInAgain) {
    Quirnd server;
    Home home;
    Terminal t({}, clientEnv(home, server.port()));
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type(kSlowStatement);
    std::this_thread::sleep_for(300ms);
    const auto pressed = std::chrono::steady_clock::now();
    t.type("\x03");
    ASSERT_TRUE(t.waitFor("cancelled")) << t.output();
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1500ms);
    EXPECT_EQ(t.output().find("(1 row)"), std::string::npos);  // no result after the cancel
    // The next statement logs in again (once the server is free) and runs.
    t.type("SELECT 'after' AS word;\r");
    ASSERT_TRUE(t.waitFor("logged in again", 60s)) << t.output();
    ASSERT_TRUE(t.waitFor("after", 10s)) << t.output();
    ASSERT_TRUE(t.waitFor("(1 row)")) << t.output();
    // Only the later statement's result was ever printed.
    EXPECT_EQ(t.output().find("(1 row)"), t.output().rfind("(1 row)"));
    t.type("\\q\r");
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
}

TEST(QuirnTty, AServerRestartCostsOneErrorAndANotice) {
    auto server = std::make_unique<Quirnd>();
    const uint16_t port = server->port();
    const std::filesystem::path dir = server->dir();
    server->keepData();
    Home home;
    Terminal t({}, clientEnv(home, port));
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type("SELECT 1 AS one;\r");
    ASSERT_TRUE(t.waitFor("(1 row)")) << t.output();
    server.reset();
    server =
        std::make_unique<Quirnd>(std::vector<std::string>{"--port", std::to_string(port)}, dir);
    ASSERT_TRUE(server->running());
    ASSERT_EQ(server->port(), port);
    t.type("SELECT 2 AS two;\r");
    ASSERT_TRUE(t.waitFor("ERROR -3208")) << t.output();
    ASSERT_TRUE(t.waitFor("logged in again")) << t.output();
    t.type("SELECT 3 AS three;\r");
    ASSERT_TRUE(t.waitFor("three")) << t.output();
    ASSERT_TRUE(t.waitFor("(1 row)")) << t.output();
    t.type("\\q\r");
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
    std::filesystem::remove_all(dir);
}

TEST(QuirnTty, TabCompletesMetaCommandsKeywordsTablesAndFields) {
    Quirnd server;
    Home home;
    Terminal t({}, clientEnv(home, server.port()));
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type("\\create articles headline CHAR(80), body MTEXT\r");
    ASSERT_TRUE(t.waitFor("created table articles")) << t.output();
    t.type("\\tim\t\r");
    ASSERT_TRUE(t.waitFor("Timing is on.")) << t.output();
    t.type("sel\t* FROM arti\tWHERE head\t= 'x';\r");
    ASSERT_TRUE(t.waitFor("(0 rows)")) << t.output();
    EXPECT_NE(t.output().find("select * FROM articles WHERE headline = 'x'"), std::string::npos)
        << t.output();
    t.type("\\q\r");
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
}

TEST(QuirnTty, HostNamesEnvironmentAndPasswordFile) {
    Quirnd server;
    Home home;
    const std::string port = std::to_string(server.port());
    // A name, not a dotted address; the user and port from the environment.
    {
        Terminal t({"-h", "localhost", "-c", "\\conninfo"}, clientEnv(home, server.port()));
        EXPECT_EQ(t.exitStatus(), 0) << t.output();
        EXPECT_NE(t.output().find("as admin"), std::string::npos) << t.output();
    }
    // \c elsewhere keeps the old connection when the login fails, and moves when it works.
    {
        Terminal t({"--keep-going", "-c", "\\c 127.0.0.1 1", "-c", "\\conninfo", "-c",
                    "\\c localhost - admin", "-c", "\\conninfo"},
                   clientEnv(home, server.port()));
        EXPECT_EQ(t.exitStatus(), 1) << t.output();  // the failed \c counts
        ASSERT_TRUE(t.waitFor("ERROR -1203")) << t.output();
        ASSERT_TRUE(t.waitFor("the previous connection is kept")) << t.output();
        ASSERT_TRUE(t.waitFor("connected to 127.0.0.1:" + port + " as admin")) << t.output();
        ASSERT_TRUE(t.waitFor("connected to localhost:" + port + " as admin")) << t.output();
    }
    // The password file, only when no one else may read it.
    const std::string pass = home.path(".quirnpass");
    std::ofstream(pass) << "localhost:" << port << ":admin:" << quirn::test::kAdminPassword << "\n";
    const std::vector<std::string> noPassword = {"HOME=" + home.dir(), "QUIRN_PORT=" + port};
    ::chmod(pass.c_str(), 0644);
    {
        Terminal t({"-h", "localhost", "-c", "SELECT 1"}, noPassword);
        // A terminal is there, so quirn asks; the refusal of the file is said first.
        ASSERT_TRUE(t.waitFor("chmod 0600")) << t.output();
        ASSERT_TRUE(t.waitFor("Password for admin:")) << t.output();
    }
    ::chmod(pass.c_str(), 0600);
    {
        Terminal t({"-h", "localhost", "-c", "SELECT 'from the file' AS how"}, noPassword);
        EXPECT_EQ(t.exitStatus(), 0) << t.output();
        EXPECT_NE(t.output().find("from the file"), std::string::npos) << t.output();
    }
}

TEST(QuirnTty, ExpandedTimingOutputAndCopy) {
    Quirnd server;
    Home home;
    const std::string csv = home.path("in.csv"), back = home.path("back.csv"),
                      o = home.path("o.txt");
    std::ofstream(csv) << "id,name\r\n1,\"a, b\"\r\n2,\"two\nlines\"\r\n3,\r\n";
    Terminal t({"-c", "\\create p id INTEGER, name CHAR(20)",
                "-c", "\\copy p from " + csv,
                "-c", "\\x",
                "-c", "SELECT * FROM p ORDER BY id",
                "-c", "\\o " + o,
                "-c", "SELECT count(*) AS n FROM p",
                "-c", "\\o",
                "-c", "\\copy p to " + back,
                "-c", "\\h insert",
                "-c", "\\h"},
               clientEnv(home, server.port()));
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
    EXPECT_NE(t.output().find("COPY 3"), std::string::npos) << t.output();
    EXPECT_NE(t.output().find("-[ RECORD 2 ]"), std::string::npos) << t.output();
    EXPECT_NE(t.output().find("name | two\\nlines"), std::string::npos) << t.output();
    EXPECT_EQ(t.output().find("n | 3"), std::string::npos) << "went to the file, not here";
    EXPECT_NE(fileText(o).find("n | 3"), std::string::npos) << fileText(o);
    EXPECT_EQ(fileText(back), "id,name\r\n1,\"a, b\"\r\n2,\"two\nlines\"\r\n3,\r\n");
    EXPECT_NE(t.output().find("INSERT INTO table [(field, ...)] VALUES"), std::string::npos);
    EXPECT_NE(t.output().find("  DELETE\r\n"), std::string::npos) << t.output();
}

TEST(QuirnTty, ALongLoadShowsItsProgressOnTheTerminal) {
    Quirnd server;
    Home home;
    const std::string csv = home.path("many.csv");
    {
        std::ofstream out(csv);
        out << "id,name\n";
        for (int i = 0; i < 5000; ++i) out << i << ",name " << i << "\n";
    }
    Terminal t({"-c", "\\create many id INTEGER, name CHAR(20)", "-c", "\\copy many from " + csv,
                "-c", "SELECT count(*) AS n FROM many"},
               clientEnv(home, server.port()));
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
    EXPECT_NE(t.output().find("] 40% 2000/5000 records"), std::string::npos) << t.output();
    EXPECT_NE(t.output().find("] 100% 5000/5000 records"), std::string::npos) << t.output();
    EXPECT_NE(t.output().find("COPY 5000"), std::string::npos) << t.output();
    EXPECT_NE(t.output().find(" 5000\r\n(1 row)"), std::string::npos) << t.output();
}

// New passwords are asked for twice without echo and never reach the history; a role is a
// word of \createuser, a password never is.
TEST(QuirnTty, PasswordsAreAskedForTwiceAndStayOutOfTheHistory) {
    Quirnd server;
    Home home;
    Terminal t({}, clientEnv(home, server.port()));
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type("\\createuser bob reader\r");
    ASSERT_TRUE(t.waitFor("Enter new password for user \"bob\": ")) << t.output();
    t.type("first-secret\r");
    ASSERT_TRUE(t.waitFor("Enter it again: ")) << t.output();
    t.type("first-secret\r");
    ASSERT_TRUE(t.waitFor("created user bob (reader)")) << t.output();
    // Two entries that differ change nothing.
    t.type("\\password bob\r");
    ASSERT_TRUE(t.waitFor("Enter new password for user \"bob\": ")) << t.output();
    t.type("second-secret\r");
    ASSERT_TRUE(t.waitFor("Enter it again: ")) << t.output();
    t.type("other-secret\r");
    ASSERT_TRUE(t.waitFor("the passwords did not match; nothing was changed")) << t.output();
    t.type("\\password bob\r");
    ASSERT_TRUE(t.waitFor("Enter new password for user \"bob\": ")) << t.output();
    t.type("second-secret\r");
    ASSERT_TRUE(t.waitFor("Enter it again: ")) << t.output();
    t.type("second-secret\r");
    ASSERT_TRUE(t.waitFor("changed the password of bob")) << t.output();
    t.type("\\du bob\r");
    ASSERT_TRUE(t.waitFor(" bob  | reader")) << t.output();
    t.type("\\q\r");
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
    for (const char* secret : {"first-secret", "second-secret", "other-secret"}) {
        EXPECT_EQ(t.output().find(secret), std::string::npos) << "echoed: " << secret;
        EXPECT_EQ(fileText(home.path(".quirn_history")).find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(fileText(home.path(".quirn_history")).find("\\134password\\040bob"),
              std::string::npos)
        << fileText(home.path(".quirn_history"));
    // The new password logs in (and changes itself); the old one no longer does.
    const std::string port = std::to_string(server.port());
    std::vector<std::string> env = {"HOME=" + home.dir(), "QUIRN_PORT=" + port,
                                    "QUIRN_PASSWORD=second-secret"};
    {
        // An account that is no administrator changes its own password, and keeps its role.
        Terminal bob({"-U", "bob"}, env);
        ASSERT_TRUE(bob.waitFor("quirn=> ")) << bob.output();
        bob.type("\\password\r");
        ASSERT_TRUE(bob.waitFor("Enter new password for user \"bob\": ")) << bob.output();
        bob.type("third-secret\r");
        ASSERT_TRUE(bob.waitFor("Enter it again: ")) << bob.output();
        bob.type("third-secret\r");
        ASSERT_TRUE(bob.waitFor("changed the password of bob")) << bob.output();
        bob.type("\\du bob\r");
        ASSERT_TRUE(bob.waitFor(" bob  | reader")) << bob.output();
        bob.type("\\q\r");
        EXPECT_EQ(bob.exitStatus(), 0) << bob.output();
    }
    env.back() = "QUIRN_PASSWORD=third-secret";
    Terminal bob({"-U", "bob", "-c", "SELECT 'in' AS bob"}, env);
    EXPECT_EQ(bob.exitStatus(), 0) << bob.output();
    env.back() = "QUIRN_PASSWORD=second-secret";
    Terminal old({"-U", "bob", "-c", "SELECT 1"}, env);
    EXPECT_EQ(old.exitStatus(), 2) << old.output();
}

// A result taller than the terminal goes through $PAGER; a short one, one with the pager
// off and one that is not for the terminal do not.
TEST(QuirnTty, LongResultsGoThroughThePager) {
    Quirnd server;
    Home home;
    const std::string pager = home.path("pager.sh");
    std::ofstream(pager) << "#!/bin/sh\nsed 's/^/paged: /'\n";
    std::filesystem::permissions(pager, std::filesystem::perms::owner_all);
    std::vector<std::string> env = clientEnv(home, server.port());
    env.push_back("PAGER=" + pager);
    const std::string tall =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 60) "
        "SELECT x FROM c";
    Terminal t({"-c", tall, "-c", "SELECT 'short' AS s", "-c", "\\pset pager off", "-c",
                tall + " LIMIT 50 OFFSET 5", "-c", "\\o " + home.path("o.txt"), "-c", tall},
               env);
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
    EXPECT_NE(t.output().find("paged:  60\r\npaged: (60 rows)"), std::string::npos) << t.output();
    EXPECT_EQ(t.output().find("paged:  short"), std::string::npos) << t.output();
    EXPECT_NE(t.output().find(" short\r\n"), std::string::npos) << t.output();
    EXPECT_NE(t.output().find("\r\n 55\r\n(50 rows)"), std::string::npos) << t.output();
    EXPECT_EQ(t.output().find("paged: (50 rows)"), std::string::npos) << t.output();
    EXPECT_NE(fileText(home.path("o.txt")).find("\n 60\n(60 rows)"), std::string::npos);
}

// After FROM, JOIN, INTO and UPDATE only table names fit: one letter that keywords share
// completes to the table.
TEST(QuirnTty, TabAfterFromIntoAndUpdateOffersTables) {
    Quirnd server;
    Home home;
    Terminal t({}, clientEnv(home, server.port()));
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type("\\create orders id INTEGER\r");
    ASSERT_TRUE(t.waitFor("created table orders")) << t.output();
    t.type("INSERT INTO o\t VALUES (7);\r");
    ASSERT_TRUE(t.waitFor("OK 1")) << t.output();
    t.type("UPDATE o\t SET id = 8;\r");
    ASSERT_TRUE(t.waitFor("OK 1")) << t.output();
    t.type("SELECT a.id FROM o\ta JOIN o\tb ON a.id = b.id;\r");
    ASSERT_TRUE(t.waitFor("(1 row)")) << t.output();
    EXPECT_NE(t.output().find("SELECT a.id FROM orders a JOIN orders b"), std::string::npos)
        << t.output();
    t.type("\\q\r");
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
}

// With no server there, quirn says so before it asks for a password that would be in vain.
TEST(QuirnTty, NoServerIsSaidBeforeThePasswordPrompt) {
    Home home;
    const std::string port = std::to_string(quirn::test::deadPort());
    Terminal t({"-p", port, "-c", "SELECT 1"}, {"HOME=" + home.dir()});
    EXPECT_EQ(t.exitStatus(), 2) << t.output();
    EXPECT_NE(t.output().find("is quirnd running on 127.0.0.1:" + port + "?"), std::string::npos)
        << t.output();
    EXPECT_EQ(t.output().find("Password for"), std::string::npos) << t.output();
}

// \watch runs until Ctrl-C, and the prompt comes back.
TEST(QuirnTty, WatchRunsUntilCtrlC) {
    Quirnd server;
    Home home;
    Terminal t({}, clientEnv(home, server.port()));
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type("SELECT 'again' AS w\r");
    ASSERT_TRUE(t.waitFor("quirn-> ")) << t.output();
    t.type("\\watch 0.1\r");
    ASSERT_TRUE(t.waitFor("(every 0.1s)")) << t.output();
    ASSERT_TRUE(t.waitFor("(every 0.1s)")) << t.output();
    t.type("\x03");
    ASSERT_TRUE(t.waitFor("quirn=> ")) << t.output();
    t.type("SELECT 'after' AS done;\r");
    ASSERT_TRUE(t.waitFor(" after\r\n(1 row)")) << t.output();
    t.type("\\q\r");
    EXPECT_EQ(t.exitStatus(), 0) << t.output();
}

}  // namespace
