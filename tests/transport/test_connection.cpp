// Logging in and out, the connection table and the connection-level exports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peer/fixtures.h"
#include "platform/clock.h"
#include "proto/bytes.h"
#include "session/user_list.h"

using namespace quirn;
using namespace quirn::test;
using quirn::wire::getU32le;

// Drives the exported connection calls against a TestPeer that plays the server: a test may script
// the peer's answer, makes the call, then compares the return code and output arguments with the
// request the peer recorded. TOV_OpenConn yields a handle that later commands need; TOV_CloseConn
// ends it, after which commands give -6031 and another close gives -1111. Several connections may
// share one pooled socket, so the session pair in a request, not the socket, tells them apart.
// Tests on the Conn fixture start with h already logged in and zero it once they have closed it
// themselves.
TEST(Connection, LoginSendsTheLoginBlockAndStoresTheSession) {
    ScratchDir dir;
    TestPeer peer;
    const LoginRecord login = loginRecord(u"admin", u"pa55");
    TOV_HCONN h = 0;
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);
    ASSERT_NE(h, 0u);
    const Request req = peer.lastRequest();
    EXPECT_EQ(req.main, 19u);
    // The block has fixed-width fields: 64 bytes for the user, 32 for the password and 16 for the
    // address, 112 in all.
    ASSERT_EQ(req.body.size(), 112u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.body.data())), "admin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.body.data() + 64)), "pa55");
    EXPECT_EQ(req.pageMode, 0);  // the login always goes out enciphered
    // No session exists before the login is answered, so the request carries zero.
    EXPECT_EQ(req.session[0], 0u);

    uint8_t reply[16];
    // len goes in as the buffer's capacity and comes back as the number of data bytes, here from
    // 16 to 0.
    int32_t len = sizeof reply;
    EXPECT_EQ(TOV_CommandEx(h, 50, 1, 5, reply, &len, "abc", 3, 1, nullptr, 0, 0, "z", 1), 0);
    const Request cmd = peer.lastRequest();
    EXPECT_EQ(cmd.main, 50u);
    EXPECT_EQ(cmd.sub, 1u);
    // The flag after the first block adds two zero bytes, while the empty second block with flag 0
    // adds nothing: 3 + 2 + 1 = 6 bytes. The length is given explicitly because the literal
    // contains zeros.
    EXPECT_EQ(cmd.bodyText(), std::string("abc\0\0z", 6));
    EXPECT_EQ(cmd.session[0], peer.lastIssuedSession()[0]);
    EXPECT_EQ(cmd.session[1], peer.lastIssuedSession()[1]);
    // Login and command draw on the same serial sequence, so consecutive requests differ by one.
    EXPECT_EQ(cmd.serial, req.serial + 1);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(TOV_CloseConn(h), 0);
    EXPECT_EQ(TOV_CloseConn(h), -1111);
    EXPECT_NE(
        dir.log().find("[Error] CUserList::DeleteUser():-1111//服务器上不存在该用户,请重新登录"),
        std::string::npos);
    EXPECT_TRUE(peer.problems().empty());
}

TEST(Connection, RefusedAndMalformedLogins) {
    ScratchDir dir;
    TestPeer peer;
    const LoginRecord login = loginRecord(u"admin", u"wrong-password");
    // Starting from a nonzero value shows that a failed login really clears the handle.
    TOV_HCONN h = 123;
    peer.script(19, 0, ok(-3201));
    EXPECT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), -3201);
    EXPECT_EQ(h, 0u);
    peer.script(19, 0, ok(0, std::vector<uint8_t>(100)));
    // A success code with a reply too short to be a login reply is a failure, not a login.
    EXPECT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), -1106);
    EXPECT_EQ(h, 0u);
    // Too much data fails as well, with -1107, the code a command also gives when its reply does
    // not fit the buffer.
    peer.script(19, 0, ok(0, std::vector<uint8_t>(133)));
    EXPECT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), -1107);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(TOV_OpenConn(peer.address(), peer.port(), nullptr, &h), -1);
    EXPECT_EQ(TOV_OpenConn(u"localhost", peer.port(), &login, &h), -1203);  // not a dotted address
    // The password must stay out of the log even when logins fail.
    EXPECT_EQ(dir.log().find("wrong-password"), std::string::npos);
}

TEST(Connection, LoginFieldsAreCutAtCharacterBoundaries) {
    TestPeer peer;
    std::u16string longName(70, u'名');  // 140 bytes in GBK: only 31 characters fit 63 bytes
    LoginRecord login = loginRecord(u"", u"");
    // The copy has to stop at the field's 64 units by itself, since there is no zero to stop it.
    for (size_t i = 0; i < 64; ++i) login.szUser[i] = longName[i];  // no terminator within 64 units
    const std::u16string pw = u"密码密码密码密码密码密码密码密码密码";  // 36 bytes in GBK
    for (size_t i = 0; i < pw.size(); ++i) login.szPassword[i] = pw[i];
    TOV_HCONN h = 0;
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);
    const Request r = peer.requestsFor(19, 0).at(0);
    const std::string name(reinterpret_cast<const char*>(r.body.data()), 64);
    // 31 characters take 62 bytes. A 32nd would need bytes 63 and 64 and leave no room for the
    // terminator, so two zeros fill the field.
    EXPECT_EQ(name, ansi(std::u16string(31, u'名')) + std::string(2, '\0'));
    const std::string password(reinterpret_cast<const char*>(r.body.data() + 64), 32);
    // The same rule in 32 bytes: 15 of the 18 characters take 30 bytes, and two zeros follow.
    EXPECT_EQ(password, ansi(pw.substr(0, 15)) + std::string(2, '\0'));
    EXPECT_EQ(r.body[96 + 15], 0);  // the address field stays terminated
    TOV_CloseConn(h);
}

TEST(Connection, TheLoginIsEncipheredOnAChecksumSocket) {
    TestPeer peer;
    const LoginRecord login = loginRecord(u"a", u"secret");
    TOV_HCONN h1 = 0, h2 = 0;
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h1), 0);
    int32_t len = 0;
    ASSERT_EQ(TOV_CommandEx(h1, 70, 0, 5, nullptr, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
              0);
    EXPECT_EQ(peer.lastRequest().pageMode, 1);  // the socket now speaks mode 1
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h2), 0);
    const Request second = peer.requestsFor(19, 0).at(1);
    EXPECT_EQ(second.connection,
              peer.requestsFor(19, 0).at(0).connection);  // the same pooled socket
    // The login goes out in mode 0 although the previous command on this socket used mode 1, so
    // its mode does not follow the socket's current one.
    EXPECT_EQ(second.pageMode, 0);
    // Two logged-in connections use the one pooled socket, each with its own session.
    ASSERT_EQ(TOV_CommandEx(h2, 71, 0, 5, nullptr, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
              0);
    ASSERT_EQ(TOV_CommandEx(h1, 72, 0, 5, nullptr, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
              0);
    const Request r71 = peer.requestsFor(71, 0).at(0), r72 = peer.requestsFor(72, 0).at(0);
    EXPECT_EQ(r71.connection, r72.connection);
    EXPECT_NE(r71.session[0], r72.session[0]);
    TOV_CloseConn(h1);
    TOV_CloseConn(h2);
}

class Conn : public Connected {};

TEST_F(Conn, LogoutForms) {
    ScratchDir dir;
    // Two handles of 24 bytes each.
    uint8_t handles[48];
    for (int i = 0; i < 48; ++i) handles[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(TOV_CloseConn2(h, handles, -1), -1100);
    // INT32_MAX / 24 is 89478485; one more makes 2147483664 bytes, past INT32_MAX. Such a count
    // must be refused before the array is read, and the refusal leaves the connection logged in,
    // as the next call shows.
    EXPECT_EQ(TOV_CloseConn2(h, handles, INT32_MAX / 24 + 1), -1100);
    EXPECT_EQ(TOV_CloseConn2(h, handles, 2), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 20u);
    EXPECT_EQ(r.body, cat({u32le(2), std::vector<uint8_t>(handles, handles + 48)}));
    EXPECT_EQ(TOV_CloseConn(h), -1111);
    EXPECT_EQ(TOV_CloseConn(0), -1111);
    EXPECT_NE(dir.log().find("[Error] CUserList::DeleteUser():-1111"), std::string::npos);
    // A closed handle is recognised locally, so the calls below must not add to the peer's request
    // count.
    const size_t before = peer.requestCount();
    int32_t len = 0;
    EXPECT_EQ(TOV_CommandEx(h, 70, 0, 5, nullptr, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
              -6031);
    EXPECT_EQ(TOV_IsValidCon(h), -6031);
    EXPECT_EQ(peer.requestCount(), before);
    h = 0;
}

TEST_F(Conn, LogoutForgetsTheConnectionWhateverTheServerSays) {
    // Even with a failure reply to the logout, the close reports 0 and the handle is gone.
    peer.script(20, 0, ok(-1));
    EXPECT_EQ(TOV_CloseConn(h), 0);
    EXPECT_EQ(TOV_IsValidCon(h), -6031);
    h = 0;
}

TEST_F(Conn, PassThroughCommands) {
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_SessionAccess(h, u"", u"x"), -6037);
    EXPECT_EQ(TOV_SessionAccess(h, u"x", nullptr), -6037);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_EQ(TOV_SessionAccess(h, u"会话", u"b"), 0);
    EXPECT_EQ(peer.lastRequest().main, 104u);
    EXPECT_EQ(peer.lastRequest().bodyText(), ansi(u"会话") + std::string("\0\0b", 3));

    const int32_t values[2] = {5, -6};
    // The count 2 travels twice, as the sub-command and as the second word of the body, ahead of
    // the values.
    EXPECT_EQ(TOV_RefreshCon(h, 9, 2, values), 0);
    EXPECT_EQ(peer.lastRequest().sub, 2u);
    EXPECT_EQ(peer.lastRequest().body,
              cat({u32le(9), u32le(2), u32le(5), u32le(static_cast<uint32_t>(-6))}));
    EXPECT_EQ(TOV_RefreshCon(h, 9, -1, values), -1100);

    peer.script(16, 8, okText("done"));
    TOV_WCHAR text[32];
    int32_t bytes = sizeof text;
    EXPECT_EQ(TOV_ClientCommand(h, text, &bytes, u"run"), 0);
    EXPECT_EQ(std::u16string(text), u"done");
    // The count is in bytes of converted text without the terminator: four characters of two bytes
    // each.
    EXPECT_EQ(bytes, 8);
    const Request cc = peer.lastRequest();
    // Two bytes of a fixed number, four bytes of the local date as a decimal year-month-day
    // number, then the command text without a terminator.
    ASSERT_EQ(cc.body.size(), 2u + 4u + 3u);
    EXPECT_EQ(cc.body[0] | (cc.body[1] << 8), 0x5143);
    const platform::LocalTime t = platform::localNow();
    EXPECT_EQ(getU32le(cc.body.data() + 2),
              static_cast<uint32_t>(t.year * 10000 + t.month * 100 + t.day));
    EXPECT_EQ(std::string(cc.body.begin() + 6, cc.body.end()), "run");

    peer.script(34959, 0, okText(ansi(u"结果")));
    // The previous call overwrote bytes with 8, so the capacity must be set again.
    bytes = sizeof text;
    EXPECT_EQ(TOV_Command(h, u"a", u"bc", 99, text, &bytes), 0);
    EXPECT_EQ(std::u16string(text), u"结果");
    // The two strings are joined with no separator, unlike those of TOV_SessionAccess.
    EXPECT_EQ(peer.lastRequest().bodyText(), "abc");

    peer.script(34952, 0, ok(1, {7, 8}));
    uint8_t raw[8];
    int32_t len = sizeof raw;
    EXPECT_EQ(TOV_ServerConn(h, u"t", 3, raw, &len), 1);
    EXPECT_EQ(len, 2);
    // The number precedes the text in the body, the reverse of the argument order.
    EXPECT_EQ(peer.lastRequest().body, cat({u32le(3), bytesOf("t")}));
}

TEST_F(Conn, CheckServerAndValidity) {
    EXPECT_EQ(TOV_CheckServer(peer.address(), peer.port()), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 21u);
    EXPECT_EQ(r.sub, 0u);
    EXPECT_EQ(r.session[0] | r.session[1], 0u);
    EXPECT_TRUE(r.body.empty());
    // The request carried no session, so a reply that names one is rejected.
    Response withSession = ok();
    withSession.session = std::array<uint32_t, 2>{1, 1};
    peer.script(21, 0, withSession);
    EXPECT_EQ(TOV_CheckServer(peer.address(), peer.port()), -1106);
    EXPECT_EQ(TOV_CheckServer(nullptr, peer.port()), -1);

    Response late = ok();
    // The answer comes after 3.5 seconds, longer than the 3 second setting restored below; with
    // the setting at 10 the check waits for it and succeeds.
    late.delayMs = 3500;
    peer.script(21, 1, late);
    TOV_SetConnectTimeout(10);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TOV_IsValidCon(h), 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.4);
    // The setting belongs to no handle, so it must be put back for later tests.
    TOV_SetConnectTimeout(3);
}

TEST_F(Conn, LoginParamNeedsNoTraffic) {
    const size_t before = peer.requestCount();
    // The longest dotted address has 15 characters, which leaves one unit for the terminator.
    TOV_WCHAR address[16];
    uint16_t port = 0;
    EXPECT_EQ(TOV_GetLoginParam(h, address, &port), 0);
    EXPECT_EQ(std::u16string(address), u"127.0.0.1");
    EXPECT_EQ(port, peer.port());
    EXPECT_EQ(TOV_GetLoginParam(h + 1000, address, &port), -6031);
    EXPECT_EQ(TOV_GetLoginParam(0, address, &port), -6031);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Conn, ManyThreadsOnOneHandleWhileAnotherClosesIt) {
    std::atomic<bool> go{false};
    std::atomic<int> done{0}, invalid{0}, other{0};
    std::vector<std::thread> threads;
    // The threads use this copy because h is set to 0 while they may still be running.
    const TOV_HCONN handle = h;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 60; ++i) {
                uint8_t reply[8];
                int32_t len = sizeof reply;
                const int32_t r = TOV_CommandEx(handle, 80, 0, 5, reply, &len, "q", 1, 0, nullptr,
                                                0, 0, nullptr, 0);
                if (r == 0)
                    ++done;
                else if (r == -6031)
                    ++invalid;
                else
                    ++other;
            }
        });
    go = true;
    // Gives the threads time to get calls under way, so that the close can fall among them.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(TOV_CloseConn(h), 0);
    h = 0;
    for (auto& t : threads) t.join();
    EXPECT_EQ(other.load(), 0);
    // 8 threads make 60 calls each. How they split between success and -6031 depends on timing, so
    // only the sum is fixed.
    EXPECT_EQ(done + invalid, 480);
    EXPECT_TRUE(peer.problems().empty());
}
