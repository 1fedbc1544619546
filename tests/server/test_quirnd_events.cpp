// Scheduled events, the cluster and the storage spaces of quirnd through the library: events
// that run at their time as their account, fail without stopping the others, outlive a restart
// and stop with the server; the node, its white list and its log; the sizes of the data files.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "quirn/tov_cluster.h"
#include "quirn/tov_server_files.h"

namespace quirn::test {
namespace {

using Clock = std::chrono::steady_clock;

uint32_t unixNow() {
    return static_cast<uint32_t>(std::time(nullptr));
}

// The plan travels as little-endian 32-bit words: start at offset 0, every at 4, target at 8; p{}
// leaves the rest zero. In these tests a start of 0 runs the event at once, every 0 runs it once,
// and target 0 makes a new event instead of changing one.
EventPlan plan(uint32_t start, uint32_t every, uint32_t target = 0) {
    EventPlan p{};
    wire::putU32le(p.abPlan, start);
    wire::putU32le(p.abPlan + 4, every);
    wire::putU32le(p.abPlan + 8, target);
    return p;
}

// Returns what TOV_SetEvent returns: the id of the event, above 0, or a negative error. The pair
// 32, 5 is the command that runs SQL, and it comes back as "command 32:5" in the server's log
// lines. With a target, the id returned is the target's own.
int32_t sqlEvent(TOV_HCONN h, const std::u16string& sql, uint32_t start, uint32_t every = 0,
                 uint32_t target = 0) {
    const EventPlan p = plan(start, every, target);
    return TOV_SetEvent(h, &p, 32, 5, sql.c_str(), 0, nullptr, 0);
}

// Lists the event queue or the event plans, limited to one id when only is not 0. A failed call
// gives an empty list just as a successful call with no events does, so a caller who must tell
// them apart passes rc. No more than 64 entries come back.
std::vector<EventEntry> events(TOV_HCONN h, bool queue, uint32_t only = 0, int32_t* rc = nullptr) {
    std::vector<EventEntry> list(64);
    // n carries the room in records into the call and the number of records filled in out of it.
    int32_t n = static_cast<int32_t>(list.size());
    const int32_t r = queue ? TOV_GetEventQueue(h, list.data(), &n, &only)
                            : TOV_GetEventPlan(h, list.data(), &n, &only);
    if (rc) *rc = r;
    list.resize(r == 0 ? static_cast<size_t>(n) : 0);
    return list;
}

// The records of a query, as TOV_ExecMgrSql counts them.
int32_t rows(TOV_HCONN h, const std::u16string& sql) {
    // Starting at -1 keeps a call that succeeds without setting n from passing for a query with no
    // rows. Errors are returned as the negative code, so a polled comparison such as rows(...) ==
    // 2 takes an error as not ready.
    int32_t n = -1;
    const int32_t r = TOV_ExecMgrSql(h, &n, sql.c_str(), 1);
    return r < 0 ? r : n;
}

// Waits up to seconds for the condition.
template <class F>
bool within(double seconds, F&& ready) {
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline, for a condition that came true during the final sleep. It
    // also means ready runs at least once, even for a wait of 0 seconds.
    return ready();
}

// Runs one of the calls that fill a wide text buffer and gives the text as UTF-8. The buffer
// starts zeroed, so a call that fails without writing gives an empty string; rc tells that from a
// true empty answer.
std::string wideText(TOV_HCONN h, int32_t (*call)(TOV_HCONN, TOV_WCHAR*, int32_t*),
                     int32_t* rc = nullptr) {
    std::vector<TOV_WCHAR> buf(4096);
    // The length is in bytes, not characters: 4096 units are passed as 8192.
    int32_t len = static_cast<int32_t>(buf.size() * 2);
    const int32_t r = call(h, buf.data(), &len);
    if (rc) *rc = r;
    return utf8(buf.data());
}

class Events : public QuirndTest {
  protected:
    // The server logs into a file of its own, which the tests read.
    void SetUp() override {
        // mkstemp replaces the X's in place, so the name must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quirnd-events-log-XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        // Set before the base SetUp, so that the name is there when the server is started. If
        // mkstemp failed, it stays empty and TearDown removes nothing.
        logFile = tmpl;
        QuirndTest::SetUp();
    }
    void TearDown() override {
        QuirndTest::TearDown();
        // The server goes before its log file is removed, so that the file is not deleted under a
        // running process.
        server.reset();
        // With an error code the removal cannot throw out of TearDown.
        std::error_code ec;
        if (!logFile.empty()) std::filesystem::remove(logFile, ec);
    }
    void makeLogTable() {
        ASSERT_EQ(command(h, 44, 137, tableDefinition("log", {{"n", 1024}, {"what", 1031}})), 0);
    }
    // Reads the whole file anew at each call, so it can be polled while the server goes on
    // writing. The text may be any part of a line.
    bool logHas(const std::string& text) {
        return fileText(logFile).find(text) != std::string::npos;
    }
};

// Three events overlap: one insert due after 2 seconds, a statement failing every second from now
// on, and a second insert due after 3 seconds. The last one can only succeed if the failures
// before it did not stop the scheduler.
TEST_F(Events, RunAtTheirTimeAndAFailureStopsNothing) {
    makeLogTable();
    const int32_t timed = sqlEvent(h, u"INSERT INTO log VALUES(1, 'timed')", unixNow() + 2);
    ASSERT_GT(timed, 0);
    // Fails at every run (an overflow SQLite finds only when it runs), every second.
    const int32_t failing = sqlEvent(h, u"SELECT abs(-9223372036854775808)", 0, 1);
    // Ids grow in the order of creation; the tests that delete by range of ids build on this.
    ASSERT_GT(failing, timed);
    const int32_t after = sqlEvent(h, u"INSERT INTO log VALUES(2, 'after')", unixNow() + 3);
    ASSERT_GT(after, failing);
    EXPECT_EQ(TOV_QueryEvent(h, static_cast<uint32_t>(timed)), -9000);  // not run yet
    EXPECT_EQ(rows(h, u"SELECT n FROM log"), 0);

    ASSERT_TRUE(within(10, [&] { return rows(h, u"SELECT n FROM log") == 2; }));
    EXPECT_EQ(rows(h, u"SELECT n FROM log WHERE n = 1 AND what = 'timed'"), 1);
    const auto line = [](int32_t id, const std::string& result) {
        return "event " + std::to_string(id) + " of admin, command 32:5: result " + result;
    };
    // Polled, because the inserted row can be seen before the result of the event is written to
    // the log. The event due last is awaited first, so the line of the earlier one needs no wait
    // of its own.
    ASSERT_TRUE(within(3, [&] { return logHas(line(after, "1")); }));
    EXPECT_TRUE(logHas(line(timed, "1")));
    EXPECT_TRUE(logHas(line(failing, "-1109: integer overflow")));
    EXPECT_EQ(TOV_QueryEvent(h, static_cast<uint32_t>(timed)), 1);
    EXPECT_EQ(TOV_QueryEvent(h, static_cast<uint32_t>(failing)), -1109);
    // The failing one goes on failing by its plan; the ones done have left the queue.
    std::vector<EventEntry> queue;
    // The assignment inside the condition keeps the last list read, which the checks below then
    // use without asking again.
    ASSERT_TRUE(within(3, [&] { return (queue = events(h, true)).size() == 1; }));
    EXPECT_EQ(queue[0].Value1, static_cast<uint32_t>(failing));
    EXPECT_EQ(static_cast<int32_t>(queue[0].Value2), -1109);
    // Events that are done leave the queue but keep their plan, so all three are still listed
    // here.
    EXPECT_EQ(events(h, false).size(), 3u);
}

TEST_F(Events, AreListedChangedAndDeleted) {
    makeLogTable();
    // An hour ahead, so that neither event comes due by itself during the test.
    const uint32_t later = unixNow() + 3600;
    const int32_t a = sqlEvent(h, u"INSERT INTO log VALUES(7, '变更')", later, 60);
    const int32_t b = sqlEvent(h, u"DELETE FROM log", later + 10);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);

    const auto all = events(h, false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Value1, static_cast<uint32_t>(a));
    EXPECT_EQ(wire::getU32le(all[0].Plan.abPlan), later);
    EXPECT_EQ(wire::getU32le(all[0].Plan.abPlan + 4), 60u);
    // The event was sent with target 0; the listed plan holds the id it was given in that place.
    EXPECT_EQ(wire::getU32le(all[0].Plan.abPlan + 8), static_cast<uint32_t>(a));
    // The command is packed with its first number in the low 16 bits and its second above them: 32
    // + 5 * 65536 = 327712.
    EXPECT_EQ(all[0].Value2, 32u | (5u << 16));
    EXPECT_EQ(utf8(all[0].Text), "admin 32:5 INSERT INTO log VALUES(7, '变更')");
    const auto one = events(h, false, static_cast<uint32_t>(b));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(utf8(one[0].Text), "admin 32:5 DELETE FROM log");
    // A room of one gets one.
    std::vector<EventEntry> small(1);
    int32_t n = 1;
    const uint32_t none = 0;
    EXPECT_EQ(TOV_GetEventPlan(h, small.data(), &n, &none), 0);
    EXPECT_EQ(n, 1);

    // Changing a to run now, once: the plan names it.
    EXPECT_EQ(sqlEvent(h, u"INSERT INTO log VALUES(8, 'changed')", 0, 0, static_cast<uint32_t>(a)),
              a);
    ASSERT_TRUE(within(5, [&] { return rows(h, u"SELECT n FROM log WHERE n = 8") == 1; }));
    // The change replaced the old statement as well as the time, so the insert of 7 has not run.
    EXPECT_EQ(rows(h, u"SELECT n FROM log WHERE n = 7"), 0);
    // A target that does not exist is an error and makes no new event.
    EXPECT_EQ(sqlEvent(h, u"DELETE FROM log", 0, 0, 999999), -9003);

    struct Case {
        uint32_t from, to;
        int32_t result;
    };
    // The rows run in order and lean on each other. A to of 0 deletes the one event from;
    // otherwise the range is from..to and the result is the number deleted. In the third row b is
    // already gone, so a..b counts 1. A range without events gives -9003, not 0.
    const Case cases[] = {
        {static_cast<uint32_t>(b), 0, 1},
        {static_cast<uint32_t>(b), 0, -9003},  // gone
        {static_cast<uint32_t>(a), static_cast<uint32_t>(b), 1},
        {1000000, 2000000, -9003},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TOV_DeleteEvent(h, c.from, c.to), c.result) << c.from << ".." << c.to;
    EXPECT_TRUE(events(h, false).empty());
    // Deleting the plan of an event that has run takes its last result with it.
    EXPECT_EQ(TOV_QueryEvent(h, static_cast<uint32_t>(a)), -9003);
    // The one deleted never ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // b would have emptied the table, so the one row left is the 8 inserted by the changed a.
    EXPECT_EQ(rows(h, u"SELECT n FROM log"), 1);
}

TEST_F(Events, RunWithinTheRightsTheirAccountHasAtEachRun) {
    makeLogTable();
    // The last argument is the account's level: 0 may write, 1 is a reader.
    ASSERT_EQ(addUser(h, u"ann", u"pw", 0), 0);
    ASSERT_EQ(addUser(h, u"rita", u"pw", 1), 0);
    TOV_HCONN ann = 0, rita = 0;
    ASSERT_EQ(openConn(server->port(), ann, u"ann", u"pw"), 0);
    ASSERT_EQ(openConn(server->port(), rita, u"rita", u"pw"), 0);

    struct Case {
        TOV_HCONN who;
        std::u16string sql;
        int32_t result;
    };
    // These are refused when the event is set, not at its first run. The statement list shows that
    // every statement in the text counts: the INSERT alone would be allowed, but the DELETE behind
    // it refuses the whole.
    const Case refused[] = {
        {rita, u"SELECT n FROM log", -3205},  // a reader keeps no events
        {ann, u"DELETE FROM quirn_users", -3017},
        {ann, u"SELECT hash FROM quirn_users", -3017},
        {ann, u"DROP TABLE log", -3502},
        {ann, u"INSERT INTO log VALUES(1, 'a'); DELETE FROM log", -3502},
        {ann, u"SELEC 1", -3506},
        {ann, u"", -1100},
    };
    for (const Case& c : refused) EXPECT_EQ(sqlEvent(c.who, c.sql, 0), c.result) << utf8(c.sql);
    // Anything but SQL and the commands the server keeps as events.
    const EventPlan p = plan(0, 0);
    EXPECT_EQ(TOV_SetEvent(ann, &p, 44, 137, u"x", 0, nullptr, 0), -1102);
    EXPECT_EQ(TOV_SetEvent(ann, &p, 18, 2, u"x", 0, nullptr, 0), -1102);

    const int32_t own = sqlEvent(ann, u"INSERT INTO log VALUES(1, 'ann')", 0, 1);
    ASSERT_GT(own, 0);
    // Due in an hour, so it stays in the queue to the end of the test as the administrator's only
    // event.
    const int32_t admins = sqlEvent(h, u"SELECT 1", unixNow() + 3600);
    ASSERT_GT(admins, 0);
    ASSERT_TRUE(within(5, [&] { return rows(h, u"SELECT n FROM log") >= 1; }));
    // ann sees, asks about and deletes only what is hers; the administrator all.
    EXPECT_EQ(events(ann, false).size(), 1u);
    EXPECT_TRUE(events(rita, false).empty());
    EXPECT_EQ(events(h, false).size(), 2u);
    // Asking about another account's event answers as if it did not exist, while deleting or
    // changing it answers with the missing right.
    EXPECT_EQ(TOV_QueryEvent(rita, static_cast<uint32_t>(own)), -9003);
    EXPECT_EQ(TOV_DeleteEvent(ann, static_cast<uint32_t>(admins), 0), -3205);
    EXPECT_EQ(TOV_DeleteEvent(rita, static_cast<uint32_t>(own), 0), -3205);
    EXPECT_EQ(sqlEvent(rita, u"SELECT 1", 0, 0, static_cast<uint32_t>(own)), -3205);

    // ann becomes a reader: her event's next runs are refused and change nothing.
    ASSERT_EQ(addUser(h, u"ann", u"", 1, false), 0);
    const std::string refusedLine =
        "event " + std::to_string(own) + " of ann, command 32:5: result -3211";
    // Waits for the first refused run before counting, so that no earlier insert of the event can
    // still add to the count.
    ASSERT_TRUE(within(5, [&] { return logHas(refusedLine); }));
    const int32_t count = rows(h, u"SELECT n FROM log");
    // 2.2 seconds cover at least two more runs of an event that is due every second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(rows(h, u"SELECT n FROM log"), count);
    EXPECT_EQ(TOV_QueryEvent(h, static_cast<uint32_t>(own)), -3211);
    // Her account gone, the event stops.
    ASSERT_EQ(TOV_DeleteUser(h, u"ann"), 0);
    ASSERT_TRUE(within(5, [&] {
        return logHas("event " + std::to_string(own) + " of ann, command 32:5: result -3200");
    }));
    // It leaves the queue: the administrator's alone is left.
    EXPECT_TRUE(within(3, [&] { return events(h, true).size() == 1; }));
    TOV_CloseConn(ann);
    TOV_CloseConn(rita);
}

TEST_F(Events, OutliveARestartAndStopWithTheServer) {
    makeLogTable();
    const int32_t id = sqlEvent(h, u"INSERT INTO log VALUES(3, 'restart')", unixNow() + 3);
    ASSERT_GT(id, 0);
    // The limit of 120 seconds is for the second half: the long statement there must be ended by
    // the stop of the server and not by the time limit.
    ASSERT_NO_FATAL_FAILURE(restart({"--statement-timeout", "120"}));
    ASSERT_EQ(events(h, false).size(), 1u);
    ASSERT_TRUE(within(10, [&] { return rows(h, u"SELECT n FROM log WHERE n = 3") == 1; }));
    // Polled, since the row can be seen before the result of the run is recorded.
    EXPECT_TRUE(within(3, [&] { return TOV_QueryEvent(h, static_cast<uint32_t>(id)) == 1; }));

    // A long statement of an event is stopped when the server stops.
    const int32_t slow = sqlEvent(h,
                                  u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                  u"WHERE x < 4000000000) SELECT count(*) FROM c",
                                  0);
    ASSERT_GT(slow, 0);
    // Gives the server time to start the statement, so that the stop meets it running and not
    // waiting in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    TOV_CloseConn(h);
    // A handle of 0 marks the connection as closed for the fixture.
    h = 0;
    const auto before = Clock::now();
    const int status = server->stop(SIGTERM);
    // Counting to 4000000000 would take far longer than 5 seconds, so a stop within them means the
    // statement was interrupted.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    // The process must end by itself with code 0; one killed by the signal fails WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logHas("event " + std::to_string(slow) +
                       " of admin, command 32:5: result -1109: the server is stopping"));
}

TEST_F(Events, HostileEventRequestsAreRefused) {
    // Builds the 44 bytes ahead of the SQL as they go over the wire, so that the cases can send
    // lengths and commands the library would not. The same length stands at offset 16 (L) and
    // offset 28 (total), and the command word at 24.
    const auto head = [](uint32_t L, uint32_t word, uint32_t total) {
        std::vector<uint8_t> b(44, 0);
        wire::putU32le(b.data(), L + 20);
        wire::putU32le(b.data() + 16, L);
        wire::putU32le(b.data() + 20, 409);
        wire::putU32le(b.data() + 24, word);
        wire::putU32le(b.data() + 28, total);
        return b;
    };
    const auto sql = bytesOf(std::string("SELECT 1") + '\0');
    // L counts from offset 16 to the end of the data: 28 bytes of head and 9 of SQL with its
    // terminator make 37, and 16 + 37 is the whole body of 53 bytes.
    const uint32_t L = 28 + static_cast<uint32_t>(sql.size());
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        int32_t result;
    };
    // Each refused case spoils one thing in an otherwise sound request. The sound one comes last
    // and must get id 1, which also shows that the refused ones used up no id.
    const Case cases[] = {
        {"short head", zeros(20), -1100},
        {"length beyond the data", cat({head(L + 100, 32 | 5u << 16, L + 100), sql}), -1100},
        {"two lengths disagree", cat({head(L, 32 | 5u << 16, L + 1), sql}), -1100},
        {"an event of events", cat({head(L, 18 | 2u << 16, L), sql}), -1102},
        {"a login", cat({head(L, 19, L), sql}), -1102},
        {"no such command", cat({head(L, 999, L), sql}), -1102},
        {"the sound one", cat({head(L, 32 | 5u << 16, L), sql}), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(command(h, 18, 2, c.body), c.result) << c.what;
    // Bodies too short for their command must be refused and not read past their end.
    EXPECT_EQ(command(h, 18, 6, zeros(3)), -1100);
    EXPECT_EQ(command(h, 18, 1, {}), -1100);
    EXPECT_EQ(command(h, 18, 5, zeros(4)), -1100);
    // A room of 0 asked for on the wire gets no record.
    std::vector<uint8_t> reply;
    EXPECT_EQ(command(h, 18, 6, cat({u32le(0), u32le(0)}), &reply), 0);
    // The reply is still sent whole: 8 bytes, with the number of records, 0, at offset 4.
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(wire::getU32le(reply.data() + 4), 0u);
    // An account keeps so many events and no more.
    const uint32_t later = unixNow() + 3600;
    // The sound event above is already kept, so 255 more fill the account's 256 places.
    for (int i = 1; i < 256; ++i) ASSERT_GT(sqlEvent(h, u"SELECT 1", later), 0) << i;
    EXPECT_EQ(sqlEvent(h, u"SELECT 1", later), -1105);
    // The range spans every id, and the count of 256 proves that the sound event was among those
    // kept.
    EXPECT_EQ(TOV_DeleteEvent(h, 1, 0xFFFFFFFF), 256);
    EXPECT_TRUE(server->alive());
}

TEST_F(Events, AreHeldToTheStatementTimeLimit) {
    TOV_CloseConn(h);
    h = 0;
    // The fixture's server is replaced by one with a limit of 1 second, so the old connection is
    // closed first.
    server.reset();
    start({"--statement-timeout", "1"});
    const int32_t slow = sqlEvent(h,
                                  u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                  u"WHERE x < 4000000000) SELECT count(*) FROM c",
                                  0);
    ASSERT_GT(slow, 0);
    const int32_t next = sqlEvent(h, u"SELECT 1", 0);
    ASSERT_TRUE(within(10, [&] { return TOV_QueryEvent(h, static_cast<uint32_t>(next)) == 1; }));
    // Read without waiting: this holds because the slow event is ended before the next one runs.
    // Were events run side by side, its result might not be there yet.
    EXPECT_EQ(TOV_QueryEvent(h, static_cast<uint32_t>(slow)), -1109);
    EXPECT_TRUE(logHas("event " + std::to_string(slow) +
                       " of admin, command 32:5: result -1109: the statement ran past the "
                       "server's time limit"));
}

// ---- the cluster ----

std::vector<ClusterLogRecord> clusterLog(TOV_HCONN h, const std::u16string& account,
                                         const std::u16string& kind, uint32_t after,
                                         int32_t* rc = nullptr, int32_t room = 100) {
    // Zeroed, because the copies below bring no terminator along; account and kind must therefore
    // be shorter than their fields. An empty text leaves that filter off.
    ClusterLogQuery q{};
    std::memcpy(q.szText1, account.data(), account.size() * 2);
    std::memcpy(q.szText3, kind.data(), kind.size() * 2);
    // Only records with a number above after are returned, so the last number seen can be passed
    // to read on from there.
    q.dwValue = after;
    std::vector<ClusterLogRecord> out(static_cast<size_t>(room));
    int32_t n = room;
    const int32_t r = TOV_Cluster_LogGetRecords(h, &q, out.data(), &n);
    if (rc) *rc = r;
    // As with events(), a failed call gives an empty list and only rc tells why.
    out.resize(r == 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string hostName() {
    char host[256] = {};
    // One byte less than the buffer keeps the last zero in place, since gethostname need not
    // terminate a name it cuts short.
    gethostname(host, sizeof host - 1);
    return host;
}

// Unlike in wideText, rc is written without a check, so callers must always pass it.
std::string tableNodes(TOV_HCONN h, const std::u16string& table, int32_t* rc) {
    std::vector<TOV_WCHAR> buf(1024);
    int32_t len = static_cast<int32_t>(buf.size() * 2);
    *rc = TOV_Cluster_GetTableNodes(h, table.c_str(), buf.data(), &len);
    return utf8(buf.data());
}

std::string groupTables(TOV_HCONN h, const std::u16string& group, int32_t* rc) {
    std::vector<TOV_WCHAR> buf(1024);
    int32_t len = static_cast<int32_t>(buf.size() * 2);
    *rc = TOV_Cluster_GetGroupTables(h, group.c_str(), buf.data(), &len);
    return utf8(buf.data());
}

TEST_F(Events, TheNodeAndItsLogAreReal) {
    makeLogTable();
    ASSERT_EQ(addUser(h, u"ann", u"pw", 0), 0);
    TOV_HCONN ann = 0;
    ASSERT_EQ(openConn(server->port(), ann, u"ann", u"pw"), 0);
    // Dropped before the node is listed, which is why the listing below counts no table.
    ASSERT_EQ(TOV_DropTableByName(h, u"log"), 0);

    int32_t rc = 0;
    const std::string nodes = wideText(h, TOV_Cluster_GetAllNodes, &rc);
    EXPECT_EQ(rc, 0);
    // rfind with position 0 matches only at the start of the text, so this checks the header and
    // the beginning of the first row.
    EXPECT_EQ(
        nodes.rfind("node\tstate\tstarted\tsessions\ttables\n" + hostName() + "\tonline\t", 0), 0u)
        << nodes;
    EXPECT_NE(nodes.find("\t2\t0\n"), std::string::npos) << nodes;  // two sessions, no table
    // An ordinary account may list the nodes and gets the same text as the administrator.
    EXPECT_EQ(wideText(ann, TOV_Cluster_GetAllNodes, &rc), nodes);

    const auto all = clusterLog(h, u"", u"", 0, &rc);
    ASSERT_EQ(rc, 0);
    std::vector<std::string> texts;
    uint32_t last = 0;
    for (const auto& r : all) {
        texts.push_back(utf8(r.szText));
        // The record head holds the number at offset 0 and the Unix time at offset 4. Numbers must
        // rise strictly from 1 or more.
        const uint32_t number = wire::getU32le(r.byHead);
        EXPECT_GT(number, last);
        last = number;
        EXPECT_LE(wire::getU32le(r.byHead + 4), unixNow());
    }
    // The list is compared whole, so a new kind of log record must be added here. Making the
    // account ann leaves no record; her login does.
    const std::vector<std::string> expected = {"node " + hostName() + " started", "login admin",
                                               "table log created", "login ann",
                                               "table log dropped by admin"};
    EXPECT_EQ(texts, expected);
    struct Case {
        std::u16string account, kind;
        uint32_t after;
        size_t records;
        int32_t result;
    };
    // Reading after last - 1 gives just the last record, and after last none. An unknown kind is
    // an error, while an unknown account merely matches nothing.
    const Case cases[] = {
        {u"", u"login", 0, 2, 0}, {u"ann", u"", 0, 1, 0},          {u"", u"", last - 1, 1, 0},
        {u"", u"", last, 0, 0},   {u"", u"nonsense", 0, 0, -1100}, {u"nobody", u"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clusterLog(h, c.account, c.kind, c.after, &rc).size(), c.records)
            << utf8(c.account) << "/" << utf8(c.kind);
        EXPECT_EQ(rc, c.result);
    }
    EXPECT_EQ(clusterLog(h, u"", u"", 0, &rc, 2).size(), 2u);
    // The log tells who logged in: it is the administrators'.
    clusterLog(ann, u"", u"", 0, &rc);
    EXPECT_EQ(rc, -3205);

    std::vector<TOV_WCHAR> buf(256);
    int32_t len = 512;
    EXPECT_EQ(TOV_Cluster_LogGetLocalNodes(h, u"ann", u"login", 0, buf.data(), &len), 0);
    EXPECT_EQ(utf8(buf.data()), hostName());
    // The call writes the length it used into len, so the room is set again before each call.
    len = 512;
    EXPECT_EQ(TOV_Cluster_LogGetLocalNodes(h, u"ann", u"drop", 0, buf.data(), &len), 0);
    EXPECT_EQ(utf8(buf.data()), "");
    len = 512;
    EXPECT_EQ(TOV_Cluster_LogGetRemoteNodes(h, u"", buf.data(), &len), 0);
    EXPECT_EQ(utf8(buf.data()), "");
    const std::string host = hostName();
    // The running node cannot be removed, which is a different error from a name that is no node.
    // The host name is widened byte by byte, which suits ASCII names.
    EXPECT_EQ(TOV_Cluster_RemoveNode(h, std::u16string(host.begin(), host.end()).c_str()), -3100);
    EXPECT_EQ(TOV_Cluster_RemoveNode(h, u"elsewhere"), -9005);
    EXPECT_EQ(TOV_Cluster_RemoveNode(ann, u"elsewhere"), -3205);
    TOV_CloseConn(ann);

    // The log outlives a restart, which it records.
    ASSERT_NO_FATAL_FAILURE(restart());
    // One start from the fixture and one from the restart.
    const auto again = clusterLog(h, u"", u"start", 0, &rc);
    EXPECT_EQ(again.size(), 2u);
}

TEST_F(Events, TheWhiteListIsKeptAndDecidesWhichTablesHaveNodes) {
    makeLogTable();
    ASSERT_EQ(command(h, 44, 137, tableDefinition("news", {{"title", 1031}})), 0);
    ASSERT_EQ(addUser(h, u"ann", u"pw", 0), 0);
    TOV_HCONN ann = 0;
    ASSERT_EQ(openConn(server->port(), ann, u"ann", u"pw"), 0);

    struct Case {
        TOV_HCONN who;
        std::u16string group, table;
        int32_t result;
    };
    // The order matters: log enters g1 first, so the next two rows show that names ignore case and
    // that a table belongs to one group only. The bad group name and the system table are refused
    // like a table that does not exist.
    const Case adds[] = {
        {h, u"g1", u"log", 0},
        {h, u"g1", u"LOG", -3655},
        {h, u"g2", u"log", -3655},
        {h, u"g2", u"news", 0},
        {h, u"g1", u"nosuch", -3654},
        {h, u"bad name", u"news", -3654},
        {h, u"g1", u"quirn_users", -3654},
        {ann, u"g1", u"news", -3205},
    };
    for (const Case& c : adds)
        EXPECT_EQ(TOV_Cluster_AddTable(c.who, c.group.c_str(), c.table.c_str()), c.result)
            << utf8(c.group) << "/" << utf8(c.table);
    int32_t rc = 0;
    EXPECT_EQ(wideText(ann, TOV_Cluster_GetGroups, &rc), "g1;g2");
    EXPECT_EQ(groupTables(ann, u"g1", &rc), "log");
    EXPECT_EQ(groupTables(h, u"g3", &rc), "");
    EXPECT_EQ(rc, -9005);
    EXPECT_EQ(tableNodes(ann, u"log", &rc), hostName());
    EXPECT_EQ(rc, 0);

    // A table off the list has no node; a dropped table leaves the list.
    ASSERT_EQ(command(h, 44, 137, tableDefinition("loose", {{"n", 1024}})), 0);
    tableNodes(h, u"loose", &rc);
    EXPECT_EQ(rc, -3650);
    ASSERT_EQ(TOV_DropTableByName(h, u"news"), 0);
    tableNodes(h, u"news", &rc);
    EXPECT_EQ(rc, -3650);
    // g2 held only news, so it went when that table was dropped.
    EXPECT_EQ(wideText(h, TOV_Cluster_GetGroups, &rc), "g1");
    ASSERT_EQ(command(h, 44, 137, tableDefinition("news", {{"title", 1031}})), 0);
    // A new table under the old name does not get its place on the list back.
    tableNodes(h, u"news", &rc);
    EXPECT_EQ(rc, -3650);

    EXPECT_EQ(TOV_Cluster_DeleteTable(h, u"g1", u"news"), -3656);
    EXPECT_EQ(TOV_Cluster_DeleteTable(ann, u"g1", u"log"), -3205);
    EXPECT_EQ(TOV_Cluster_AddTable(h, u"g1", u"news"), 0);
    EXPECT_EQ(TOV_Cluster_DeleteTable(h, u"g1", u"log"), 0);
    EXPECT_EQ(groupTables(h, u"g1", &rc), "news");
    EXPECT_EQ(TOV_Cluster_DeleteGroup(h, u"g9"), -9005);
    EXPECT_EQ(TOV_Cluster_DeleteGroup(h, u"g1"), 0);
    EXPECT_EQ(wideText(h, TOV_Cluster_GetGroups, &rc), "");
    EXPECT_EQ(rc, 0);
    const auto changes = clusterLog(h, u"admin", u"whitelist", 0, &rc);
    // The five are log into g1, news into g2, news into g1, log out of g1, and g1 deleted. Refused
    // changes write no record, nor does the entry lost when news was dropped.
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_EQ(utf8(changes[0].szText), "table log added to group g1 by admin");
    EXPECT_EQ(utf8(changes[4].szText), "group g1 deleted by admin");

    // Hostile blocks: the flag's zero bytes missing, a zero inside the last name.
    const auto noFlag = bytesOf("g1news");
    EXPECT_EQ(command(h, 102, 0, noFlag), -1100);
    // The length of 4 is given because the string would otherwise end at the zero inside the
    // literal.
    EXPECT_EQ(command(h, 102, 6, bytesOf(std::string("g1\0x", 4))), -1100);
    EXPECT_EQ(command(h, 102, 10, zeros(10)), -1100);
    EXPECT_EQ(command(h, 102, 9, zeros(3)), -1100);
    TOV_CloseConn(ann);
}

// ---- storage and index spaces ----

struct SpaceInfo {
    int32_t result = 0;
    int32_t length = 0;
    std::string name1, name2, text;
    uint16_t shortValue = 0;
    uint32_t value = 0;
    int32_t textUnits = 0;
    std::vector<uint8_t> raw;
};

SpaceInfo spaceInfo(TOV_HCONN h, const std::u16string& space, const std::u16string& table,
                    int32_t room = 8192) {
    SpaceInfo s;
    // The filler makes the bytes the call leaves untouched recognisable; the test looks for it
    // between the fields.
    s.raw.assign(static_cast<size_t>(room), 0xEE);
    auto* info = reinterpret_cast<StorageSpaceInfo*>(s.raw.data());
    // Goes in as the room in bytes and comes out as the length of the reply or, when the room is
    // too small, the length needed.
    s.length = room;
    s.result = TOV_GetStorageSpaceInfo(h, space.c_str(), table.c_str(), info, &s.length);
    // After an error only result and length mean anything; the texts stay empty, and figure()
    // finds nothing in them.
    if (s.result < 0) return s;
    s.name1 = utf8(info->szName1);
    s.name2 = utf8(info->szName2);
    s.shortValue = info->wValue;
    s.value = info->dwValue;
    s.textUnits = info->nTextLen;
    s.text = utf8(info->szText);
    return s;
}

// The number after "key " on its own line of a figures text.
uint64_t figure(const std::string& text, const std::string& key) {
    // Only the first match is tried, and it must open a line. "bytes " also occurs inside "index
    // bytes ", so the plain line has to come first in the text. A missing key gives UINT64_MAX,
    // which no real figure equals.
    const size_t at = text.find(key + " ");
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return UINT64_MAX;
    // Skips the key and the space: for "bytes 4096" that is 5 + 1 characters, and stoull stops at
    // the first character that is no digit.
    return std::stoull(text.substr(at + key.size() + 1));
}

TEST_F(Events, StorageFiguresAreThoseOfTheFilesOnDisk) {
    ASSERT_EQ(command(h, 44, 137,
                      tableDefinition("news", {{"title", 1031}, {"body", 1036}, {"n", 1024}})),
              0);
    const SpaceInfo empty = spaceInfo(h, u"main", u"news");
    ASSERT_EQ(empty.result, 0);
    EXPECT_EQ(empty.name1, "main");
    EXPECT_EQ(empty.name2, "news");
    EXPECT_EQ(figure(empty.text, "records"), 0u);
    EXPECT_EQ(empty.length, empty.textUnits + 524);
    EXPECT_EQ(static_cast<size_t>(empty.textUnits), empty.text.size() + 1);  // ASCII, terminator
    EXPECT_EQ(empty.raw[514], 0xEE);  // the two bytes behind wValue are left alone
    EXPECT_EQ(empty.raw[515], 0xEE);

    for (int i = 0; i < 200; ++i) {
        std::u16string sql = u"INSERT INTO news VALUES('地震 " +
                             std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u"', '" +
                             std::u16string(2000, u'x') + u"', 1)";
        int32_t n = 0;
        ASSERT_EQ(TOV_ExecMgrSql(h, &n, sql.c_str(), 1), 1);
    }
    const SpaceInfo full = spaceInfo(h, u"main", u"news");
    ASSERT_EQ(full.result, 0);
    EXPECT_EQ(figure(full.text, "records"), 200u);
    // Each body alone has 2000 characters, so 200 records cannot take less than 400000 bytes.
    EXPECT_GT(figure(full.text, "bytes"), 200u * 2000);
    EXPECT_GT(figure(full.text, "bytes"), figure(empty.text, "bytes"));
    EXPECT_GT(figure(full.text, "index bytes"), figure(empty.text, "index bytes"));
    // The value is the size in units of 1024 bytes, rounded up: 4097 bytes give 5120 / 1024 = 5.
    EXPECT_EQ(full.value, (figure(full.text, "bytes") + 1023) / 1024);

    // The whole space: its files as they are on disk (checkpoints move pages from the log
    // into the file, so the two are read until they hold still).
    const auto db = server->dir() / "quirn.db";
    SpaceInfo space;
    const bool still = within(10, [&] {
        space = spaceInfo(h, u"", u"");
        std::error_code ec;
        // A log file that does not exist counts as 0 bytes.
        const uint64_t wal = std::filesystem::exists(db.string() + "-wal")
                                 ? std::filesystem::file_size(db.string() + "-wal", ec)
                                 : 0;
        return space.result == 0 &&
               figure(space.text, "file quirn.db") == std::filesystem::file_size(db) &&
               figure(space.text, "log quirn.db-wal") == wal;
    });
    EXPECT_TRUE(still) << space.text;
    EXPECT_EQ(space.name1, "main");
    EXPECT_EQ(space.name2, "quirn.db");
    EXPECT_EQ(figure(space.text, "tables"), 1u);
    // The pages of the whole file must hold at least the table and its index together.
    EXPECT_GE(figure(space.text, "page size") * figure(space.text, "pages"),
              figure(full.text, "bytes") + figure(full.text, "index bytes"));
    const uint64_t diskFree = figure(space.text, "disk free");
    EXPECT_GT(diskFree, 0u);
    EXPECT_LT(diskFree, figure(space.text, "disk size"));
    EXPECT_LE(space.shortValue, 100);

    const SpaceInfo index = spaceInfo(h, u"news$fts", u"");
    ASSERT_EQ(index.result, 0);
    EXPECT_EQ(index.name1, "news$fts");
    // The index asked for as a space of its own must agree with the figure its table reports.
    EXPECT_EQ(figure(index.text, "bytes"), figure(full.text, "index bytes"));

    struct Case {
        std::u16string space, table;
        int32_t result;
    };
    // An index space belongs to one table already, so naming a table beside it is a bad request
    // and not an unknown space.
    const Case refused[] = {
        {u"elsewhere", u"", -3611},       {u"main", u"nosuch", -3611},
        {u"main", u"quirn_users", -3611}, {u"nosuch$fts", u"", -3611},
        {u"news$fts", u"news", -1100},
    };
    for (const Case& c : refused)
        EXPECT_EQ(spaceInfo(h, c.space, c.table).result, c.result) << utf8(c.space);
    // A room too small for the reply is told so, with the length needed.
    const SpaceInfo tight = spaceInfo(h, u"", u"", 300);
    EXPECT_EQ(tight.result, -1107);
    EXPECT_GT(tight.length, 300);

    std::vector<TOV_WCHAR> buf(1024);
    int32_t len = 2048;
    // The last argument chooses the answer: 0 gives the name of the space, 1 its file.
    EXPECT_EQ(TOV_GetStorageSpaceName(h, u"", buf.data(), &len, 0), 0);
    EXPECT_EQ(utf8(buf.data()), "main");
    len = 2048;
    EXPECT_EQ(TOV_GetStorageSpaceName(h, u"news", buf.data(), &len, 1), 0);
    EXPECT_EQ(utf8(buf.data()).rfind("quirn.db", 0), 0u);
    len = 2048;
    EXPECT_EQ(TOV_GetStorageSpaceName(h, u"nosuch", buf.data(), &len, 0), -3610);
    len = 2048;
    EXPECT_EQ(TOV_GetIndexSpaceName(h, u"", buf.data(), &len), 0);
    EXPECT_EQ(utf8(buf.data()), "news$fts");
    len = 2048;
    EXPECT_EQ(TOV_GetIndexSpaceCol(h, u"news$fts", u"", buf.data(), &len), 0);
    EXPECT_EQ(utf8(buf.data()), "field\ttype\ntitle\t1031\nbody\t1036\n");
    len = 2048;
    // n is a field of news but not in the index, as the listing above shows, and it gets the same
    // error as an index that does not exist.
    EXPECT_EQ(TOV_GetIndexSpaceCol(h, u"news$fts", u"n", buf.data(), &len), -3613);
    len = 2048;
    EXPECT_EQ(TOV_GetIndexSpaceCol(h, u"log$fts", u"", buf.data(), &len), -3613);
}

}  // namespace
}  // namespace quirn::test
