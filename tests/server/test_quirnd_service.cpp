// quirnd as a service meets it: the day log of a start, of refused logins, time-outs, SIGHUP and
// the stop; the configuration file and the pid file; listening on a host name and on the IPv6
// loopback; and each reason a data directory cannot be used, a full disk among them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "common/quirnd_run.h"
#include "proto/commands.h"
#include "quirn/version.h"

namespace quirn::test {
namespace {

namespace fs = std::filesystem;

// Gives an empty string for a file that cannot be opened, so a condition that is polled may ask
// for a log before it is there.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits up to five seconds for the condition.
template <class Condition>
bool eventually(Condition done) {
    // The steady clock keeps the wait the same length when the system time is set meanwhile. The
    // condition is asked again after each sleep and before the clock is read, so one that came
    // true during the last sleep still counts.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether this machine lets a process have a user and mount namespace of its own, in which the
// tests mount the file systems they need (a small one, a read-only one).
bool canMount() {
    // Tries the mount itself, as a namespace may be granted and the mount still refused. The tmpfs
    // covers /tmp only within the namespace and goes with it, so the real /tmp is untouched.
    return std::system("unshare -rm sh -c 'mount -t tmpfs none /tmp' >/dev/null 2>&1") == 0;
}

// A fresh folder under /tmp, removed with the object.
struct Scratch {
    fs::path dir;
    Scratch() {
        // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's.
        char tmpl[] = "/tmp/quirnd-service-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    // A test may leave a folder at 0500, and an ordinary user cannot remove entries from one.
    // Permissions are therefore given back before the removal. The walk enters a subfolder only on
    // its next step, after the loop body has opened it.
    ~Scratch() {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    // A copy would name the same folder, and the first of the two to go would remove it under the
    // other.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// The one-second limit ends the endless statement of the test below quickly. It is also the option
// that the start line is expected to name as not a default, so the two texts change together.
class DayLog : public QuirndTest {
  protected:
    DayLog() : QuirndTest({"--statement-timeout", "1"}) {}
};

TEST_F(DayLog, TellsTheStartRefusedLoginsTimeOutsSighupAndTheStop) {
    if (!ready()) return;
    const fs::path dir = server->dir();
    const std::string port = std::to_string(server->port());
    EXPECT_TRUE(logHas(dir, std::string("quirnd ") + QUIRN_VERSION_TEXT + " started, pid " +
                                std::to_string(server->pid()) + ", data in " + dir.string() +
                                ", listening on 127.0.0.1:" + port +
                                "; not the defaults: --statement-timeout 1"));

    TOV_HCONN nobody = 0;
    EXPECT_EQ(openConn(server->port(), nobody, u"nobody", u"guess"), -3201);
    // The text stops at the colon because the client's port after it differs from run to run.
    EXPECT_TRUE(logHas(dir, "login refused for nobody from 127.0.0.1:"));
    EXPECT_TRUE(logHas(dir, ": no such account"));

    RecordSetHandle rs{};
    // The recursion has no end condition, so the count never comes to a result and only the
    // statement time-out can end the call.
    EXPECT_EQ(TOV_ExecSql(h, &rs,
                          u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                          u"SELECT count(*) FROM n",
                          0, 60, 1),
              -1109);
    // The line is looked for in pieces, since the session and the port between them are not known
    // here.
    EXPECT_TRUE(logHas(dir, " of admin from 127.0.0.1:"));
    EXPECT_TRUE(logHas(dir, "statement time-out: session "));
    EXPECT_TRUE(logHas(dir, " stopped after 1 s"));

    // A rotation moves the day's file away; after SIGHUP the lines go to a new one by the name.
    const fs::path today = dir / "logs" / fs::directory_iterator(dir / "logs")->path().filename();
    const fs::path rotated = dir / "rotated.txt";
    // A rename leaves the server's open file as it is, so lines would go on into rotated.txt. The
    // old name comes back only when the server opens it anew, which is what the wait below relies
    // on.
    fs::rename(today, rotated);
    ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(today); }));
    EXPECT_NE(slurp(today).find("SIGHUP: reopened the day log; going on"), std::string::npos);
    // The SIGHUP line belongs in the new file alone: the log is reopened first and written to
    // afterwards.
    EXPECT_EQ(slurp(rotated).find("SIGHUP"), std::string::npos);
    EXPECT_TRUE(server->alive());
    TOV_HCONN again = login(u"admin", u"secret");
    if (again != 0) TOV_CloseConn(again);

    // This is a wait status, not an exit code, so a death by signal is told apart from an exit
    // with 0.
    const int status = server->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logHas(dir, "stopping on SIGTERM"));
    EXPECT_TRUE(logHas(dir, "quirnd: stopped"));
}

class ServiceOptions : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so the tests below need no check of their
    // own for the program.
    void SetUp() override {
#ifdef QUIRND_MISSING
        GTEST_SKIP() << "quirnd is not built";
#endif
    }
};

TEST_F(ServiceOptions, AConfigurationFileAndThePidFileAndTheShortVersion) {
    Scratch scratch;
    const fs::path config = scratch.dir / "quirnd.conf";
    const fs::path pidFile = scratch.dir / "quirnd.pid";
    // The lines cover the accepted spellings: with and without "=", with and without the leading
    // dashes, indented, and with a remark after the value. The unnamed stream closes at the end of
    // the statement, so the file is complete before the server reads it.
    std::ofstream(config) << "# the administrator of the first start\n"
                             "admin-user = boss\n"
                             "  --admin-password   not-this-one  # the command line's wins\n"
                             "\n"
                             "log-days=7\n"
                             "pid-file " +
                                 pidFile.string() + "\n";
    {
        Quirnd server({"--config", config.string()});
        ASSERT_NE(server.port(), 0) << "quirnd did not start";
        TOV_HCONN h = 0;
        // The name comes from the file and the password does not, which shows in one login that
        // the file is read and that the command line overrides it.
        EXPECT_EQ(openConn(server.port(), h, u"boss", u"secret"), 0);
        if (h != 0) TOV_CloseConn(h);
        EXPECT_EQ(slurp(pidFile), std::to_string(server.pid()) + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(pidFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    EXPECT_FALSE(fs::exists(pidFile)) << "removed at a clean stop";

    // A wrong line names the file and the line, and nothing starts.
    const struct {
        const char* lines;
        // What must follow the path of the file directly in the output, hence the leading space.
        const char* says;
    } cases[] = {
        {"port 0\nprot 1\n", " line 2: unknown option '--prot'"},
        {"quiet yes\n", " line 1: option '--quiet' takes no value"},
        {"# nothing\nport\n", " line 2: option '--port' needs a value"},
        {"port 70000\n", " line 1: option '--port': '70000' is not a port number"},
        {"config other.conf\n", " line 1: '--config' is not taken from a configuration file"},
        {"version\n", " line 1: '--version' is not taken from a configuration file"},
    };
    const fs::path data = scratch.dir / "data";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.lines);
        std::ofstream(config) << k.lines;
        std::string out;
        EXPECT_EQ(runQuirnd("--data " + data.string() + " --config " + config.string(), out), 2);
        EXPECT_NE(out.find(config.string() + k.says), std::string::npos) << out;
        // A refused configuration must be found before the data directory is created.
        EXPECT_FALSE(fs::exists(data));
    }
    std::string out;
    EXPECT_EQ(runQuirnd("--config " + (scratch.dir / "missing.conf").string(), out), 2);
    EXPECT_NE(out.find("cannot read the configuration file"), std::string::npos) << out;

    std::string shortForm, longForm;
    EXPECT_EQ(runQuirnd("-V", shortForm), 0);
    EXPECT_EQ(runQuirnd("--version", longForm), 0);
    EXPECT_EQ(shortForm, longForm);
    // Compared whole, not searched, so that one line and nothing else may be printed.
    EXPECT_EQ(shortForm, std::string("quirnd ") + QUIRN_VERSION_TEXT + "\n");
}

TEST_F(ServiceOptions, ListensOnAHostNameAndOnTheIpv6Loopback) {
    {
        Quirnd server({"--listen", "localhost"});
        ASSERT_NE(server.port(), 0) << "no listening line for 127.0.0.1";
        EXPECT_EQ(TOV_CheckServer(u"127.0.0.1", server.port()), 0);
    }
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // The port in sa is still 0, so the kernel picks a free one and the bind does not fail over a
    // port in use.
    const bool ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (probe >= 0) ::close(probe);
    if (!ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback";

    for (const char* address : {"::1", "[::1]"}) {
        SCOPED_TRACE(address);
        Scratch scratch;
        // popen gives no pid to send a signal to, so --max-runtime makes the server end by itself.
        // The address is quoted because the shell would read the brackets as a pattern.
        const std::string cmd =
            std::string(QUIRND_PATH) + " --data " + (scratch.dir / "data").string() +
            " --port 0 --quiet --admin-password secret --max-runtime 2 --listen '" + address + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {};
        // Blocks until the server has printed its line, so the connection below is not tried too
        // early.
        ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
        const std::string text = line;
        ASSERT_EQ(text.rfind("listening on [::1]:", 0), 0u) << text;
        // "listening on [::1]:" is 19 characters long, so the port starts at index 19, and stoi
        // stops at the line's end. Family and address in sa are still those of the probe.
        sa.sin6_port = htons(static_cast<uint16_t>(std::stoi(text.substr(19))));
        // The server answers a request over IPv6.
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        const uint32_t none[2] = {0, 0};
        const std::vector<uint8_t> request = RawClient::pages(
            quirn::proto::cmd::kCheckServer.main, quirn::proto::cmd::kCheckServer.sub, {}, none);
        // With MSG_NOSIGNAL a connection closed by the server fails this check instead of killing
        // the test program with SIGPIPE.
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        pollfd wait{fd, POLLIN, 0};
        uint8_t head[wire::kPageHeadLen];
        EXPECT_EQ(::poll(&wait, 1, 5000), 1);
        EXPECT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
        ::close(fd);
        // Waits for the server to reach its run time and checks that it then exits with 0.
        EXPECT_EQ(::pclose(p), 0);
    }
}

// Held by another server, on a read-only file system, not writable by this user: each says so.
TEST_F(ServiceOptions, EachReasonADataDirectoryCannotBeUsedHasItsOwnWords) {
    Quirnd holder;
    ASSERT_NE(holder.port(), 0);
    std::string out;
    // Port 0 keeps the two servers from meeting on a port, so the data directory is what stops the
    // second one.
    EXPECT_EQ(runQuirnd("--data " + holder.dir().string() + " --port 0", out), 1);
    EXPECT_NE(out.find("the data directory " + holder.dir().string() +
                       " is held by another quirnd (pid " + std::to_string(holder.pid()) + ")"),
              std::string::npos)
        << out;

    // Root writes anywhere: the server runs without its capabilities then.
    const bool root = ::geteuid() == 0;
    const bool dropsCaps = root && std::system("setpriv --help >/dev/null 2>&1") == 0;
    if (!root || dropsCaps) {
        // Root passes over file permissions by its capabilities, not by its uid. Without them 0500
        // binds it too, while the uid in the message stays 0.
        const std::string asUser = root ? "setpriv --inh-caps=-all --bounding-set=-all " : "";
        Scratch scratch;
        const fs::path closed = scratch.dir / "closed";
        fs::create_directory(closed);
        fs::permissions(closed, fs::perms(0500));
        const std::string uid = "(uid " + std::to_string(::geteuid()) + ")";
        // One directory exists but takes no writes, the other cannot even be created. Both must be
        // reported under the path that was asked for.
        for (const fs::path& data : {closed, closed / "inner"}) {
            SCOPED_TRACE(data);
            out.clear();
            EXPECT_EQ(runQuirnd("--data " + data.string() + " --port 0", out, asUser), 1);
            EXPECT_NE(out.find("the data directory " + data.string() +
                               " may not be written by this user " + uid),
                      std::string::npos)
                << out;
        }
    }

    // Skips only what follows; the checks above have already run and their failures still count.
    if (!canMount()) GTEST_SKIP() << "no mount namespace for a read-only file system";
    Scratch scratch;
    const std::string mnt = scratch.dir.string();
    // A prefix for the server's command: sh takes the first word after the script as $0, the
    // program, and the rest as "$@". The data folder is made while the file system is still
    // writable, and exec hands the server's exit code through.
    const std::string readOnly = "unshare -rm sh -c 'mount -t tmpfs none " + mnt + " && mkdir " +
                                 mnt + "/data && mount -o remount,ro " + mnt +
                                 " && exec \"$0\" \"$@\"' ";
    for (const std::string& data : {mnt + "/data", mnt + "/new"}) {
        SCOPED_TRACE(data);
        out.clear();
        EXPECT_EQ(runQuirnd("--data " + data + " --port 0", out, readOnly), 1);
        EXPECT_NE(out.find("the data directory " + data + " is on a read-only file system"),
                  std::string::npos)
            << out;
    }
}

// The database on a file system of 2 MiB (its day logs on one of their own): the writes that do
// not fit fail, the log says the disk is full, and the server goes on serving reads.
TEST_F(ServiceOptions, AFullDiskIsLoggedAndTheServerGoesOn) {
    if (!canMount()) GTEST_SKIP() << "no mount namespace for a small file system";
    Scratch scratch;
    const fs::path wrapper = scratch.dir / "small-disk";
    // Called as the server with its arguments ("--data DIR ..."): DIR gets the small disk.
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "exec unshare -rm sh -c 'mount -t tmpfs -o size=2m none \"$2\" && "
                              "mkdir \"$2/logs\" && mount -t tmpfs none \"$2/logs\" && "
                              "exec \"$0\" \"$@\"' "
                           << QUIRND_PATH << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const fs::path log = scratch.dir / "stderr.txt";
    Quirnd server({}, {}, log, wrapper.string());
    // The captured stderr is shown here because a mount that failed in the wrapper would also end
    // up as a missing port.
    ASSERT_NE(server.port(), 0) << slurp(log);
    TOV_HCONN h = 0;
    ASSERT_EQ(openConn(server.port(), h), 0);
    ASSERT_EQ(command(h, 44, 137, tableDefinition("big", {{"body", 1030}}, 1000000)), 0);
    int32_t result = 0;
    int rows = 0;
    // A row holds 100000 random bytes as 200000 hex digits, and 2 MiB is 2097152 bytes, so at most
    // ten rows fit. The limit of 40 only ends the loop if no insert fails. The failing insert is
    // counted in rows as well.
    for (; rows < 40 && result >= 0; ++rows) {
        RecordSetHandle rs{};
        result =
            TOV_ExecSql(h, &rs, u"INSERT INTO big(body) VALUES(hex(randomblob(100000)))", 0, 30, 1);
    }
    EXPECT_LT(result, 0) << "2 MiB took " << rows << " rows of 200000 bytes";
    EXPECT_NE(lastError(h).find("database or disk is full"), std::string::npos) << lastError(h);
    // The log is written by another process and may come later than the reply, so it is polled.
    EXPECT_TRUE(eventually([&] {
        return slurp(log).find("quirnd: the disk is full: the database cannot grow") !=
               std::string::npos;
    })) << slurp(log);
    EXPECT_TRUE(server.alive());
    int32_t count = 0;
    // Only that the read gives a value is checked, not the number, since how many rows fitted
    // depends on what else the database stores.
    EXPECT_TRUE(queryText(h, u"SELECT count(*) FROM big", &count).has_value()) << lastError(h);
    TOV_CloseConn(h);
}

}  // namespace
}  // namespace quirn::test
