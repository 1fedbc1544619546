// The external search platform through quirnd: content fetched by URL from a small HTTP server
// of the test on loopback (content, too large, too slow, redirects, refused schemes and hosts,
// the replacement URL), and another quirnd as the platform (its catalog, its tables attached
// here as read-only tables, the codes when it is not connected or not there).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"
#include "quirn/tov_cluster.h"

namespace quirn::test {
namespace {

// An HTTP/1.0 server on 127.0.0.1 of its own threads: one answer per connection, by path.
class HttpServer {
  public:
    HttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::set<std::string> paths() {
        std::lock_guard g(mu_);
        return paths_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // A connection of its own thread: a slow answer holds up no other.
            workers_.emplace_back([this, c] {
                answer(c);
                ::close(c);
            });
        }
        for (auto& w : workers_) w.join();
    }
    void answer(int c) {
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
        }
        const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
        const std::string path = req.substr(sp + 1, sp2 - sp - 1);
        {
            std::lock_guard g(mu_);
            paths_.insert(path);
        }
        std::string status = "200 OK", extra, body;
        if (path == "/hello") {
            body = "hello, platform";
        } else if (path == "/big") {
            body.assign(64 * 1024, 'x');
        } else if (path == "/slow") {
            // Answers after 5 s, or not at all when the test ends first.
            for (int i = 0; i < 100 && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            body = "late";
        } else if (path == "/here") {
            status = "302 Found";
            extra = "Location: /hello\r\n";
        } else if (path == "/away") {
            status = "302 Found";
            extra = "Location: http://10.255.255.1/hello\r\n";
        } else if (path.rfind("/mirror/", 0) == 0) {
            body = "mirrored " + path;
        } else {
            status = "404 Not Found";
            body = "no";
        }
        const std::string out = "HTTP/1.0 " + status +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                extra + "\r\n" + body;
        (void)!::write(c, out.data(), out.size());
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::set<std::string> paths_;
};

// The 532-byte request of 16:131: the URL, a second text, value A (the time limit in seconds),
// B and C, the room for the content and the value of P.
std::vector<uint8_t> urlRequest(const std::string& url, int32_t capacity, uint32_t seconds = 0) {
    std::vector<uint8_t> b(532, 0);
    std::memcpy(b.data(), url.data(), std::min<size_t>(url.size(), 255));
    wire::putU32le(b.data() + 512, seconds);
    wire::putU32le(b.data() + 524, static_cast<uint32_t>(capacity));
    return b;
}

std::u16string u16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

class QuirndUrlContent : public QuirndTest {
  protected:
    HttpServer http;
};

TEST_F(QuirndUrlContent, FetchesTheContentOfALoopbackUrlAndFollowsRedirectsOnItsHost) {
    if (!ready()) return;
    ASSERT_NE(http.port(), 0);
    for (const char* path : {"/hello", "/here"}) {
        char buf[100] = {};
        int32_t len = sizeof buf;
        int32_t p = -5;
        const int32_t r =
            TOV_WYDUrlGetContent(h, u16(http.url(path)).c_str(), u"", 0, 0, &p, 0, buf, &len);
        EXPECT_EQ(r, 0) << path << ": " << lastError(h);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(len, 0))), "hello, platform")
            << path;
        EXPECT_EQ(p, 200) << "P tells the HTTP status";
    }
}

TEST_F(QuirndUrlContent, RefusesWhatItMustNotFetchWithAClearCode) {
    if (!ready()) return;
    ASSERT_NE(http.port(), 0);
    // A port nothing listens on.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const std::string nobody = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    struct Case {
        std::string url;
        int32_t capacity;
        uint32_t seconds;
        int32_t code;
    };
    const Case cases[] = {
        {http.url("/big"), 1000, 0, -1108},             // more than the caller's room
        {http.url("/slow"), 1000, 1, -1112},            // beyond its time limit
        {http.url("/away"), 1000, 0, -1100},            // a redirect to another host
        {http.url("/missing"), 1000, 0, -3409},         // the server has no such page
        {"file:///etc/passwd", 1000, 0, -1100},         // not http or https
        {"gopher://127.0.0.1:70/", 1000, 0, -1100},     // neither
        {"http://10.255.255.1/hello", 1000, 0, -1100},  // not this machine
        {"http://example.invalid/", 1000, 0, -1100},    // a name: nothing is looked up
        {"not a url", 1000, 0, -1100},
        {nobody, 1000, 0, -1203},  // nothing listens there
        {http.url("/hello"), -1, 0, -1100},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(command(h, 16, 131, urlRequest(c.url, c.capacity, c.seconds)), c.code)
            << c.url << ": " << lastError(h);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.url;
    }
    ::close(closed);
    // Through the library every failure is -2 and an empty text.
    char16_t buf[8] = {u'z'};
    int32_t len = sizeof buf, p = 0;
    EXPECT_EQ(TOV_WYDUrlGetContent(h, u16(http.url("/big")).c_str(), u"", 0, 0, &p, 0, buf, &len),
              -2);
    EXPECT_EQ(buf[0], 0);
    // The refused redirect was never followed.
    EXPECT_EQ(http.paths().count("/hello"), 0u);
}

TEST_F(QuirndUrlContent, TheReplacementUrlTakesThePlaceOfTheHost) {
    if (!ready()) return;
    ASSERT_NE(http.port(), 0);
    ASSERT_EQ(TOV_WYDSetReplaceUrl(h, u16(http.url("/mirror/")).c_str()), 0) << lastError(h);
    char buf[100] = {};
    int32_t len = sizeof buf, p = 0;
    ASSERT_EQ(TOV_WYDUrlGetContent(h, u"https://platform.example/doc/1?id=7", u"", 0, 0, &p, 0, buf,
                                   &len),
              0)
        << lastError(h);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "mirrored /mirror/doc/1?id=7");

    // Only an administrator sets it, and only to an http(s) URL of this machine.
    ASSERT_EQ(addUser(h, u"reader", u"pw", 1), 0);
    TOV_HCONN r = login(u"reader");
    EXPECT_EQ(TOV_WYDSetReplaceUrl(r, u"http://127.0.0.1:1/"), -3205);
    TOV_CloseConn(r);
    EXPECT_EQ(TOV_WYDSetReplaceUrl(h, u"http://10.1.2.3/"), -1100);
    EXPECT_EQ(TOV_WYDSetReplaceUrl(h, u"ftp://127.0.0.1/"), -1100);
    // It survives a restart; an empty text removes it.
    restart();
    len = sizeof buf;
    ASSERT_EQ(TOV_WYDUrlGetContent(h, u"http://x.example/doc", u"", 0, 0, &p, 0, buf, &len), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "mirrored /mirror/doc");
    ASSERT_EQ(TOV_WYDSetReplaceUrl(h, u""), 0);
    EXPECT_EQ(command(h, 16, 131, urlRequest("http://x.example/doc", 100)), -1100);
}

// ---- the platform: another quirnd ----

const std::u16string kFarPassword = u"far-pw-7Qz";

class QuirndPlatform : public QuirndTest {
  protected:
    void SetUp() override {
        QuirndTest::SetUp();
        if (!ready()) return;
        far = std::make_unique<Quirnd>();
        ASSERT_NE(far->port(), 0);
        ASSERT_EQ(openConn(far->port(), hf), 0);
        ASSERT_EQ(
            command(hf, 44, 137, tableDefinition("news", {{"title", 1030}, {"hits", 1024}}, 300)),
            0);
        RecordTextBuf rec(u"news", u"title\thits\n四川发生地震\t10\nMarkets rally\t20\n");
        ASSERT_EQ(TOV_AddRecord(hf, rec.get()), 2);
        ASSERT_EQ(addUser(hf, u"farreader", kFarPassword, 1), 0);
    }
    void TearDown() override {
        if (hf) TOV_CloseConn(hf);
        far.reset();
        QuirndTest::TearDown();
    }
    int32_t connectPlatform(const std::u16string& password = kFarPassword, uint16_t port = 0) {
        return TOV_WYD_Connect(h, u"127.0.0.1", port ? port : far->port(), u"farreader",
                               password.c_str());
    }
    std::unique_ptr<Quirnd> far;
    TOV_HCONN hf = 0;
};

TEST_F(QuirndPlatform, ItsCatalogAnswersTheTablesFieldsAndColumns) {
    if (!ready()) return;
    // Nothing is connected yet.
    EXPECT_EQ(TOV_WYD_GetTableCount(h, 0), -3601);
    EXPECT_EQ(connectPlatform(u"wrong"), -3201);
    EXPECT_EQ(TOV_WYD_GetTableCount(h, 0), -3601) << "a refused login keeps nothing";
    ASSERT_EQ(connectPlatform(), 0) << lastError(h);

    EXPECT_EQ(TOV_WYD_GetTableCount(h, 0), 1);
    char16_t name[64] = {};
    int32_t bytes = sizeof name;
    ASSERT_EQ(TOV_WYD_GetTableName(h, 0, 0, name, &bytes), 0);
    EXPECT_EQ(std::u16string(name), u"news");
    bytes = sizeof name;
    EXPECT_EQ(TOV_WYD_GetTableName(h, 1, 0, name, &bytes), -3000);

    std::vector<uint8_t> list(4 + 2 * sizeof(PlatformFieldEntry));
    auto* fields = reinterpret_cast<PlatformFieldList*>(list.data());
    int32_t len = static_cast<int32_t>(list.size());
    ASSERT_EQ(TOV_WYD_GetFieldInfo(h, 0, u"news", fields, &len), 2) << lastError(h);
    ASSERT_EQ(fields->nCount, 2);
    EXPECT_EQ(std::u16string(fields->entries[0].szName), u"title");
    EXPECT_EQ(fields->entries[0].nValue1, 1030);
    EXPECT_EQ(fields->entries[1].nValue1, 1024);
    len = static_cast<int32_t>(list.size());
    EXPECT_EQ(TOV_WYD_GetFieldInfo(h, 0, u"nosuch", fields, &len), -3000);

    FieldInfo cols[2] = {};
    ASSERT_EQ(TOV_WYD_GetColInfo(h, 0, u"news", cols, sizeof cols), 2) << lastError(h);
    EXPECT_EQ(std::u16string(cols[1].text1), u"hits");
    EXPECT_EQ(cols[0].length, 255u) << "the type table's bound of a CHAR field";

    // One that takes connections but does not answer is given up when the login's time is up;
    // one that went away cannot be reached.
    ASSERT_TRUE(far->pause());
    EXPECT_EQ(TOV_WYD_GetTableCount(h, 0), -3600) << lastError(h);
    far->resume();
    far.reset();
    EXPECT_EQ(TOV_WYD_GetTableCount(h, 0), -3601);
}

TEST_F(QuirndPlatform, AnAttachedTableReadsThePlatformsRecordsAndIsReadOnly) {
    if (!ready()) return;
    EXPECT_EQ(TOV_ConWYDTable(h, u"pnews", u"news", u"", 10, u"", u"", u""), -3601);
    ASSERT_EQ(connectPlatform(), 0) << lastError(h);
    ASSERT_EQ(TOV_ConWYDTable(h, u"pnews", u"news", u"", 10, u"", u"", u""), 0) << lastError(h);
    ASSERT_EQ(TOV_ConWYDTable(h, nullptr, u"news", u"", 10, u"", u"", u""), 0)
        << "no name here: the platform's own";
    for (const char16_t* t : {u"pnews", u"news"}) {
        const std::u16string sql =
            u"SELECT title, hits FROM " + std::u16string(t) + u" ORDER BY hits";
        EXPECT_EQ(queryText(h, sql).value_or("none"),
                  "title\thits\n四川发生地震\t10\nMarkets rally\t20\n");
    }
    int32_t r = 0;
    EXPECT_FALSE(queryText(h, u"INSERT INTO pnews(title, hits) VALUES('x', 1)", &r) && r >= 0)
        << "an attached table is read-only";
    EXPECT_EQ(TOV_ConWYDTable(h, u"other", u"nosuch", u"", 10, u"", u"", u""), -3000);
    EXPECT_EQ(TOV_ConWYDTable(h, u"pnews", u"news", u"", 10, u"", u"", u""), -3008);
    EXPECT_EQ(TOV_ConWYDTable(h, u"pnews", u"news", u"", 0, u"", u"", u""), -1);

    // Only an administrator connects the platform or attaches its tables.
    ASSERT_EQ(addUser(h, u"reader", u"pw", 1), 0);
    TOV_HCONN weak = login(u"reader");
    EXPECT_EQ(TOV_WYD_Connect(weak, u"127.0.0.1", far->port(), u"farreader", kFarPassword.c_str()),
              -3205);
    EXPECT_EQ(TOV_ConWYDTable(weak, u"mine", u"news", u"", 10, u"", u"", u""), -3205);
    TOV_CloseConn(weak);
    // Hosts of other machines are refused without any traffic.
    EXPECT_EQ(TOV_WYD_Connect(h, u"10.255.255.1", 4409, u"farreader", kFarPassword.c_str()), -1100);
}

}  // namespace
}  // namespace quirn::test
