// Accounts, groups and memberships of quirnd through the commands of main command 17.
#include <gtest/gtest.h>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"

namespace quirn::test {
namespace {

// Sends one command and returns its result. text receives exactly len bytes of the answer, zero
// bytes included, so records can be indexed by offset.
int32_t run(TOV_HCONN h, uint32_t m, uint32_t s, const std::vector<uint8_t>& block,
            std::string* text = nullptr, int32_t flagged = -1) {
    std::vector<uint8_t> buf(8192);
    int32_t len = static_cast<int32_t>(buf.size());
    // flagged >= 0: the block is two names, the first flagged (two zero bytes follow it).
    int32_t r;
    if (flagged >= 0) {
        r = TOV_CommandEx(h, m, s, 30, buf.data(), &len, block.data(), flagged, 1,
                          block.data() + flagged, static_cast<int32_t>(block.size()) - flagged, 0,
                          nullptr, 0);
    } else {
        r = TOV_CommandEx(h, m, s, 30, buf.data(), &len, block.data(),
                          static_cast<int32_t>(block.size()), 0, nullptr, 0, 0, nullptr, 0);
    }
    if (text) text->assign(buf.begin(), buf.begin() + std::max(0, len));
    return r;
}

// Lays out a group record of 196 bytes: the number 3 first, the name from byte 4, the text from
// byte 68. Lengths go unchecked, and a name has to stay under 64 bytes to keep a zero before the
// text.
std::vector<uint8_t> groupRecord(const std::string& name, const std::string& text1) {
    std::vector<uint8_t> g(196, 0);
    wire::putU32le(g.data(), 3);
    std::memcpy(g.data() + 4, name.data(), name.size());
    std::memcpy(g.data() + 68, text1.data(), text1.size());
    return g;
}

// Follows one account from creation to deletion on the administrator's connection h, with a second
// connection u logged in as that account. The steps build on each other, so their order counts.
TEST(ServerAccounts, UsersGroupsAndMembershipsAreStored) {
#ifdef QUIRND_MISSING
    GTEST_SKIP() << "quirnd is not built";
#endif
    Quirnd server;
    ASSERT_NE(server.port(), 0);
    TOV_HCONN h = 0;
    ASSERT_EQ(openConn(server.port(), h), 0);

    const std::string zhang = ansi(u"张三");
    ASSERT_EQ(run(h, 17, 4, userRecord(zhang, "pw1", 0, ansi(u"编辑"))), 0);
    EXPECT_EQ(run(h, 17, 4, userRecord("bad name", "pw", 0)), -3220);
    EXPECT_EQ(run(h, 17, 4, userRecord("x", "pw", 7)), -1100);
    EXPECT_EQ(run(h, 17, 5, userRecord("ghost", "pw", 0)), -3204);
    ASSERT_EQ(run(h, 17, 1, groupRecord("editors", ansi(u"编辑组"))), 0);
    EXPECT_EQ(run(h, 17, 1, groupRecord("editors", "")), -3203);
    ASSERT_EQ(run(h, 17, 1, groupRecord("readers", "")), 0);

    // Joins the names with no zero between them. The flagged length passed to run() is what tells
    // them apart, so it has to be the byte length of the first name.
    auto two = [](const std::string& a, const std::string& b) {
        std::vector<uint8_t> v(a.begin(), a.end());
        for (char c : b) v.push_back(static_cast<uint8_t>(c));
        v.push_back(0);
        return v;
    };
    ASSERT_EQ(run(h, 17, 7, two(zhang, "editors"), nullptr, static_cast<int32_t>(zhang.size())), 0);
    ASSERT_EQ(run(h, 17, 7, two(zhang, "readers"), nullptr, static_cast<int32_t>(zhang.size())), 0);
    EXPECT_EQ(run(h, 17, 7, two(zhang, "readers"), nullptr, static_cast<int32_t>(zhang.size())),
              -3203);
    // 6 is the length of "nobody".
    EXPECT_EQ(run(h, 17, 7, two("nobody", "readers"), nullptr, 6), -3204);

    std::string text;
    EXPECT_EQ(run(h, 17, 17, withZero(zhang), &text), 0);
    EXPECT_EQ(text, "editors;readers");
    EXPECT_EQ(run(h, 17, 18, withZero("editors"), &text), 0);
    EXPECT_EQ(text, zhang);
    // An empty block lists every account; admin was there from the start.
    EXPECT_EQ(run(h, 17, 18, {}, &text), 0);
    EXPECT_EQ(text, "admin;" + zhang);

    // Account records come back without the password; group records as stored.
    EXPECT_EQ(run(h, 17, 15, withZero(zhang), &text), 0);
    // The record has a fixed 400 bytes: name at 0, the password's place at 64, text at 136.
    ASSERT_EQ(text.size(), 400u);
    EXPECT_EQ(std::string(text.c_str()), zhang);
    EXPECT_EQ(text[64], 0);
    EXPECT_EQ(std::string(text.c_str() + 136), ansi(u"编辑"));
    // A lone zero byte is an empty name and brings both groups, editors first, 196 bytes apart.
    EXPECT_EQ(run(h, 17, 16, {0}, &text), 0);
    ASSERT_EQ(text.size(), 2 * 196u);
    EXPECT_EQ(std::string(text.c_str() + 4), "editors");
    EXPECT_EQ(std::string(text.c_str() + 68), ansi(u"编辑组"));

    // The new account logs in with its password, changes it, sees only itself.
    TOV_HCONN u = 0;
    ASSERT_EQ(openConn(server.port(), u, u"张三", u"pw1"), 0);
    EXPECT_EQ(run(u, 17, 15, {0}, &text), 0);
    EXPECT_EQ(text.size(), 400u);
    EXPECT_EQ(run(u, 17, 15, withZero("admin")), -3205);
    // The account may change its own record. It asks for role 3 here, and the refused 17:4 after
    // the next login shows that the role was not raised.
    EXPECT_EQ(run(u, 17, 5, userRecord(zhang, "pw2", 3)), 0);  // the role stays
    EXPECT_EQ(run(u, 17, 4, userRecord("other", "pw", 0)), -3205);
    EXPECT_EQ(TOV_CloseConn(u), 0);
    EXPECT_EQ(openConn(server.port(), u, u"张三", u"pw1"), -3201);
    ASSERT_EQ(openConn(server.port(), u, u"张三", u"pw2"), 0);
    EXPECT_EQ(run(u, 17, 4, userRecord("other", "pw", 0)), -3205);

    ASSERT_EQ(run(h, 17, 8, two(zhang, "readers"), nullptr, static_cast<int32_t>(zhang.size())), 0);
    EXPECT_EQ(run(h, 17, 8, two(zhang, "readers"), nullptr, static_cast<int32_t>(zhang.size())),
              -3204);
    // The account is still in editors here; deleting the group has to take the membership along,
    // hence the empty list below.
    EXPECT_EQ(run(h, 17, 3, withZero("editors")), 0);
    EXPECT_EQ(run(h, 17, 17, withZero(zhang), &text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(run(h, 17, 6, withZero("admin")), -3100);
    EXPECT_EQ(run(h, 17, 6, withZero(zhang)), 0);
    EXPECT_EQ(TOV_IsValidCon(u), -3208);  // the deleted account's session ended
    TOV_CloseConn(u);
    EXPECT_EQ(TOV_CloseConn(h), 0);
}

}  // namespace
}  // namespace quirn::test
