// The socket pool: reuse, serial numbers, the age rule, the limit and dedicated sockets.
#include <gtest/gtest.h>

#include "peer/fixtures.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "transport/socket_pool.h"

using namespace quirn;
using namespace quirn::test;

namespace {

const uint32_t kLoopback = platform::parseIPv4("127.0.0.1");

struct ClockOffset {
    explicit ClockOffset(int64_t s) { platform::setTimeOffsetForTesting(s); }
    ~ClockOffset() { platform::setTimeOffsetForTesting(0); }
};

}  // namespace

TEST(Pool, CallsInARowShareASocketWithConsecutiveSerials) {
    TestPeer peer;
    CTovSockets pool;
    CHSocketClient* a = nullptr;
    CHSocketClient* b = nullptr;
    uint32_t s1 = 0, s2 = 0;
    ASSERT_EQ(pool.SelectSocket(&a, kLoopback, peer.port(), &s1), 0);
    pool.ReleaseSocket(a, false);
    ASSERT_EQ(pool.SelectSocket(&b, kLoopback, peer.port(), &s2), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(s2, s1 + 1);
    // While one is in use, a second caller gets a socket of its own.
    CHSocketClient* c = nullptr;
    uint32_t s3 = 0;
    ASSERT_EQ(pool.SelectSocket(&c, kLoopback, peer.port(), &s3), 0);
    EXPECT_NE(c, b);
    EXPECT_EQ(s3, s2 + 1);
    EXPECT_EQ(pool.countFor(kLoopback, peer.port()), 2);
    pool.RemoveSocket(c, false);
    EXPECT_EQ(pool.countFor(kLoopback, peer.port()), 1);
    pool.ReleaseSocket(b, false);
}

TEST(Pool, SocketsAreRetiredAfter300Seconds) {
    TestPeer peer;
    CTovSockets pool;
    CHSocketClient* first = nullptr;
    uint32_t serial = 0;
    ASSERT_EQ(pool.SelectSocket(&first, kLoopback, peer.port(), &serial), 0);
    pool.ReleaseSocket(first, false);
    {
        ClockOffset later(300);
        CHSocketClient* s = nullptr;
        ASSERT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), 0);
        EXPECT_EQ(s, first);
        pool.ReleaseSocket(s, false);
    }
    ClockOffset later(301);
    CHSocketClient* s = nullptr;
    ASSERT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), 0);
    EXPECT_EQ(pool.countFor(kLoopback, peer.port()), 1);
    EXPECT_EQ(peer.waitAccepted(2), 2);
    pool.ReleaseSocket(s, false);
}

TEST(Pool, OneSelectionRetiresOneStaleSocket) {
    TestPeer peer;
    CTovSockets pool;
    CHSocketClient* s[3] = {};
    uint32_t serial = 0;
    for (auto& x : s) ASSERT_EQ(pool.SelectSocket(&x, kLoopback, peer.port(), &serial), 0);
    for (auto* x : s) pool.ReleaseSocket(x, false);
    ClockOffset later(301);
    CHSocketClient* fresh = nullptr;
    ASSERT_EQ(pool.SelectSocket(&fresh, kLoopback, peer.port(), &serial), 0);
    int idle = 0;
    EXPECT_EQ(pool.countFor(kLoopback, peer.port(), &idle), 3);  // two stale ones stay, one new
    EXPECT_EQ(idle, 2);
    EXPECT_EQ(peer.waitAccepted(4), 4);
    pool.ReleaseSocket(fresh, false);
}

TEST(Pool, DifferentPortsNeverShare) {
    TestPeer p1, p2;
    CTovSockets pool;
    CHSocketClient *a = nullptr, *b = nullptr;
    uint32_t serial = 0;
    ASSERT_EQ(pool.SelectSocket(&a, kLoopback, p1.port(), &serial), 0);
    pool.ReleaseSocket(a, false);
    ASSERT_EQ(pool.SelectSocket(&b, kLoopback, p2.port(), &serial), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.countFor(kLoopback, p1.port()), 1);
    EXPECT_EQ(pool.countFor(kLoopback, p2.port()), 1);
    pool.ReleaseSocket(b, false);
}

TEST(Pool, UnreachableServer) {
    ScratchDir dir;
    CTovSockets pool;
    CHSocketClient* s = nullptr;
    uint32_t serial = 0;
    EXPECT_EQ(pool.SelectSocket(&s, kLoopback, 1, &serial), -1203);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(pool.CreateSocket(&s, kLoopback, 1, &serial), -1203);
    const std::string log = dir.log();
    EXPECT_NE(
        log.find("[Error] CTovSockets::SelectSocket(). ErrorCode:-1203, Count:0, IP:127.0.0.1"),
        std::string::npos);
    EXPECT_NE(log.find("[Error] CTovSockets::CreateSocket, CHSocketClient::InitSocket() failed!"),
              std::string::npos);
}

TEST(Pool, ThousandBusySocketsAndADedicatedOne) {
    platform::raiseOpenFileLimit();
    ScratchDir dir;
    TestPeer::Options hold;
    hold.serve = false;
    TestPeer peer(hold);
    CTovSockets pool;
    std::vector<CHSocketClient*> busy;
    uint32_t serial = 0, last = 0;
    for (int i = 0; i < CTovSockets::kLimit; ++i) {
        CHSocketClient* s = nullptr;
        ASSERT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), 0) << i;
        busy.push_back(s);
        if (i > 0) {
            ASSERT_EQ(serial, last + 1);
        }
        last = serial;
    }
    CHSocketClient* s = nullptr;
    EXPECT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), -1202);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(dir.log().find(
                  "[Error] CTovSockets::SelectSocket(). ErrorCode:-1202, Count:1000, IP:127.0.0.1"),
              std::string::npos);
    ASSERT_EQ(pool.CreateSocket(&s, kLoopback, peer.port(), &serial), 0);
    EXPECT_EQ(serial, last + 1);
    EXPECT_TRUE(s->connected());
    EXPECT_EQ(pool.countFor(kLoopback, peer.port()), 1000);  // never enters the pool
    pool.ReleaseSocket(s, true);
    for (auto* b : busy) pool.RemoveSocket(b, false);
    EXPECT_EQ(pool.countFor(kLoopback, peer.port()), 0);
}
