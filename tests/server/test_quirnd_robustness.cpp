// quirnd against what a client can throw at it: wrong logins, broken pages, garbage, sizes
// beyond its limits, sessions it never issued, commands it does not know. It answers or
// closes, stays up, and serves the next client.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/quirnd_fixture.h"

namespace quirn::test {
namespace {

// Gives each test its own server process and drives it from two sides: library calls such as
// openConn and TOV_IsValidCon act as a well-behaved client, while RawClient sends hand-built pages
// to reach cases such as forged sessions and damaged headers. SetUp starts the process before the
// test body runs, and derived fixtures change only its command line through extraArgs(). Tests
// that provoke the server with bad input then call expectServesNextClient(), which proves with a
// full login that the process survived.
class Server : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef QUIRND_MISSING
        GTEST_SKIP() << "quirnd is not built";
#endif
        // The call to extraArgs() sits here and not in a constructor because only a fully built
        // object dispatches to the derived fixture's override.
        server = std::make_unique<Quirnd>(extraArgs());
        // A fatal failure in SetUp keeps the test body from running, so the bodies use
        // server->port() without checking it again.
        ASSERT_NE(server->port(), 0) << "quirnd did not start";
    }
    virtual std::vector<std::string> extraArgs() {
        return {};
    }

    // After whatever a test did: the process is up and a new client logs in and works.
    void expectServesNextClient() {
        // ASSERT here leaves only this helper, not the test that called it; the failure is
        // recorded and the caller carries on.
        ASSERT_TRUE(server->alive());
        TOV_HCONN h = 0;
        ASSERT_EQ(openConn(server->port(), h), 0);
        EXPECT_EQ(TOV_IsValidCon(h), 0);
        EXPECT_EQ(TOV_CloseConn(h), 0);
    }

    // Builds the fixed 112-byte login body: name from offset 0, password from offset 64. The
    // terminators are not copied but come from the zero fill, so "admin" takes bytes 0 to 4 and
    // byte 5 ends it. A name must stay under 64 bytes and a password under 48.
    std::vector<uint8_t> loginBody(const char* user = "admin", const char* pw = "secret") {
        std::vector<uint8_t> b(112, 0);
        std::memcpy(b.data(), user, std::strlen(user));
        std::memcpy(b.data() + 64, pw, std::strlen(pw));
        return b;
    }

    std::unique_ptr<Quirnd> server;
    // Sent where no login has happened yet; a session the server issues must differ from this
    // pair.
    const uint32_t noSession[2] = {0, 0};
};

TEST_F(Server, LoginChecksNameAndPasswordAndIssuesSessions) {
    TOV_HCONN h = 0;
    EXPECT_EQ(openConn(server->port(), h, u"nobody", u"secret"), -3201);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(openConn(server->port(), h, u"admin", u"wrong"), -3201);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(TOV_CheckServer(u"127.0.0.1", server->port()), 0);

    // Two logins get two different sessions; each is checked on its own.
    RawClient raw(server->port());
    ASSERT_TRUE(raw.sendBytes(RawClient::pages(19, 0, loginBody(), noSession, 11)));
    auto a = raw.read();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.header.result(), 0);
    EXPECT_EQ(a.header.serial, 11u);
    EXPECT_EQ(a.data.size(), 132u);
    ASSERT_TRUE(raw.sendBytes(RawClient::pages(19, 0, loginBody(), noSession, 12)));
    auto b = raw.read();
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(a.header.session[0] != b.header.session[0] ||
                a.header.session[1] != b.header.session[1]);
    EXPECT_TRUE(a.header.session[0] != 0 || a.header.session[1] != 0);

    // Logout ends the session: its next request is refused, the other session still works.
    ASSERT_TRUE(raw.sendBytes(RawClient::pages(20, 0, {0, 0, 0, 0}, a.header.session, 13)));
    ASSERT_TRUE(raw.read().ok);
    ASSERT_TRUE(raw.sendBytes(RawClient::pages(21, 1, {}, a.header.session, 14)));
    auto gone = raw.read();
    ASSERT_TRUE(gone.ok);
    EXPECT_EQ(gone.header.result(), -3208);
    EXPECT_EQ(gone.header.serial, 14u);
    ASSERT_TRUE(raw.sendBytes(RawClient::pages(21, 1, {}, b.header.session, 15)));
    auto live = raw.read();
    ASSERT_TRUE(live.ok);
    EXPECT_EQ(live.header.result(), 0);
    EXPECT_EQ(live.header.session[0], b.header.session[0]);
    EXPECT_EQ(live.header.session[1], b.header.session[1]);
}

TEST_F(Server, UnknownSessionsAndCommandsGetClearResults) {
    RawClient raw(server->port());
    const uint32_t forged[2] = {0x12345678u, 0x9ABCDEF0u};
    ASSERT_TRUE(raw.sendBytes(RawClient::pages(54, 0, {}, forged, 21)));
    auto r = raw.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.result(), -3208);
    EXPECT_EQ(r.header.serial, 21u);
    EXPECT_EQ(r.header.session[0], forged[0]);  // echoed, so a client can match the reply
    EXPECT_TRUE(r.data.empty());

    // A request of another protocol version.
    auto bytes = RawClient::pages(21, 0, {}, noSession, 22);
    // Only the low byte is replaced: 408 is 0x198, and the 0x01 above it is already in place. The
    // page must then be protected again, or it would be damaged like the "bad checksum" case and
    // never reach the version check.
    bytes[wire::kPageHeadLen] = 0x98;  // version 408
    wire::PageHeader ph = wire::decodePageHeader(bytes.data());
    wire::protectPage(bytes.data(), ph, wire::pageKey());
    ASSERT_TRUE(raw.sendBytes(bytes));
    r = raw.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.result(), -1101);

    TOV_HCONN h = 0;
    ASSERT_EQ(openConn(server->port(), h), 0);
    int32_t len = 16;
    uint8_t reply[16];
    EXPECT_EQ(TOV_CommandEx(h, 999, 0, 9, reply, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
              -1102);
    EXPECT_EQ(TOV_CommandEx(h, 17, 99, 9, reply, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
              -1102);
    EXPECT_EQ(TOV_CloseConn(h), 0);
    expectServesNextClient();
}

TEST_F(Server, BrokenStreamsCloseTheConnectionOnly) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> bytes;
    };
    // The fixed seed makes the garbage the same on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    const std::vector<Case> cases = {
        {"garbage",
         [&] {
             std::vector<uint8_t> g(3000);
             for (auto& b : g) b = static_cast<uint8_t>(rng());
             return g;
         }},
        {"bad checksum",
         [&] {
             auto b = RawClient::pages(21, 0, {}, noSession);
             b[0] ^= 1;
             return b;
         }},
        {"bad cipher CRC",
         [&] {
             auto b = RawClient::pages(19, 0, loginBody(), noSession, 1, wire::kModeCipher);
             // The flip comes after pages() has enciphered the payload and leaves the page header
             // untouched.
             b[wire::kPageHeadLen + 5] ^= 0x40;
             return b;
         }},
        {"mode 2 page",
         [&] {
             auto b = RawClient::pages(21, 0, {}, noSession);
             b[7] = 2;
             return b;
         }},
        {"page count that does not fit the length",
         [&] {
             auto b = RawClient::pages(21, 0, {}, noSession);
             wire::PageHeader ph = wire::decodePageHeader(b.data());
             ph.dwPageCount = 3;
             // Protecting the page again after the edit keeps the checksum valid, so the wrong
             // count itself is what gets tested.
             wire::protectPage(b.data(), ph, wire::pageKey());
             return b;
         }},
        {"huge announced length in one page",
         [&] {
             auto b = RawClient::pages(21, 0, {}, noSession);
             // The value is 16 below 2^32, so 32-bit arithmetic on it would wrap: adding 32 gives
             // 16, which looks like a small, acceptable length.
             quirn::wire::putU32le(b.data() + wire::kPageHeadLen + 8, 0xFFFFFFF0u);
             wire::PageHeader ph = wire::decodePageHeader(b.data());
             wire::protectPage(b.data(), ph, wire::pageKey());
             return b;
         }},
        {"payload too short for a header",
         [&] {
             auto b = RawClient::pages(21, 0, {}, noSession);
             wire::PageHeader ph = wire::decodePageHeader(b.data());
             ph.wPageLen = 12;
             // The buffer shrinks along with wPageLen, so the page is complete as announced and
             // the server is not left waiting for more bytes.
             b.resize(wire::kPageHeadLen + 12);
             wire::protectPage(b.data(), ph, wire::pageKey());
             return b;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient raw(server->port());
        ASSERT_TRUE(raw.connected());
        // The result is ignored because the server may close while bytes are still being sent; the
        // next line decides the case.
        raw.sendBytes(c.bytes());
        EXPECT_TRUE(raw.closedByPeer());
        expectServesNextClient();
    }
}

TEST_F(Server, TruncatedRequestsAndSilentClientsDoNotHoldItUp) {
    {
        RawClient raw(server->port());
        auto b = RawClient::pages(19, 0, loginBody(), noSession);
        b.resize(b.size() / 2);
        raw.sendBytes(b);
    }  // closed half-way through the page
    {
        RawClient raw(server->port());
        auto b = RawClient::pages(19, 0, std::vector<uint8_t>(3000, 1), noSession);
        b.resize(wire::kPageSize + 10);  // first page whole, second cut short
        raw.sendBytes(b);
        RawClient idle(server->port());  // and one that never says anything
        // Both clients are still connected here, one mid-request and one silent, so the new login
        // must succeed alongside them. The call after the block repeats the check once they are
        // gone.
        expectServesNextClient();
    }
    expectServesNextClient();
}

class SmallLimits : public Server {
  protected:
    std::vector<std::string> extraArgs() override { return {"--max-request-bytes", "4096"}; }
};

TEST_F(SmallLimits, RequestAboveTheLimitIsAnsweredAndTheConnectionGoesOn) {
    RawClient raw(server->port());
    ASSERT_TRUE(
        raw.sendBytes(RawClient::pages(19, 0, std::vector<uint8_t>(10000, 7), noSession, 5)));
    auto r = raw.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.result(), -1108);
    EXPECT_EQ(r.header.serial, 5u);
    // This works only if the server consumed the whole refused request; leftover pages of the
    // 10000-byte body would otherwise be taken for the start of this one.
    ASSERT_TRUE(raw.sendBytes(RawClient::pages(19, 0, loginBody(), noSession, 6)));
    r = raw.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.result(), 0);
    EXPECT_EQ(r.header.serial, 6u);
}

class CipherReplies : public Server {
  protected:
    std::vector<std::string> extraArgs() override {
        return {"--page-mode", "0", "--next-mode", "0"};
    }
};

TEST_F(CipherReplies, RepliesInModeZeroAndAsksForModeZero) {
    RawClient raw(server->port());
    ASSERT_TRUE(raw.sendBytes(RawClient::pages(21, 0, {}, noSession)));
    auto r = raw.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pageMode, 0);
    EXPECT_EQ(r.nextMode, 0);
    // The library switches to mode 0 after such a reply and keeps working.
    expectServesNextClient();
    TOV_HCONN h = 0;
    ASSERT_EQ(openConn(server->port(), h), 0);
    // Repeated calls show that both sides stay in step after the switch, not just for one
    // exchange.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TOV_IsValidCon(h), 0);
    EXPECT_EQ(TOV_CloseConn(h), 0);
}

TEST_F(Server, ServesManyConnectionsAtOnce) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing by reference is sound because the threads are joined before the test returns.
        // Each round has its own handle, and only the server and the atomic counter are shared: 8
        // threads make 24 logins and up to 120 checks.
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                TOV_HCONN h = 0;
                if (openConn(server->port(), h) != 0) {
                    // A failed login counts once and skips its five checks, since there is no
                    // handle to use or close.
                    ++failures;
                    continue;
                }
                for (int k = 0; k < 5; ++k)
                    if (TOV_IsValidCon(h) != 0) ++failures;
                TOV_CloseConn(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quirn::test
