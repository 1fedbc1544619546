// Logging in and out, the connection table and the connection-level exports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peer/fixtures.h"
#include "session/user_list.h"

using namespace quirn;
using namespace quirn::test;

// Takes one connection through login, a command and two closes, and checks on the peer's side what
// each request carried. The login is captured first, because the command's serial and session are
// judged against it.
TEST(Connection, LoginSendsTheLoginBlockAndStoresTheSession) {
    ScratchDir dir;
    TestPeer peer;
    const LoginRecord login = loginRecord(u"admin", u"pa55");
    TOV_HCONN h = 0;
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);
    ASSERT_NE(h, 0u);
    const Request req = peer.lastRequest();
    EXPECT_EQ(req.main, 19u);
    ASSERT_EQ(req.body.size(), 112u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.body.data())), "admin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.body.data() + 64)), "pa55");
    EXPECT_EQ(req.pageMode, 0);  // the login always goes out enciphered
    // No session is issued until the login is answered, so the header still holds zero.
    EXPECT_EQ(req.session[0], 0u);

    uint8_t reply[16];
    int32_t len = sizeof reply;
    EXPECT_EQ(TOV_CommandEx(h, 50, 1, 5, reply, &len, "abc", 3, 1, nullptr, 0, 0, "z", 1), 0);
    const Request cmd = peer.lastRequest();
    EXPECT_EQ(cmd.main, 50u);
    EXPECT_EQ(cmd.sub, 1u);
    // Flag 1 puts two zero bytes after "abc", the empty unflagged block adds nothing, then "z": 3
    // + 2 + 1 = 6 bytes. The explicit length keeps the embedded zeros.
    EXPECT_EQ(cmd.bodyText(), std::string("abc\0\0z", 6));
    EXPECT_EQ(cmd.session[0], peer.lastIssuedSession()[0]);
    EXPECT_EQ(cmd.session[1], peer.lastIssuedSession()[1]);
    EXPECT_EQ(cmd.serial, req.serial + 1);
    // Went in as the buffer's room, 16.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(TOV_CloseConn(h), 0);
    EXPECT_EQ(TOV_CloseConn(h), -1111);
    EXPECT_NE(dir.log().find("[Error] CUserList::DeleteUser():-1111//服务器上不存在该用户,请重新登录"), std::string::npos);
    EXPECT_TRUE(peer.problems().empty());
}
