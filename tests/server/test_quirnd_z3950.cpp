// Tables made from a Z39.50 source: YAZ's own test server, started on a free loopback port,
// answers quirnd's searches. Its records arrive mapped to the table's fields, are searchable
// and survive a restart; a source that fails, stops mid-fetch or sends hostile records gives a
// clear code and leaves no table behind.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <fstream>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"

namespace quirn::test {
namespace {

// A port of 127.0.0.1 that nothing listens on at the moment.
uint16_t freePort() {
    // The port is given up again before the function returns, so another process can take it
    // before the caller uses it. If bind or getsockname fails, the result is 0.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads back which
    // one.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// yaz-ztest on 127.0.0.1, in threads of one process that ends with the test (or its process).
class ZServer {
  public:
    // Success shows only in port(): it stays 0 when the program is not executable, when fork fails
    // or when no attempt gets an answer. The constructor doesn't throw for these, so callers must
    // check port() first.
    explicit ZServer(const std::string& xmlFetch = {}) {
        if (::access("/usr/bin/yaz-ztest", X_OK) != 0) return;
        // Each attempt asks for a new port, because the last one may have been taken between
        // freePort() and the child's own bind.
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const uint16_t port = freePort();
            std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
            std::string env = "YAZ_ZTEST_XML_FETCH=" + xmlFetch;
            // All strings and both arrays are built before fork. The child of a process with
            // threads may find the heap lock held, so it only makes system calls until execve.
            std::string prog = "/usr/bin/yaz-ztest", t = "-T", l = "-l", log = "/dev/null";
            char* argv[] = {prog.data(), t.data(), l.data(), log.data(), listen.data(), nullptr};
            char* envp[] = {env.data(), nullptr};
            const pid_t parent = ::getpid();
            pid_ = ::fork();
            if (pid_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                // The death signal covers only a parent that dies after prctl. If the parent went
                // before that, the child already has another parent, and this comparison catches
                // it.
                if (::getppid() != parent) ::_exit(1);
                ::execve(argv[0], argv, envp);
                ::_exit(127);
            }
            if (pid_ < 0) return;
            // Waits until the child accepts connections: up to 100 tries with 20 ms between them,
            // so about 2 seconds before the attempt is given up.
            for (int i = 0; i < 100; ++i) {
                const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                ::close(s);
                if (up) {
                    port_ = port;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Kills and reaps this attempt's child before the next round overwrites pid_, which
            // would otherwise leave a process nobody waits for.
            if (port_ == 0) stop();
        }
    }
    ~ZServer() { stop(); }
    uint16_t port() const { return port_; }
    // May be called more than once: a test can stop the server early and the destructor then does
    // nothing. The guard also keeps kill away from -1, which would signal every process it may
    // reach. waitpid returns once the child is gone, so its sockets are closed by then. port()
    // keeps its old value.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The defaults make a request that succeeds once port is set. The query "10" yields ten rows in
// the tests below, and a limit of 0 leaves that number uncut.
struct Source {
    std::string query = "10";
    std::string host = "127.0.0.1";
    uint32_t port = 0;
    std::string database = "Default";
    std::string syntax = "usmarc";
    std::string elements;
    uint32_t limit = 0;
};

// The request of 16394:0: the query, the source, then the table's definition.
std::vector<uint8_t> zRequest(const Source& s, const std::vector<uint8_t>& definition) {
    // Fixed layout of 328 bytes: query at 0, host at 128, port at 192, database at 196, syntax at
    // 260, element set at 276, limit at 324. Bytes 292 to 323 stay zero, and the table definition
    // follows at 328.
    std::vector<uint8_t> b(328 + definition.size(), 0);
    std::copy(definition.begin(), definition.end(), b.begin() + 328);
    auto text = [&](size_t at, size_t n, const std::string& t) {
        // Copies at most n - 1 bytes into a zeroed buffer, so each text keeps a terminating zero.
        // Longer text is cut without notice: a host may have 63 characters, a syntax 15.
        std::memcpy(b.data() + at, t.data(), std::min(t.size(), n - 1));
    };
    text(0, 128, s.query);
    text(128, 64, s.host);
    wire::putU32le(b.data() + 192, s.port);
    text(196, 64, s.database);
    text(260, 16, s.syntax);
    text(276, 16, s.elements);
    wire::putU32le(b.data() + 324, s.limit);
    return b;
}

// titleType changes the type of f245a alone, so a test can ask for a column that the titles don't
// fit.
std::vector<uint8_t> books(int titleType = 1030) {
    return tableDefinition(
        "books", {{"f001", 1030}, {"f245a", titleType}, {"f100", 1030}, {"record", 1030}}, 8000);
}

bool tableExists(TOV_HCONN h, const std::u16string& name) {
    return TOV_GetTableHandle(h, name.c_str()) >= 0;
}

// The source is a member and so is already running when SetUp starts quirnd. The statement timeout
// of 3 seconds is what the slow source below runs into.
class QuirndZ3950 : public QuirndTest {
  protected:
    QuirndZ3950() : QuirndTest({"--statement-timeout", "3"}) {}
    void SetUp() override {
        QuirndTest::SetUp();
        // Returning from SetUp doesn't keep gtest from running the test body, which is why each
        // test asks ready() again. The skip below does keep it from running.
        if (!ready()) return;
        if (zserver.port() == 0) GTEST_SKIP() << "yaz-ztest is not installed";
    }
    Source source() const {
        Source s;
        s.port = zserver.port();
        return s;
    }
    ZServer zserver;
};

TEST_F(QuirndZ3950, RecordsArriveMappedToTheFieldsAreSearchableAndSurviveARestart) {
    if (!ready()) return;
    ASSERT_EQ(command(h, 16394, 0, zRequest(source(), books())), 0) << lastError(h);
    EXPECT_EQ(queryText(h, u"SELECT count(*) FROM books").value_or(""), "count(*)\n10\n");
    // The test server's first record: MARC fields and subfields by their names, the whole
    // record as text.
    EXPECT_EQ(queryText(h, u"SELECT f001, f245a, f100 FROM books WHERE rowid = 1").value_or(""),
              "f001\tf245a\tf100\n   11224466 \tHow to program a computer\tJack Collins\n");
    const std::string whole =
        queryText(h, u"SELECT record FROM books WHERE rowid = 1").value_or("");
    EXPECT_NE(whole.find("245 10 $a How to program a computer"), std::string::npos) << whole;
    // The f245a: prefix limits the match to that column of the full-text table, so the word must
    // have been indexed under its own field.
    const std::u16string search =
        u"SELECT count(*) FROM books WHERE rowid IN (SELECT rowid FROM \"books$fts\" WHERE "
        u"\"books$fts\" MATCH 'f245a:computer')";
    const std::string found = queryText(h, search).value_or("none");
    // A failed query turns into "none" and an empty match into a count of 0; both are ruled out.
    // The actual count is not fixed here but kept in found, to compare with after the restart.
    EXPECT_NE(found, "count(*)\n0\n");
    EXPECT_NE(found, "none") << lastError(h);
    // A record limit of the source bounds what is taken.
    Source few = source();
    // The query still matches ten records, so the three rows counted below come from the limit.
    few.limit = 3;
    ASSERT_EQ(command(h, 16394, 0, zRequest(few, tableDefinition("few", {{"f245a", 1030}}))), 0)
        << lastError(h);
    EXPECT_EQ(queryText(h, u"SELECT count(*) FROM few").value_or(""), "count(*)\n3\n");
    EXPECT_EQ(command(h, 16394, 0, zRequest(source(), books())), -3008) << "the name is taken";

    restart({"--statement-timeout", "3"});
    EXPECT_EQ(queryText(h, u"SELECT count(*) FROM books").value_or(""), "count(*)\n10\n");
    EXPECT_EQ(queryText(h, search).value_or("none"), found);
}

TEST_F(QuirndZ3950, AFailingSourceGivesAClearCodeAndLeavesNoTable) {
    if (!ready()) return;
    const uint16_t nobody = freePort();
    struct Case {
        const char* what;
        Source source;
        std::vector<uint8_t> definition;
        int32_t code;
    };
    // Starts from the working source and applies one change, so the expected code can be traced to
    // that change.
    auto with = [&](auto change) {
        Source s = source();
        change(s);
        return s;
    };
    // Requests refused for what they say share -1100: a bad query (@and needs two operands), a
    // host that is another machine or a name, a limit too high. The other codes need the source to
    // be contacted or its records to be mapped. The search delay of 10 seconds exceeds the 3
    // second timeout, hence -1112.
    const Case cases[] = {
        {"a database the source has not", with([](Source& s) { s.database = "nosuch"; }), books(),
         -3000},
        {"a query that is not PQF", with([](Source& s) { s.query = "@and 1"; }), books(), -1100},
        {"a host of another machine", with([](Source& s) { s.host = "10.255.255.1"; }), books(),
         -1100},
        {"a host name", with([](Source& s) { s.host = "z3950.example"; }), books(), -1100},
        {"nothing listens", with([&](Source& s) { s.port = nobody; }), books(), -1203},
        {"too many records asked", with([](Source& s) { s.limit = 1000000; }), books(), -1100},
        {"a title in a number field", source(), books(1024), -3038},
        {"a source slower than the time limit",
         with([](Source& s) { s.database = "Default?search-delay=10"; }), books(), -1112},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(command(h, 16394, 0, zRequest(c.source, c.definition)), c.code)
            << c.what << ": " << lastError(h);
        // Six seconds lies between the 3 second timeout and the 10 second delay, so a server that
        // waited for the slow source to finish would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.what;
        // The cases share the name books, so a table left by one would also disturb those after
        // it.
        EXPECT_FALSE(tableExists(h, u"books")) << c.what;
    }
    // Only an account that may make tables makes one.
    ASSERT_EQ(addUser(h, u"reader", u"pw", 1), 0);
    TOV_HCONN r = login(u"reader");
    EXPECT_EQ(command(r, 16394, 0, zRequest(source(), books())), -3215);
    TOV_CloseConn(r);
}

TEST_F(QuirndZ3950, ASourceThatStopsMidFetchLeavesNoTable) {
    if (!ready()) return;
    // A second source of its own, so that the fixture's one is still alive for the last request of
    // this test.
    ZServer dying;
    ASSERT_NE(dying.port(), 0);
    Source s;
    s.port = dying.port();
    s.database = "Default?fetch-delay=0.2";
    s.query = "40";
    // The kill comes at 800 ms, well before the 3 second statement timeout, which would end the
    // command with a different code. The thread is joined before dying is used or destroyed again,
    // so stop() never runs in two threads at once.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        dying.stop();
    });
    const int32_t r = command(h, 16394, 0, zRequest(s, books()));
    killer.join();
    // Two codes are accepted because the exact point of the exchange at which the source dies is
    // not fixed.
    EXPECT_TRUE(r == -1201 || r == -1203) << r << ": " << lastError(h);
    EXPECT_FALSE(tableExists(h, u"books"));
    // The server goes on serving.
    ASSERT_EQ(command(h, 16394, 0, zRequest(source(), books())), 0) << lastError(h);
}

class QuirndZ3950Hostile : public QuirndTest {
  protected:
    // The directory comes first because its path goes into the source's environment at start; that
    // is also why zserver is a pointer filled here. In "laughs" each entity holds ten of the one
    // before, so one d is a thousand a, and the field's eight d are eight thousand.
    void SetUp() override {
        char tmpl[] = "/tmp/quirnd-z3950-XXXXXX";
        dir = mkdtemp(tmpl);
        // The server fetches record d of element set E from DIR/rE.d.xml.
        const std::pair<const char*, const char*> records[] = {
            {"fine",
             "<record xmlns=\"http://www.loc.gov/MARC21/slim\"><leader>00000nam</leader>"
             "<controlfield tag=\"001\">77</controlfield><datafield tag=\"245\" ind1=\"1\" "
             "ind2=\"0\"><subfield code=\"a\">Safe &amp; sound</subfield></datafield></record>"},
            {"laughs",
             "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">"
             "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;"
             "&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><record><datafield "
             "tag=\"245\"><subfield code=\"a\">&d;&d;&d;&d;&d;&d;&d;&d;</subfield></datafield>"
             "</record>"},
            {"outside",
             "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
             "<record><datafield tag=\"245\"><subfield code=\"a\">&x;</subfield></datafield>"
             "</record>"},
            {"broken", "<record><datafield tag=\"245\"><subfield code=\"a\">unclosed"},
            {"badtag",
             "<record><datafield tag=\"../../x\"><subfield code=\"a\">t</subfield></datafield>"
             "</record>"},
            {"nomarc", "<html><body>not a record</body></html>"},
        };
        // Gives names such as rfine.1.xml. The temporary stream is closed at the end of the
        // statement, so each file is complete before the source starts.
        for (const auto& [elements, xml] : records)
            std::ofstream(dir / ("r" + std::string(elements) + ".1.xml")) << xml;
        zserver = std::make_unique<ZServer>((dir / "r").string());
        QuirndTest::SetUp();
        if (!ready()) return;
        if (zserver->port() == 0) GTEST_SKIP() << "yaz-ztest is not installed";
    }
    void TearDown() override {
        // The base is torn down while the source and its files still exist, then the source is
        // stopped, then the directory goes. The error code keeps a failed removal from throwing.
        QuirndTest::TearDown();
        zserver.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<ZServer> zserver;
};

TEST_F(QuirndZ3950Hostile, RecordsTheMappingCannotReadAreRefused) {
    if (!ready()) return;
    Source s;
    s.port = zserver->port();
    // One record is asked for, matching the single file numbered 1 that each element set has.
    s.query = "1";
    s.syntax = "xml";
    // The well-formed record goes first: it shows that this route works, so the refusals below are
    // due to the content of the records. Its &amp; must arrive as a plain &.
    s.elements = "fine";
    ASSERT_EQ(command(h, 16394, 0, zRequest(s, books())), 0) << lastError(h);
    EXPECT_EQ(queryText(h, u"SELECT f001, f245a FROM books").value_or(""),
              "f001\tf245a\n77\tSafe & sound\n");
    // Only the element set changes between rounds. Entity expansion, an entity naming a local
    // file, unclosed XML, a malformed tag and a document without a record all end in the same
    // code, and the table name bad must be unused after each.
    for (const char* elements : {"laughs", "outside", "broken", "badtag", "nomarc"}) {
        s.elements = elements;
        EXPECT_EQ(command(h, 16394, 0, zRequest(s, tableDefinition("bad", {{"f245a", 1030}}))),
                  -3038)
            << elements << ": " << lastError(h);
        EXPECT_FALSE(tableExists(h, u"bad")) << elements;
    }
}

}  // namespace
}  // namespace quirn::test
