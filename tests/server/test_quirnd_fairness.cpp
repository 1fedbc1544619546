// quirnd when one account tries to take everything the others need: its statements on every
// database connection it may have, connections that never log in, unfinished big requests and
// sort dictionaries that would grow the server past its memory, thousands of keyword items, long
// segmentation and XML builds, events that run to their time limit, and a file area filled by a
// sparse write and its copies.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"
#include "quirn/tov_cluster.h"
#include "quirn/tov_dict.h"
#include "quirn/tov_server_files.h"

namespace quirn::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The resident size of a process in bytes.
uint64_t residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A statement that runs until something stops it.
constexpr const char16_t* kRunaway =
    u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";

constexpr uint32_t kNoSession[2] = {0, 0};

// Under the sanitizers the server does the same work several times slower (under the thread
// sanitizer many times), and their allocators and shadow memory hold more than what is allocated.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true, kThreadSanitizer = true;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true, kThreadSanitizer = false;
#else
constexpr bool kSanitized = false, kThreadSanitizer = false;
#endif
// A bound of time that a slower build is given more of.
int64_t slow(int64_t ms) {
    return kThreadSanitizer ? 6 * ms : kSanitized ? 3 * ms : ms;
}

std::vector<uint8_t> loginBody(const std::string& user, const std::string& password) {
    std::vector<uint8_t> b(112, 0);
    std::memcpy(b.data(), user.data(), std::min<size_t>(user.size(), 63));
    std::memcpy(b.data() + 64, password.data(), std::min<size_t>(password.size(), 31));
    return b;
}

// A raw connection that logged in as the administrator; its session in session.
struct RawSession {
    RawClient raw;
    uint32_t session[2] = {0, 0};
    explicit RawSession(uint16_t port) : raw(port) {
        if (!raw.sendBytes(RawClient::pages(19, 0, loginBody("admin", kAdminPassword), kNoSession)))
            return;
        const RawClient::Reply r = raw.read();
        if (!r.ok || r.header.result() != 0 || r.data.size() < 12) return;
        session[0] = wire::getU32le(r.data.data() + 4);
        session[1] = wire::getU32le(r.data.data() + 8);
    }
    bool ok() const { return session[0] != 0 || session[1] != 0; }
    bool send(uint32_t main, uint32_t sub, const std::vector<uint8_t>& body) {
        return raw.sendBytes(RawClient::pages(main, sub, body, session));
    }
};

class Fairness : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef QUIRND_MISSING
        GTEST_SKIP() << "quirnd is not built";
#endif
    }
    void TearDown() override {
        if (admin != 0) TOV_CloseConn(admin);
        admin = 0;
    }
    // Starts a server with the options (over the data of the last one when again) and logs the
    // administrator in.
    void start(std::vector<std::string> options, bool again = false) {
        if (admin != 0) TOV_CloseConn(admin);
        admin = 0;
        fs::path dir;
        if (again && server) {
            server->keepData();
            dir = server->dir();
        }
        server.reset();
        server = std::make_unique<Quirnd>(std::move(options), dir);
        ASSERT_NE(server->port(), 0) << "quirnd did not start";
        if (!dir.empty()) server->adoptData();
        ASSERT_EQ(openConn(server->port(), admin), 0);
    }
    // Makes an account of the role and logs it in.
    TOV_HCONN account(const std::string& name, uint32_t role = 0) {
        EXPECT_EQ(command(admin, 17, 4, userRecord(name, "pw", role)), 0) << name;
        TOV_HCONN c = 0;
        EXPECT_EQ(openConn(server->port(), c, std::u16string(name.begin(), name.end()), u"pw"), 0)
            << name;
        return c;
    }
    static int32_t exec(TOV_HCONN c, const std::u16string& sql) {
        RecordSetHandle rs{};
        const int32_t r = TOV_ExecSql(c, &rs, sql.c_str(), 0, 60, 1);
        if (rs.iQueryNo > 0) TOV_CloseSql(c, &rs);
        return r;
    }

    std::unique_ptr<Quirnd> server;
    TOV_HCONN admin = 0;
};

TEST_F(Fairness, OneAccountsStatementsLeaveConnectionsToTheOthersAndTheAdministrator) {
    // Four connections: one account holds two at most, and the last one free is kept for an
    // administrator.
    start({"--db-connections", "4", "--statement-timeout", "5"});
    const TOV_HCONN calm = account("calm");
    ASSERT_NE(calm, 0u);
    // Sessions of one account: one runaway for every connection of the pool, and one more.
    std::vector<TOV_HCONN> hog{account("hog")};
    for (int i = 1; i < 5; ++i) {
        hog.push_back(0);
        ASSERT_EQ(openConn(server->port(), hog.back(), u"hog", u"pw"), 0);
    }
    std::vector<int32_t> results(4, 0);
    std::vector<std::thread> running;
    for (size_t i = 0; i < 4; ++i)
        running.emplace_back([&, i] { results[i] = exec(hog[i], kRunaway); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Well before the runaways' time limit, whoever else asks is answered.
    for (const auto& [who, c] :
         {std::pair{"another account", calm}, {"the administrator", admin}}) {
        const auto begin = Clock::now();
        EXPECT_EQ(exec(c, u"SELECT 1"), 1) << who;
        EXPECT_LT(msSince(begin), slow(1500)) << who;
    }
    // The account's own next request waits for its share, although connections are free.
    const auto begin = Clock::now();
    const int32_t own = exec(hog[4], u"SELECT 1");
    EXPECT_TRUE(own == 1 || own == -1113) << own;
    EXPECT_GT(msSince(begin), 3000);
    for (auto& t : running) t.join();
    for (const int32_t r : results) EXPECT_TRUE(r == -1109 || r == -1113) << r;
    for (TOV_HCONN c : hog) TOV_CloseConn(c);
    TOV_CloseConn(calm);
}

TEST_F(Fairness, ConnectionsThatNeverLogInAreClosedAtTheLoginDeadline) {
    start({"--login-timeout", "1"});
    RawSession other(server->port());
    ASSERT_TRUE(other.ok());
    struct Case {
        const char* what;
        std::function<bool(RawClient&)> first;  // what the connection sends first
        bool stays;
    };
    const Case cases[] = {
        {"sends nothing", [](RawClient&) { return true; }, false},
        {"only asks whether the server is there",
         [](RawClient& c) {
             return c.sendBytes(RawClient::pages(21, 0, {}, kNoSession)) && c.read().ok;
         },
         false},
        {"fails to log in",
         [](RawClient& c) {
             return c.sendBytes(RawClient::pages(19, 0, loginBody("admin", "wrong"), kNoSession)) &&
                    c.read().header.result() == -3201;
         },
         false},
        {"logs in",
         [](RawClient& c) {
             return c.sendBytes(
                        RawClient::pages(19, 0, loginBody("admin", kAdminPassword), kNoSession)) &&
                    c.read().header.result() == 0;
         },
         true},
        {"carries a session made on another connection",
         [&](RawClient& c) {
             return c.sendBytes(RawClient::pages(21, 1, {}, other.session)) &&
                    c.read().header.result() == 0;
         },
         true},
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(clients.back()->connected()) << c.what;
        EXPECT_TRUE(c.first(*clients.back())) << c.what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    for (size_t i = 0; i < std::size(cases); ++i) {
        RawClient& c = *clients[i];
        if (cases[i].stays) {
            // Still served, past the login deadline.
            ASSERT_TRUE(c.sendBytes(RawClient::pages(21, 0, {}, kNoSession))) << cases[i].what;
            EXPECT_TRUE(c.read(3000).ok) << cases[i].what;
        } else {
            EXPECT_TRUE(c.closedByPeer(1500)) << cases[i].what;
        }
    }
    EXPECT_EQ(TOV_CheckServer(u"127.0.0.1", server->port()), 0);
}

TEST_F(Fairness, UnfinishedRequestsCostWhatTheyAreCountedAtAndAreRefusedPastTheBudget) {
    // Room for four requests of 48 MiB, not five.
    constexpr size_t kRequest = 48u << 20;
    start({"--max-memory", std::to_string(200u << 20)});
    const uint64_t base = residentBytes(server->pid());
    const std::vector<uint8_t> pages =
        RawClient::pages(21, 0, std::vector<uint8_t>(kRequest, 0x5A), kNoSession);
    // Everything but the last page: the server holds what came and waits for the rest.
    const std::vector<uint8_t> unfinished(pages.begin(), pages.end() - wire::kPageSize);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(held.back()->sendBytes(unfinished));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint64_t grown = residentBytes(server->pid()) - base;
    // What the four hold is about what they announced, not twice that (the thread sanitizer's
    // shadow memory is several times what it shadows).
    EXPECT_GT(grown, 3 * kRequest) << "the pages were not held";
    if (!kThreadSanitizer) {
        EXPECT_LT(grown, 4 * kRequest + 4 * kRequest / 3) << grown;
    }
    RawClient late(server->port());
    ASSERT_TRUE(late.sendBytes(pages));
    const RawClient::Reply refused = late.read(20000);
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.header.result(), -1113);
    // The four finish and are answered.
    for (auto& c : held) {
        ASSERT_TRUE(c->sendBytes(std::vector<uint8_t>(pages.end() - wire::kPageSize, pages.end())));
        const RawClient::Reply r = c->read(20000);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.header.result(), 0);
    }
}

TEST_F(Fairness, SortDictionariesAreHeldWithinTheBudget) {
    const uint64_t bound = 64u << 20;
    start({"--max-memory", std::to_string(bound), "--sync", "normal"});
    ASSERT_EQ(command(admin, 44, 137, tableDefinition("vals", {{"v", 1042}})), 0);
    // Values of about 200 bytes: the order of all of them holds more than the whole budget.
    for (int part = 0; part < 5; ++part) {
        const std::u16string from = std::u16string(u"") + char16_t(u'0' + part);
        EXPECT_EQ(exec(admin, u"INSERT INTO vals(v) SELECT 'v' || printf('%0200d', " + from +
                                  u" * 60000 + x) FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION "
                                  u"ALL SELECT x + 1 FROM n WHERE x < 60000) SELECT x FROM n)"),
                  60000);
    }
    const uint64_t base = residentBytes(server->pid());
    SortDictHead head{};
    ASSERT_EQ(TOV_CreateSortSysDict(admin, u"all", &head), 0);
    EXPECT_EQ(TOV_AddSortSysDictItemByTables(admin, u"all", u"vals.v", 0), -1113);
    EXPECT_NE(lastError(admin).find("--max-memory"), std::string::npos) << lastError(admin);
    EXPECT_EQ(TOV_UpdateSortSysDict(admin, u"all"), 0);  // nothing was added
    // (The sanitizers' allocators keep what was freed for a while.)
    if (!kSanitized) {
        EXPECT_LT(residentBytes(server->pid()), base + bound);
    }
    // What fits is taken, and sorts.
    EXPECT_EQ(TOV_AddSortSysDictItemByTables(admin, u"all", u"vals.v", 1000), 1000);
    EXPECT_EQ(exec(admin, u"SELECT v FROM vals ORDER BY v COLLATE sortdict_all LIMIT 3"), 3);
}

TEST_F(Fairness, ThousandsOfKeywordItemsCostSegmentationAboutWhatFortyDo) {
    start({"--sync", "normal"});
    ASSERT_EQ(TOV_KECreateDict(admin, u"many"), 0);
    const auto addItems = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string n = std::to_string(i);
            // Terms as users make them: some short, most of them phrases.
            const std::u16string item = u"术语" + std::u16string(n.begin(), n.end()) +
                                        (i < 40 ? u"" : u"与它在数据挖掘中的各种常见用法");
            ASSERT_GT(TOV_KENewItem(admin, u"many", item.c_str()), 0);
        }
    };
    const std::u16string text = u"人工智能改变世界，术语12是一个词。我们在北京天安门看见了计算机。";
    // The median time of a segmentation of the text, in microseconds.
    const auto segmentation = [&] {
        std::vector<int64_t> us;
        for (int i = 0; i < 21; ++i) {
            std::vector<char16_t> out(4096);
            int32_t n = static_cast<int32_t>(out.size() * 2);
            const auto begin = Clock::now();
            EXPECT_EQ(TOV_WordSegment(admin, out.data(), &n, text.c_str()), 0);
            us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin)
                             .count());
            EXPECT_NE(std::u16string(out.data()).find(u"术语12"), std::u16string::npos);
        }
        std::sort(us.begin(), us.end());
        return us[us.size() / 2];
    };
    addItems(0, 40);
    const int64_t few = segmentation();
    addItems(40, 4000);
    const int64_t many = segmentation();
    EXPECT_LT(many, 3 * few + 100) << few << " us with 40 items, " << many << " with 4000";
}

TEST_F(Fairness, WhatARemoteTablesReadBringsIsCountedInTheBudget) {
    Quirnd far;
    ASSERT_NE(far.port(), 0);
    TOV_HCONN hf = 0;
    ASSERT_EQ(openConn(far.port(), hf), 0);
    ASSERT_EQ(command(hf, 44, 137, tableDefinition("vals", {{"v", 1042}})), 0);
    // About 3 MB of records: more than the first room a read takes for its reply.
    EXPECT_EQ(exec(hf,
                   u"INSERT INTO vals(v) SELECT 'v' || printf('%01000d', x) FROM (WITH "
                   u"RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < "
                   u"3000) SELECT x FROM n)"),
              3000);
    ASSERT_EQ(addUser(hf, u"farreader", u"far-pw", 1), 0);
    struct Case {
        std::vector<std::string> options;
        int32_t result;
    };
    const Case cases[] = {
        // The room for the whole reply (--max-reply-bytes, 64 MiB) is more than the budget.
        {{"--max-memory", std::to_string(32u << 20)}, -1113},
        {{"--max-memory", std::to_string(32u << 20), "--max-reply-bytes", std::to_string(8u << 20)},
         1},
    };
    for (const Case& c : cases) {
        start(c.options);
        ASSERT_EQ(TOV_ConnectTable(admin, u"farvals", u"127.0.0.1", 10, far.port(), u"vals",
                                   u"farreader", u"far-pw"),
                  0);
        EXPECT_EQ(exec(admin, u"SELECT count(*) FROM farvals"), c.result) << c.options.size();
        if (c.result == -1113) {
            EXPECT_NE(lastError(admin).find("farvals"), std::string::npos) << lastError(admin);
            EXPECT_NE(lastError(admin).find("--max-memory"), std::string::npos);
        }
    }
    TOV_CloseConn(hf);
}

// Long work of one request: a segmentation of 16 MiB of text (seconds of ICU's work; less under
// the sanitizers, where it takes as long), or the XML of two million records of four fields.
struct LongWork {
    const char* what;
    uint32_t main, sub;
    std::vector<uint8_t> body;
};

std::vector<LongWork> longWork() {
    std::string text;
    const std::string piece = ansi(u"中文分词测试，人工智能改变世界。");
    const size_t bytes = kThreadSanitizer ? 2u << 20 : kSanitized ? 4u << 20 : 16u << 20;
    while (text.size() + piece.size() < bytes) text += piece;
    const std::string sql = "SELECT n, n AS a, n AS b, n AS c FROM nums";
    return {
        {"segmentation", 16384, 0, cat({u32le(static_cast<uint32_t>(text.size())), bytesOf(text)})},
        // The tag, the room (1 GiB), the records per statement, no texts, one statement.
        {"XML", 106, 0,
         cat({u32le(0x20080512),
              u32le(1u << 30),
              u32le(3000000),
              {0},
              u32le(1),
              withZero(sql),
              {0}})},
    };
}

TEST_F(Fairness, LongSegmentationAndXmlStopAtTheTimeLimitAHangUpAndSigterm) {
    const std::vector<std::string> common = {"--sync", "normal", "--max-reply-bytes",
                                             std::to_string(1u << 30)};
    start(common);
    ASSERT_EQ(command(admin, 44, 137, tableDefinition("nums", {{"n", 1024}})), 0);
    EXPECT_EQ(exec(admin,
                   u"INSERT INTO nums(n) SELECT x FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION "
                   u"ALL SELECT x + 1 FROM n WHERE x < 2000000) SELECT x FROM n)"),
              2000000);
    const auto with = [&](const char* seconds) {
        std::vector<std::string> options = common;
        options.insert(options.end(), {"--statement-timeout", seconds});
        return options;
    };
    for (const LongWork& w : longWork()) {
        SCOPED_TRACE(w.what);
        // The statement time limit.
        start(with("1"), true);
        {
            RawSession c(server->port());
            ASSERT_TRUE(c.ok());
            const auto begin = Clock::now();
            ASSERT_TRUE(c.send(w.main, w.sub, w.body));
            const RawClient::Reply r = c.raw.read(60000);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.header.result(), -1109);
            EXPECT_LT(msSince(begin), slow(2500));
        }
        // A hang-up: the session's next request, which waits for the one before, is answered
        // at once.
        start(with("0"), true);
        {
            auto c = std::make_unique<RawSession>(server->port());
            ASSERT_TRUE(c->ok());
            const uint32_t session[2] = {c->session[0], c->session[1]};
            ASSERT_TRUE(c->send(w.main, w.sub, w.body));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            c.reset();
            const auto begin = Clock::now();
            RawClient next(server->port());
            ASSERT_TRUE(next.sendBytes(RawClient::pages(21, 1, {}, session)));
            const RawClient::Reply r = next.read(60000);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.header.result(), 0);
            EXPECT_LT(msSince(begin), slow(800));
        }
        // SIGTERM while it runs.
        {
            RawSession c(server->port());
            ASSERT_TRUE(c.ok());
            ASSERT_TRUE(c.send(w.main, w.sub, w.body));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            TOV_CloseConn(admin);
            admin = 0;
            const auto begin = Clock::now();
            const int status = server->stop(SIGTERM);
            EXPECT_LT(msSince(begin), slow(800));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}

TEST_F(Fairness, EventsOfDifferentAccountsRunSideBySide) {
    start({"--statement-timeout", "3", "--sync", "normal"});
    const TOV_HCONN ann = account("ann"), bob = account("bob");
    const auto event = [](TOV_HCONN c) {
        EventPlan p{};  // now, once
        return TOV_SetEvent(c, &p, 32, 5, kRunaway, 0, nullptr, 0);
    };
    const auto begin = Clock::now();
    // ann's two events are due first, bob's after them.
    const int32_t ann1 = event(ann), ann2 = event(ann), bob1 = event(bob);
    ASSERT_GT(ann1, 0);
    ASSERT_GT(ann2, 0);
    ASSERT_GT(bob1, 0);
    struct Run {
        TOV_HCONN who;
        int32_t id;
        int64_t doneMs = -1;
    };
    Run runs[] = {{ann, ann1}, {ann, ann2}, {bob, bob1}};
    while (msSince(begin) < 20000 && std::any_of(std::begin(runs), std::end(runs),
                                                 [](const Run& r) { return r.doneMs < 0; })) {
        for (Run& r : runs)
            if (r.doneMs < 0 && TOV_QueryEvent(r.who, static_cast<uint32_t>(r.id)) != -9000)
                r.doneMs = msSince(begin);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const Run& r : runs) EXPECT_EQ(TOV_QueryEvent(r.who, static_cast<uint32_t>(r.id)), -1109);
    // bob's event ran beside ann's first, not after both of hers.
    EXPECT_GT(runs[2].doneMs, 0);
    EXPECT_LT(runs[2].doneMs, 5500);
    // ann's ran one after the other.
    EXPECT_GE(runs[1].doneMs - runs[0].doneMs, 2500);
    TOV_CloseConn(ann);
    TOV_CloseConn(bob);
}

TEST_F(Fairness, TheFileAreaHoldsNoMoreThanItsBoundCountedBySize) {
    start({"--max-file-area-bytes", "1048576"});
    const fs::path area = server->dir() / "files";
    const auto write = [&](const std::u16string& path, const std::string& data, uint32_t mode,
                           uint32_t offset) {
        std::vector<uint8_t> b(sizeof(FileBlock) + data.size());
        auto* f = reinterpret_cast<FileBlock*>(b.data());
        setText(f->Path, path);
        f->Arg1 = offset;
        f->Arg2 = mode;
        f->Length = static_cast<int32_t>(data.size());
        if (!data.empty()) std::memcpy(f->Data, data.data(), data.size());
        return TOV_WriteFile(admin, reinterpret_cast<const FileBlock*>(b.data()));
    };
    const auto copy = [&](const std::u16string& from, const std::u16string& to, bool folder) {
        PathPair p{};
        setText(p.Source, from);
        setText(p.Target, to);
        return folder ? TOV_CopyDir(admin, &p) : TOV_CopyFiles(admin, &p);
    };
    const auto size = [&](const char* name) {
        std::error_code ec;
        const auto n = fs::file_size(area / name, ec);
        return ec ? -1 : static_cast<int64_t>(n);
    };
    const auto ini = [&](const std::u16string& file) {
        const std::u16string value = u"v";
        std::vector<uint8_t> b(sizeof(IniEntry) + (value.size() + 1) * 2 + 8, 0);
        auto* e = reinterpret_cast<IniEntry*>(b.data());
        setText(e->File, file);
        setText(e->Section, u"s");
        setText(e->Key, u"k");
        e->Length = static_cast<int32_t>(value.size() * 3 + 1);
        std::memcpy(e->Value, value.data(), value.size() * 2);
        return TOV_INIWriteString(admin, reinterpret_cast<const IniEntry*>(b.data()));
    };
    struct Step {
        const char* what;
        std::function<int32_t()> run;
        int32_t result;
        const char* file;  // and its size after the step (-1: not there)
        int64_t bytes;
    };
    const Step steps[] = {
        {"a byte far beyond the end counts the hole before it",
         [&] { return write(u"sparse", "x", 2, 900000); }, 900001, "sparse", 900001},
        {"its copy would pass the bound", [&] { return copy(u"sparse", u"twin", false); }, -3406,
         "twin", -1},
        {"so would a write further out", [&] { return write(u"sparse", "y", 2, 2000000); }, -3404,
         "sparse", 900001},
        {"and an append", [&] { return write(u"sparse", std::string(200000, 'a'), 1, 0); }, -3404,
         "sparse", 900001},
        {"a new file that would pass it is not made",
         [&] { return write(u"new", std::string(200000, 'b'), 1, 0); }, -3404, "new", -1},
        {"a file that fits",
         [&] {
             const int32_t made = TOV_MakeDir(admin, u"dir");
             return made != 0 ? made : write(u"dir/in", std::string(100000, 'c'), 0, 0);
         },
         100000, "dir/in", 100000},
        {"a folder's copy counts its files", [&] { return copy(u"dir", u"dir2", true); }, -3401,
         "dir2", -1},
        {"what is left, to the byte",
         [&] { return write(u"fill", std::string(1048576 - 1000001, 'd'), 0, 0); },
         1048576 - 1000001, "fill", 1048576 - 1000001},
        {"a configuration file when it is full", [&] { return ini(u"conf.ini"); }, -3404,
         "conf.ini", -1},
        {"or a table written out to a file",
         [&] {
             const int32_t made = command(admin, 44, 137, tableDefinition("t", {{"x", 1030}}));
             FileTableRequest out{};
             setText(out.text1, u"t");
             setText(out.text2, u"t.txt");
             int32_t answer = 0;
             return made != 0 ? made : TOV_TableToFile(admin, &answer, &out, nullptr, 0);
         },
         -3404, "t.txt", -1},
        {"a smaller file makes room", [&] { return write(u"sparse", "0123456789", 0, 0); }, 10,
         "sparse", 10},
        {"which a copy of a folder takes", [&] { return copy(u"dir", u"dir2", true); }, 0,
         "dir2/in", 100000},
        {"as a deleted file makes room",
         [&] {
             const int32_t gone = TOV_DeleteFiles(admin, u"fill");
             return gone != 0 ? gone : copy(u"sparse", u"twin", false);
         },
         0, "twin", 10},
        {"for a configuration file", [&] { return ini(u"conf.ini"); }, 0, "fill", -1},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.run(), s.result) << s.what;
        EXPECT_EQ(size(s.file), s.bytes) << s.what;
        if (s.result == -3404 || s.result == -3406 || s.result == -3401) {
            EXPECT_NE(lastError(admin).find("--max-file-area-bytes"), std::string::npos)
                << s.what << ": " << lastError(admin);
        }
    }
    EXPECT_GT(size("conf.ini"), 0);
}

}  // namespace
}  // namespace quirn::test
