// Handle numbering: this file holds one test, so that it sees the first logins of its process.
#include <gtest/gtest.h>

#include "peer/fixtures.h"
#include "session/user_list.h"

using namespace quirn;
using namespace quirn::test;

TEST(Handles, FirstHandlesWrapAndOpenHandlesAreSkipped) {
    TestPeer peer;
    const LoginRecord login = loginRecord(u"u", u"p");
    TOV_HCONN a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &a), 0);
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &b), 0);
    EXPECT_EQ(a, 0x20000000u);
    EXPECT_EQ(b, 0x20000001u);
    userList().setNextHandleForTesting(0x7FFFFFFFu);
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &c), 0);
    EXPECT_EQ(c, 0x7FFFFFFFu);
    // The counter comes round to 0x20000000, which is still open, as is 0x20000001.
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &d), 0);
    EXPECT_EQ(d, 0x20000002u);
    for (TOV_HCONN x : {a, b, c, d}) EXPECT_EQ(TOV_CloseConn(x), 0);
}
