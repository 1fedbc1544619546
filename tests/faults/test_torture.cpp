// Threads at scale: 64 threads calling on one connection handle while other threads open and
// close handles of their own and the peer drops connections at random. Every call ends with a
// code the executor may give, every answer is the caller's own, and no handle is handed out
// while it is still open. QUIRN_TORTURE_CALLS sets the calls per thread (make torture: 10000).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "peer/fixtures.h"

using namespace quirn::test;

namespace {

constexpr int kThreads = 64;
constexpr int kHandleThreads = 4;

int callsPerThread() {
    const char* v = std::getenv("QUIRN_TORTURE_CALLS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 100;
}

bool allowed(int32_t r) {
    // A matching answer, or every attempt broken by the drops (-1201), or no connection to be
    // had at that moment (-1203).
    return r == 0 || r == -1201 || r == -1203;
}

TEST(Torture, SixtyFourThreadsOnOneHandleWhileHandlesComeAndGoAndTheServerDrops) {
    TestPeer peer;
    // Echoes the request's body: each caller can tell its own answer from anyone else's.
    peer.setHandler([](const Request& r) {
        if (r.main == 19 && r.sub == 0) {
            Response login = ok(0, std::vector<uint8_t>(132, 0x11));
            return login;
        }
        return ok(0, r.body);
    });
    const LoginRecord login = loginRecord(u"admin", u"secret");
    TOV_HCONN h = 0;
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);

    const int calls = callsPerThread();
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, broken{0}, wrong{0}, bad{0}, reused{0}, opened{0};

    std::mutex openLock;
    std::set<TOV_HCONN> open{h};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                const uint32_t tag[2] = {static_cast<uint32_t>(t), static_cast<uint32_t>(i)};
                uint8_t reply[16] = {};
                int32_t len = sizeof reply;
                const int32_t r = TOV_CommandEx(h, 200, 1, 5, reply, &len, tag, sizeof tag, 0,
                                                nullptr, 0, 0, nullptr, 0);
                if (!allowed(r)) {
                    ++bad;
                } else if (r == 0) {
                    if (len != static_cast<int32_t>(sizeof tag) ||
                        std::memcmp(reply, tag, sizeof tag) != 0)
                        ++wrong;
                } else {
                    ++broken;
                }
                ++done;
            }
        });
    }
    // Other handles open and close all the while; a new handle is never one still open.
    std::vector<std::thread> handles;
    for (int t = 0; t < kHandleThreads; ++t) {
        handles.emplace_back([&] {
            while (!stop) {
                TOV_HCONN other = 0;
                if (TOV_OpenConn(peer.address(), peer.port(), &login, &other) != 0 || other == 0)
                    continue;
                ++opened;
                {
                    std::lock_guard g(openLock);
                    if (!open.insert(other).second) ++reused;
                }
                std::this_thread::yield();
                {
                    std::lock_guard g(openLock);
                    open.erase(other);
                }
                TOV_CloseConn(other);
            }
        });
    }
    // The server drops every connection now and then, and forgets what it received.
    std::thread dropper([&] {
        std::mt19937 rng(17);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
            peer.dropConnections();
            peer.clearRequests();
        }
    });

    for (auto& t : threads) t.join();
    stop = true;
    for (auto& t : handles) t.join();
    dropper.join();

    EXPECT_EQ(done.load(), static_cast<long>(kThreads) * calls);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(reused.load(), 0);
    // The drops break some calls for good, but most get through on another attempt.
    EXPECT_LT(broken.load(), done.load() / 10);
    std::printf("%ld calls, %ld broken for good, %ld handles opened and closed\n", done.load(),
                broken.load(), opened.load());
    EXPECT_EQ(TOV_CloseConn(h), 0);
}

}  // namespace
