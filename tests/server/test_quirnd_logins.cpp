// Logins, sessions and accounts that hold: answers that do not tell names of accounts apart,
// failed logins that slow down, sessions that end with their client, limits per account with
// slots kept for administrators, account changes that apply at once; and the server's own
// files: day logs that cannot be forged and are pruned, a data folder no one else reads, views
// that are not left dangling and renames that are not stopped by one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "common/quirnd_run.h"

namespace quirn::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1; 127.0.0.N is kLoopback - 1 + N

// A login sent by hand from a loopback address of our choice, on a connection of its own that
// stays open as long as this does.
struct RawLogin {
    std::unique_ptr<RawClient> conn;
    int32_t code = 1;  // 1: no answer
    uint32_t session[2] = {0, 0};
    double ms = 0;  // from sending the login to its answer

    RawLogin(uint16_t port, const std::string& user, const std::string& password,
             uint32_t from = kLoopback)
        : conn(std::make_unique<RawClient>(port, from)) {
        const uint32_t none[2] = {0, 0};
        const auto start = Clock::now();
        if (!conn->sendBytes(
                RawClient::pages(19, 0, cat({field(user, 64), field(password, 32)}), none)))
            return;
        const RawClient::Reply r = conn->read(15000);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!r.ok) return;
        code = r.header.result();
        session[0] = r.header.session[0];
        session[1] = r.header.session[1];
    }
    // Closes the connection without logging out: the client has gone.
    void hangUp() { conn.reset(); }
};

// Whether a session is alive, asked (21:1) on a new connection: 0 or -3208.
int32_t sessionAlive(uint16_t port, const uint32_t session[2]) {
    RawClient c(port);
    if (!c.sendBytes(RawClient::pages(21, 1, {}, session))) return 1;
    const RawClient::Reply r = c.read();
    return r.ok ? r.header.result() : 1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// An account change through 17:5: the role, and the disabled bit of value2.
int32_t changeAccount(TOV_HCONN h, const std::u16string& name, int32_t role, bool disabled) {
    UserInfo u{};
    setText(u.name, name);
    u.value1 = role;
    u.value2 = disabled ? 1 : 0;
    return TOV_AddUser(h, &u, 0);
}

int32_t makeTable(TOV_HCONN h, const std::string& name) {
    return command(h, 44, 137, tableDefinition(name, {{"title", 1030}}));
}

class Logins : public QuirndTest {};

TEST_F(Logins, AnUnknownAccountAndAWrongPasswordAnswerAlikeInCodeAndTime) {
    if (!ready()) return;
    // Each try from an address of its own and under a name of its own, so that none of them
    // is slowed down by the failures before it.
    std::vector<double> unknown, wrong;
    for (uint32_t i = 0; i < 5; ++i) {
        RawLogin a(server->port(), "nobody" + std::to_string(i), "secret", kLoopback + 10 + 2 * i);
        RawLogin b(server->port(), "admin", "not-it", kLoopback + 11 + 2 * i);
        EXPECT_EQ(a.code, -3201);
        EXPECT_EQ(b.code, -3201);
        unknown.push_back(a.ms);
        wrong.push_back(b.ms);
    }
    // The hash is checked for both: the medians are of one size (a name that is not there was
    // answered hundreds of times faster before).
    const double u = median(unknown), w = median(wrong);
    EXPECT_LT(std::max(u, w) / std::max(0.01, std::min(u, w)), 3.0)
        << "unknown " << u << " ms, wrong password " << w << " ms";
}

TEST_F(Logins, FailedLoginsSlowDownPerAccountAndPerAddressAndAreLogged) {
    if (!ready()) return;
    ASSERT_EQ(addUser(h, u"ann", u"pw", 0), 0);
    uint32_t next = kLoopback + 20;  // a new address for each try that must not meet its own
    // Five failures of one name from five addresses are free; the next tries of the name wait,
    // longer each time, from wherever they come.
    for (int i = 0; i < 5; ++i) {
        RawLogin t(server->port(), "ann", "guess-" + std::to_string(i), next++);
        EXPECT_EQ(t.code, -3201);
    }
    RawLogin sixth(server->port(), "ann", "guess-6", next++);
    RawLogin seventh(server->port(), "ann", "guess-7", next++);
    EXPECT_EQ(sixth.code, -3201);
    EXPECT_GE(sixth.ms, 200);
    EXPECT_GE(seventh.ms, 450) << "the wait grows";
    // Tries sent side by side do not all wait their turn: beyond the longest wait they are
    // refused untried, answered as a wrong password is.
    std::vector<std::thread> side;
    std::atomic<int> otherCodes{0};
    for (uint32_t i = 0; i < 12; ++i)
        side.emplace_back([&, i] {
            if (RawLogin(server->port(), "ann", "burst", next + i).code != -3201) ++otherCodes;
        });
    for (auto& t : side) t.join();
    next += 12;
    EXPECT_EQ(otherCodes.load(), 0);
    EXPECT_TRUE(logHas(server->dir(), "login refused for ann from 127.0.0."));
    EXPECT_TRUE(logHas(server->dir(), ": too many failed logins, not tried"));
    // The right password still gets in (after its wait), and the name's count starts again.
    RawLogin right(server->port(), "ann", "pw", next++);
    EXPECT_EQ(right.code, 0);
    RawLogin after(server->port(), "ann", "guess-8", next++);
    EXPECT_EQ(after.code, -3201);
    EXPECT_LT(after.ms, 200) << "a right password forgets the name's failures";

    // Five failures from one address under five names: the address's next tries wait,
    // whatever name they give, and the same name from another address does not.
    const uint32_t guesser = kLoopback + 59;  // 127.0.0.60
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(RawLogin(server->port(), "name" + std::to_string(i), "x", guesser).code, -3201);
    RawLogin fromThere(server->port(), "name5", "x", guesser);
    RawLogin fromElsewhere(server->port(), "name5", "x", guesser + 1);
    EXPECT_GE(fromThere.ms, 200);
    EXPECT_LT(fromElsewhere.ms, 200);
    EXPECT_TRUE(logHas(server->dir(), "login refused for name0 from 127.0.0.60:"));
    for (const auto& line : logLines(server->dir()))
        EXPECT_EQ(line.find("guess-"), std::string::npos) << "a password in the log: " << line;
}

TEST(LoginSessions, SessionsOfClosedConnectionsDoNotKeepTheAdministratorOut) {
#ifdef QUIRND_MISSING
    GTEST_SKIP() << "quirnd is not built";
#endif
    // No slot kept for administrators: the administrator gets in only on the slots of sessions
    // whose client has gone.
    Quirnd server({"--max-sessions", "4", "--admin-sessions", "0", "--session-grace", "600"});
    ASSERT_NE(server.port(), 0);
    TOV_HCONN h = 0;
    ASSERT_EQ(openConn(server.port(), h), 0);
    ASSERT_EQ(addUser(h, u"rd", u"pw", 1), 0);
    for (int i = 0; i < 23; ++i) {
        RawLogin r(server.port(), "rd", "pw");
        EXPECT_EQ(r.code, 0) << "login " << i;
        r.hangUp();
    }
    TOV_HCONN admin = 0;
    EXPECT_EQ(openConn(server.port(), admin), 0);
    // Sessions whose connections are open keep their slots.
    std::vector<std::unique_ptr<RawLogin>> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<RawLogin>(server.port(), "rd", "pw"));
        EXPECT_EQ(open.back()->code, 0);
    }
    TOV_HCONN more = 0;
    EXPECT_EQ(openConn(server.port(), more), -3209);
    for (const auto& o : open) EXPECT_EQ(sessionAlive(server.port(), o->session), 0);
    TOV_CloseConn(admin);
    TOV_CloseConn(h);
}

TEST(LoginSessions, AGoneClientsSessionEndsAfterTheGraceUnlessKept) {
#ifdef QUIRND_MISSING
    GTEST_SKIP() << "quirnd is not built";
#endif
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool comeBack;  // a request on a new connection within the grace
        bool idleOnly;  // the server closes the connection for its idle time
        int32_t after;  // a request after the grace
    };
    const Case cases[] = {
        {"gone", {"--session-grace", "1"}, false, false, -3208},
        {"back within the grace", {"--session-grace", "1"}, true, false, 0},
        {"kept", {"--session-grace", "1", "--keep-sessions"}, false, false, 0},
        {"closed for idleness", {"--session-grace", "1", "--idle-timeout", "1"}, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Quirnd server(c.options);
        ASSERT_NE(server.port(), 0);
        TOV_HCONN h = 0;
        ASSERT_EQ(openConn(server.port(), h), 0);
        ASSERT_EQ(addUser(h, u"rd", u"pw", 1), 0);
        RawLogin r(server.port(), "rd", "pw");
        ASSERT_EQ(r.code, 0);
        std::unique_ptr<RawClient> back;
        if (!c.idleOnly) r.hangUp();
        if (c.comeBack) {
            back = std::make_unique<RawClient>(server.port());
            ASSERT_TRUE(back->sendBytes(RawClient::pages(21, 1, {}, r.session)));
            EXPECT_EQ(back->read().header.result(), 0);
        }
        if (c.idleOnly) {
            EXPECT_TRUE(r.conn->closedByPeer(5000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        EXPECT_EQ(sessionAlive(server.port(), r.session), c.after);
        TOV_CloseConn(h);
    }
}

class LoginLimits : public QuirndTest {
  protected:
    LoginLimits()
        : QuirndTest({"--max-sessions", "6", "--max-sessions-per-account", "2", "--admin-sessions",
                      "2"}) {}
};

TEST_F(LoginLimits, OneAccountHasItsShareAndAdministratorsTheirSlots) {
    if (!ready()) return;
    ASSERT_EQ(addUser(h, u"rd", u"pw", 1), 0);
    ASSERT_EQ(addUser(h, u"ed", u"pw", 0), 0);
    struct Step {
        const char16_t* user;
        const char16_t* password;
        int32_t code;
    };
    // h is one of six sessions; four of them are for anyone, and administrators are held to
    // no share of their own.
    const Step steps[] = {
        {u"rd", u"pw", 0},
        {u"rd", u"pw", 0},
        {u"rd", u"pw", -3209},  // the account's share
        {u"ed", u"pw", 0},
        {u"ed", u"pw", -3209},  // the slots for anyone
        {u"admin", u"secret", 0},
        {u"admin", u"secret", 0},
        {u"admin", u"secret", -3209},  // every slot
    };
    std::vector<TOV_HCONN> held;
    for (const Step& s : steps) {
        TOV_HCONN c = 0;
        EXPECT_EQ(openConn(server->port(), c, s.user, s.password), s.code) << utf8(s.user);
        if (c) held.push_back(c);
    }
    for (TOV_HCONN x : held) TOV_CloseConn(x);
}

TEST_F(Logins, ADisabledOrDemotedAccountIsHeldToItOnItsNextRequest) {
    if (!ready()) return;
    ASSERT_EQ(makeTable(h, "news"), 0);
    struct Case {
        const char* what;
        const char16_t* name;
        int32_t role, newRole;
        bool disable;
        std::function<int32_t(TOV_HCONN, bool)> request;  // the bool: after the change
        int32_t before, after;
    };
    auto select = [](TOV_HCONN c, bool) {
        RecordSetHandle rs{};
        return TOV_ExecSql(c, &rs, u"SELECT 1", 0, 30, 1);
    };
    auto insert = [](TOV_HCONN c, bool) {
        RecordSetHandle rs{};
        return TOV_ExecSql(c, &rs, u"INSERT INTO news(title) VALUES('x')", 0, 30, 1);
    };
    auto makeAccount = [](TOV_HCONN c, bool after) {
        return addUser(c, after ? u"made_after" : u"made_before", u"pw", 0);
    };
    const Case cases[] = {
        {"disabled", u"off", 0, 0, true, select, 1, -3208},
        {"a user made a reader", u"writer", 0, 1, false, insert, 1, -3211},
        {"an administrator made a user", u"boss", 3, 0, false, makeAccount, 0, -3205},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(addUser(h, c.name, u"pw", c.role), 0);
        TOV_HCONN who = login(c.name);
        ASSERT_NE(who, 0u);
        EXPECT_EQ(c.request(who, false), c.before);
        ASSERT_EQ(changeAccount(h, c.name, c.newRole, c.disable), 0);
        EXPECT_EQ(c.request(who, true), c.after);
        TOV_CloseConn(who);
    }
    // A disabled account is told so only with its right password.
    TOV_HCONN c = 0;
    EXPECT_EQ(openConn(server->port(), c, u"off", u"pw"), -3206);
    EXPECT_EQ(openConn(server->port(), c, u"off", u"wrong"), -3201);
}

class LoginLog : public QuirndTest {
  protected:
    LoginLog() : QuirndTest({"--slow-statement", "0"}) {}
};

TEST_F(LoginLog, TextFromARequestNeverBecomesALineOfItsOwn) {
    if (!ready()) return;
    const std::string forged = "2030-01-01 00:00:00 quirnd: forged";
    struct Case {
        const char* what;
        std::function<void()> send;
        std::string escaped;  // how the text stands in its line
    };
    const Case cases[] = {
        {"an account name", [&] { RawLogin(server->port(), "x\n" + forged, "pw", kLoopback + 5); },
         "login refused for x\\n" + forged},
        {"an SQL text",
         [&] {
             const std::u16string sql =
                 u"SELECT 1 -- \r\n2030-01-01 00:00:00 quirnd: forged\t\x01中";
             RecordSetHandle rs{};
             TOV_ExecSql(h, &rs, sql.c_str(), 0, 30, 1);
         },
         "SELECT 1 -- \\r\\n" + forged + "\\t\\x01中"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.send();
        EXPECT_TRUE(logHas(server->dir(), c.escaped));
    }
    for (const auto& line : logLines(server->dir()))
        EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
}

// The day, as the server names its day log, of a time.
std::string dayName(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[32];
    std::strftime(name, sizeof name, "qd%Y%m%d.txt", &tm);
    return name;
}

TEST(LoginFiles, DayLogsOlderThanTheDaysKeptAreRemovedAtStart) {
#ifdef QUIRND_MISSING
    GTEST_SKIP() << "quirnd is not built";
#endif
    struct Case {
        const char* days;
        bool oldStays;
    };
    for (const Case& c : {Case{"30", false}, Case{"0", true}}) {
        SCOPED_TRACE(c.days);
        char tmpl[] = "/tmp/quirnd-test-XXXXXX";
        const fs::path dir = mkdtemp(tmpl);
        fs::create_directories(dir / "logs");
        const std::time_t now = std::time(nullptr);
        const std::string old = "qd20000101.txt", recent = dayName(now - 86400 * 3);
        for (const std::string& name : {old, recent, std::string("notes.txt")}) {
            std::ofstream(dir / "logs" / name) << "2000-01-01 00:00:00 quirnd: a line\n";
            fs::last_write_time(dir / "logs" / name,
                                fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        }
        Quirnd server({"--log-days", c.days}, dir);
        server.adoptData();
        ASSERT_NE(server.port(), 0);
        EXPECT_EQ(fs::exists(dir / "logs" / old), c.oldStays);
        EXPECT_TRUE(fs::exists(dir / "logs" / recent)) << "a day within the days kept";
        EXPECT_TRUE(fs::exists(dir / "logs" / "notes.txt")) << "not a day log of the server";
    }
}

// What in the folder (it included) others may read, write or search.
std::string openToOthers(const fs::path& dir) {
    std::string open;
    auto check = [&](const fs::path& p) {
        const fs::file_status st = fs::symlink_status(p);
        if (fs::is_symlink(st)) return;
        if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
            open += p.string() + " ";
    };
    check(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) check(e.path());
    return open;
}

TEST_F(Logins, TheDataFolderAndItsFilesAreTheServersAlone) {
    if (!ready()) return;
    ASSERT_EQ(TOV_MakeDir(h, u"shared/inner"), 0);  // folders of the file area
    ASSERT_EQ(makeTable(h, "news"), 0);
    auto exactly = [&](const fs::path& p, fs::perms want) {
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, want) << p;
    };
    exactly(server->dir(), fs::perms::owner_all);
    exactly(server->dir() / "quirn.db", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(openToOthers(server->dir()), "");

    // A folder an older version left open to everyone is closed at the next start.
    TOV_CloseConn(h);
    h = 0;
    server->keepData();
    const fs::path dir = server->dir();
    server.reset();
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!fs::is_symlink(fs::symlink_status(e.path())))
            fs::permissions(e.path(),
                            fs::is_directory(e.path()) ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(dir, fs::perms(0755));
    ASSERT_NE(openToOthers(dir), "");
    ASSERT_NO_FATAL_FAILURE(start({}, dir));
    server->adoptData();
    exactly(dir, fs::perms::owner_all);
    exactly(dir / "quirn.db", fs::perms::owner_read | fs::perms::owner_write);
    exactly(dir / "files" / "shared" / "inner", fs::perms::owner_all);
    EXPECT_EQ(openToOthers(dir), "");
    EXPECT_TRUE(logHas(dir, "made the data directory private: took the group's and others' bits"));
}

TEST_F(Logins, AViewOthersReadStaysAndADanglingViewDoesNotStopRenames) {
    if (!ready()) return;
    ASSERT_EQ(makeTable(h, "news"), 0);
    ASSERT_EQ(TOV_CreateView(h, u"base", u"SELECT title FROM news", 0, 1), 0);
    ASSERT_EQ(TOV_CreateView(h, u"onbase", u"SELECT title FROM base", 0, 1), 0);
    EXPECT_EQ(TOV_DeleteView(h, u"base"), -3004);
    EXPECT_NE(lastError(h).find("view onbase reads view base"), std::string::npos) << lastError(h);
    EXPECT_EQ(queryText(h, u"SELECT * FROM onbase").has_value(), true) << "both stay";
    EXPECT_EQ(TOV_DeleteView(h, u"onbase"), 0);
    EXPECT_EQ(TOV_DeleteView(h, u"base"), 0);

    // A view left reading a table that went does not stop a rename; a view of the renamed
    // table follows it, and the dangling one stays as it was.
    ASSERT_EQ(makeTable(h, "gone"), 0);
    ASSERT_EQ(TOV_CreateView(h, u"stale", u"SELECT title FROM gone", 0, 1), 0);
    ASSERT_EQ(TOV_CreateView(h, u"headlines", u"SELECT title FROM news", 0, 1), 0);
    ASSERT_EQ(command(h, 51, 0, withZero("gone")), 0);
    EXPECT_EQ(TOV_TableRename(h, u"news", u"papers", nullptr), 0) << lastError(h);
    EXPECT_EQ(queryText(h, u"SELECT * FROM headlines").has_value(), true) << lastError(h);
    std::vector<uint8_t> names;
    ASSERT_EQ(command(h, 62, 0, {}, &names), 0);
    EXPECT_EQ(std::string(names.begin(), names.end()), "headlines;stale");
    ASSERT_EQ(makeTable(h, "gone"), 0);  // the table is back: so is the view
    EXPECT_EQ(queryText(h, u"SELECT * FROM stale").has_value(), true) << lastError(h);
}

}  // namespace
}  // namespace quirn::test
