// The socket pool: reuse, serial numbers, the age rule, the limit and dedicated sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "peer/fixtures.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "transport/socket_pool.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Exercises the socket pool against TestPeer servers on the loopback address, judging it by return
// codes, returned pointers, serials, the pool's own counts and the number of connections the peer
// accepted. SelectSocket hands out an idle socket or opens one and gives a serial with it;
// ReleaseSocket then leaves the socket idle for the next caller, while RemoveSocket takes it out
// of the count. CreateSocket opens one that is not counted. Each test builds its own pool, so
// counts start from zero, and ageing is simulated by moving the clock instead of waiting.
const uint32_t kLoopback = platform::parseIPv4("127.0.0.1");

// The offset belongs to the whole process, so the destructor clears it even when an ASSERT leaves
// the test early. It resets to zero rather than to the previous value: two of these must not
// overlap, or the end of the inner one would cancel the outer.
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
    // The new socket continues the same number sequence, so serials are counted across sockets and
    // not per socket.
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
        // At exactly 300 seconds the idle socket is still handed out. The block ends this offset
        // before the next one is set.
        ClockOffset later(300);
        CHSocketClient* s = nullptr;
        ASSERT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), 0);
        EXPECT_EQ(s, first);
        pool.ReleaseSocket(s, false);
    }
    // One second more and the socket is replaced. It was used and released at 300, so if use
    // renewed its age it would be only one second old here; age therefore does not restart on
    // release.
    ClockOffset later(301);
    CHSocketClient* s = nullptr;
    ASSERT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), 0);
    // The retired socket has left the count and the new one has entered it: 1 - 1 + 1 = 1. The
    // peer's second accepted connection proves that a new one was really opened.
    EXPECT_EQ(pool.countFor(kLoopback, peer.port()), 1);
    EXPECT_EQ(peer.waitAccepted(2), 2);
    pool.ReleaseSocket(s, false);
}

TEST(Pool, OneSelectionRetiresOneStaleSocket) {
    TestPeer peer;
    CTovSockets pool;
    CHSocketClient* s[3] = {};
    uint32_t serial = 0;
    // All three are taken before any is released; releasing inside the loop would hand out the
    // same socket three times.
    for (auto& x : s) ASSERT_EQ(pool.SelectSocket(&x, kLoopback, peer.port(), &serial), 0);
    for (auto* x : s) pool.ReleaseSocket(x, false);
    ClockOffset later(301);
    CHSocketClient* fresh = nullptr;
    ASSERT_EQ(pool.SelectSocket(&fresh, kLoopback, peer.port(), &serial), 0);
    int idle = 0;
    // Passing the address of idle also yields how many of the counted sockets are not in use. Here
    // 3 - 1 retired + 1 opened = 3, of which the new one is busy.
    EXPECT_EQ(pool.countFor(kLoopback, peer.port(), &idle), 3);  // two stale ones stay, one new
    EXPECT_EQ(idle, 2);
    // Three connections from the setup and one for the fresh socket; a reused stale socket would
    // leave this at 3.
    EXPECT_EQ(peer.waitAccepted(4), 4);
    pool.ReleaseSocket(fresh, false);
}

TEST(Pool, DifferentPortsNeverShare) {
    TestPeer p1, p2;
    CTovSockets pool;
    CHSocketClient *a = nullptr, *b = nullptr;
    uint32_t serial = 0;
    ASSERT_EQ(pool.SelectSocket(&a, kLoopback, p1.port(), &serial), 0);
    // Released first, so an idle socket exists that the second selection could wrongly pick if the
    // port were not part of the match.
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
    // The test relies on nothing listening on port 1. A failed connection leaves the caller's
    // pointer null, and the log line's Count:0 shows that it took no place in the pool.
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
    // A thousand connections stay open at once, which can exceed the default number of descriptors
    // a process may hold.
    platform::raiseOpenFileLimit();
    ScratchDir dir;
    TestPeer::Options hold;
    // The sockets are only opened and held, with no request sent on them, so the peer has nothing
    // to serve.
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
            // Serials must run without a gap while the pool fills, not only when a socket is
            // reused.
            ASSERT_EQ(serial, last + 1);
        }
        last = serial;
    }
    CHSocketClient* s = nullptr;
    // With 1000 sockets busy, none can be reused and no further one may be opened, so selection
    // fails at once and leaves the pointer null.
    EXPECT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), -1202);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(dir.log().find(
                  "[Error] CTovSockets::SelectSocket(). ErrorCode:-1202, Count:1000, IP:127.0.0.1"),
              std::string::npos);
    ASSERT_EQ(pool.CreateSocket(&s, kLoopback, peer.port(), &serial), 0);
    // The refused selection used up no serial: the dedicated socket gets the number right after
    // that of the last busy one.
    EXPECT_EQ(serial, last + 1);
    EXPECT_TRUE(s->connected());
    EXPECT_EQ(pool.countFor(kLoopback, peer.port()), 1000);  // never enters the pool
    // The flag is true for the socket from CreateSocket and false for pooled ones.
    pool.ReleaseSocket(s, true);
    for (auto* b : busy) pool.RemoveSocket(b, false);
    EXPECT_EQ(pool.countFor(kLoopback, peer.port()), 0);
}

// A socket a thread gave back is idle for every thread: another takes it rather than opening
// one, and the first then takes it back from that one.
TEST(Pool, AThreadTakesTheSocketAnotherGaveBack) {
    TestPeer peer;
    CTovSockets pool;
    CHSocketClient* theirs = nullptr;
    uint32_t serial = 0;
    // Runs on a thread of its own. The join after each run orders its writes to theirs and serial
    // before the main thread reads them, so no lock is needed.
    const auto call = [&] {
        CHSocketClient* s = nullptr;
        ASSERT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), 0);
        theirs = s;
        pool.ReleaseSocket(s, false);
    };
    std::thread(call).join();
    int idle = 0;
    EXPECT_EQ(pool.countFor(kLoopback, peer.port(), &idle), 1);
    EXPECT_EQ(idle, 1);
    CHSocketClient* mine = nullptr;
    uint32_t next = 0;
    ASSERT_EQ(pool.SelectSocket(&mine, kLoopback, peer.port(), &next), 0);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(next, serial + 1);
    pool.countFor(kLoopback, peer.port(), &idle);
    EXPECT_EQ(idle, 0);
    pool.ReleaseSocket(mine, false);
    std::thread(call).join();
    EXPECT_EQ(theirs, mine);
    EXPECT_EQ(pool.countFor(kLoopback, peer.port(), &idle), 1);
    EXPECT_EQ(idle, 1);
    // All three calls, on two other threads and on this one, went over a single connection.
    EXPECT_EQ(peer.waitAccepted(1), 1);
}

// The socket of a thread that has ended ages like any idle one.
TEST(Pool, AnEndedThreadsSocketIsRetired) {
    TestPeer peer;
    CTovSockets pool;
    CHSocketClient* old = nullptr;
    uint32_t serial = 0;
    std::thread([&] {
        ASSERT_EQ(pool.SelectSocket(&old, kLoopback, peer.port(), &serial), 0);
        pool.ReleaseSocket(old, false);
    }).join();
    ClockOffset later(301);
    CHSocketClient* s = nullptr;
    ASSERT_EQ(pool.SelectSocket(&s, kLoopback, peer.port(), &serial), 0);
    // Starts at -1 so that the 0 expected below must have been written by countFor.
    int idle = -1;
    EXPECT_EQ(pool.countFor(kLoopback, peer.port(), &idle), 1);
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(peer.waitAccepted(2), 2);
    pool.ReleaseSocket(s, false);
}

// Many threads taking, giving back and dropping sockets, some holding two at once: no socket
// is ever handed to a second caller while the first has it, and the counts add up after.
TEST(Pool, ThreadsNeverShareASocket) {
    TestPeer peer;
    CTovSockets pool;
    std::mutex m;
    std::set<CHSocketClient*> busy;
    std::vector<uint32_t> serials;
    // The set mirrors which sockets are out. Inserting a pointer that is already there fails,
    // which means the pool gave one socket to two callers.
    const auto take = [&](CHSocketClient** s, uint32_t* serial) {
        ASSERT_EQ(pool.SelectSocket(s, kLoopback, peer.port(), serial), 0);
        std::lock_guard g(m);
        EXPECT_TRUE(busy.insert(*s).second) << "a socket serves two calls";
        serials.push_back(*serial);
    };
    // The socket leaves the set before it goes back to the pool. In the other order another thread
    // could select it and insert it while it was still listed, and the test would report sharing
    // that never happened.
    const auto giveBack = [&](CHSocketClient* s, bool drop) {
        {
            std::lock_guard g(m);
            busy.erase(s);
        }
        if (drop) {
            pool.RemoveSocket(s, false);
        } else {
            pool.ReleaseSocket(s, false);
        }
    };
    constexpr int kThreads = 8, kCalls = 400;
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            for (int i = 0; i < kCalls; ++i) {
                CHSocketClient *a = nullptr, *b = nullptr;
                uint32_t sa = 0, sb = 0;
                take(&a, &sa);
                // Adding n staggers the threads, so that they take second sockets and drop sockets
                // at different turns. When i + n is a multiple of 91, a thread drops one socket
                // while holding another.
                if ((i + n) % 7 == 0) take(&b, &sb);
                giveBack(a, (i + n) % 13 == 0);
                if (b != nullptr) giveBack(b, false);
            }
        });
    }
    for (auto& t : threads) t.join();
    int idle = 0;
    const int count = pool.countFor(kLoopback, peer.port(), &idle);
    EXPECT_EQ(idle, count);  // every socket left is idle
    EXPECT_GE(count, 1);
    // Threads append in whatever order they get the lock, so the serials must be sorted before
    // neighbours can be compared.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(std::adjacent_find(serials.begin(), serials.end()), serials.end());
    // With no duplicates, a span equal to the number of serials means no gap either. The loops
    // make 3200 first and 458 second selections, so the span must be 3658.
    EXPECT_EQ(serials.back() - serials.front() + 1, serials.size());
}
