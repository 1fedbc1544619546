// Every socket call of an exchange failed in turn (through the LD_PRELOAD shim of
// syscall_faults.c): a one-page and a multi-page command and a login, each call number n with
// each errno a socket call can give and as a 1-byte send or receive. The call ends within its
// time limit with a code the executor may give for it, leaks no descriptor, and sends the
// request again only where the executor retries after it was complete.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "peer/fixtures.h"

using namespace quirn::test;

namespace {

constexpr int kShort = -1;  // QUIRN_FAULT_SHORT of the shim

struct Shim {
    void (*arm)(long, int) = nullptr;
    long (*disarm)() = nullptr;
    int (*hit)() = nullptr;
    long (*lookups)() = nullptr;
    Shim() {
        lookups = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "quirn_faults_lookups"));
        arm = reinterpret_cast<void (*)(long, int)>(dlsym(RTLD_DEFAULT, "quirn_faults_arm"));
        disarm = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "quirn_faults_disarm"));
        hit = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "quirn_faults_hit"));
    }
    bool loaded() const {
        return arm != nullptr && disarm != nullptr && hit != nullptr && lookups != nullptr;
    }
};

enum Call { kNone, kSocket, kConnect, kSend, kRecv, kPoll };

struct Fault {
    const char* name;
    int what;
};
const Fault kFaults[] = {{"EINTR", EINTR}, {"EAGAIN", EAGAIN},   {"ECONNRESET", ECONNRESET},
                         {"EPIPE", EPIPE}, {"ENOBUFS", ENOBUFS}, {"EMFILE", EMFILE},
                         {"short", kShort}};

// Client sockets of this process connected to the peer's port.
int clientSocketsTo(uint16_t port) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == dirfd(d)) continue;
        sockaddr_in peer{}, self{};
        socklen_t pl = sizeof peer, sl = sizeof self;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) continue;
        if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
            ntohs(self.sin_port) != port)
            ++n;
    }
    closedir(d);
    return n;
}

// A fault a correct client absorbs without a second attempt: an interrupted send, receive or
// wait is repeated, a short send or receive continued, and a receive that would block waits.
bool transparent(const Fault& f, int call) {
    if (f.what == EINTR) return call == kSend || call == kRecv || call == kPoll;
    if (f.what == kShort) return call == kSend || call == kRecv;
    if (f.what == EAGAIN) return call == kRecv;
    return false;
}

class SyscallFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!shim.loaded()) GTEST_SKIP() << "the fault shim is not preloaded";
    }
    Shim shim;
    TestPeer peer;

    // Runs call once for every fault at every socket call of a clean run; main:sub is the
    // command whose requests the peer counts.
    void loop(const char* what, const std::function<int32_t()>& call, uint32_t main, uint32_t sub) {
        // A clean run counts the calls of the exchange and leaves the pool as every run does.
        ASSERT_EQ(call(), 0) << what;
        shim.arm(0, 0);
        ASSERT_EQ(call(), 0) << what;
        const long points = shim.disarm();
        ASSERT_GE(points, 2) << what;  // a send and a receive at least
        const int sockets = clientSocketsTo(peer.port());
        int tried = 0;
        for (const Fault& f : kFaults) {
            for (long n = 1; n <= points; ++n) {
                SCOPED_TRACE(std::string(what) + ": " + f.name + " at call " + std::to_string(n));
                // A socket the last run gave up on may still hold a request the peer has yet
                // to read: it counts for that run, so wait until the peer has closed its side.
                for (int i = 0; i < 500 && peer.openConnections() > clientSocketsTo(peer.port());
                     ++i)
                    usleep(1000);
                const size_t before = peer.requestsFor(main, sub).size();
                const auto t0 = std::chrono::steady_clock::now();
                shim.arm(n, f.what);
                const int32_t r = call();
                shim.disarm();
                const int hitCall = shim.hit();
                EXPECT_LT(secondsSince(t0), 5.0);
                ASSERT_NE(hitCall, kNone);
                ++tried;
                const size_t sent = peer.requestsFor(main, sub).size() - before;
                if (transparent(f, hitCall)) {
                    EXPECT_EQ(r, 0);
                    EXPECT_EQ(sent, 1u);
                } else {
                    // The pool could not connect (-1203), or the attempt failed and a retry
                    // on another socket succeeded.
                    EXPECT_TRUE(r == 0 || r == -1203) << r;
                    // A request goes out again only when the failed attempt had sent it whole.
                    if (hitCall == kSocket || hitCall == kConnect || hitCall == kSend)
                        EXPECT_LE(sent, 1u);
                    else
                        EXPECT_LE(sent, 2u);
                }
                // The failed socket is closed; the pool holds what it held after a clean call.
                for (int i = 0; i < 100 && clientSocketsTo(peer.port()) > sockets; ++i)
                    usleep(1000);
                EXPECT_LE(clientSocketsTo(peer.port()), sockets);
            }
        }
        RecordProperty(std::string(what) + "_fault_points", tried);
        std::printf("%s: %ld socket calls, %d fault points tried\n", what, points, tried);
    }
};

TEST_F(SyscallFaults, OnePageAndMultiPageCommands) {
    const LoginRecord login = loginRecord(u"admin", u"secret");
    TOV_HCONN h = 0;
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);

    peer.script(200, 1, ok(0, std::vector<uint8_t>(10, 0x42)));
    const std::vector<uint8_t> small(10, 0x11);
    loop(
        "one page",
        [&] {
            uint8_t reply[64];
            int32_t len = sizeof reply;
            return TOV_CommandEx(h, 200, 1, 2, reply, &len, small.data(),
                                 static_cast<int32_t>(small.size()), 0, nullptr, 0, 0, nullptr, 0);
        },
        200, 1);

    // About five pages each way.
    std::vector<uint8_t> big(5000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    peer.script(200, 2, ok(0, big));
    loop(
        "multi page",
        [&] {
            std::vector<uint8_t> reply(6000);
            int32_t len = static_cast<int32_t>(reply.size());
            const int32_t r =
                TOV_CommandEx(h, 200, 2, 2, reply.data(), &len, big.data(),
                              static_cast<int32_t>(big.size()), 0, nullptr, 0, 0, nullptr, 0);
            if (r == 0 && (len != 5000 || !std::equal(big.begin(), big.end(), reply.begin())))
                return -9999;  // a reply that arrived damaged
            return r;
        },
        200, 2);
    EXPECT_TRUE(peer.problems().empty());
    TOV_CloseConn(h);
}

// The login block carries this machine's address: it comes from the routes towards the server,
// never from a name lookup (a host name that does not resolve, with a slow name server, would
// hold up every login by seconds). The first login of the process is the one that finds it.
TEST_F(SyscallFaults, ALoginLooksUpNoName) {
    const LoginRecord login = loginRecord(u"admin", u"secret");
    const long before = shim.lookups();
    for (int i = 0; i < 2; ++i) {
        TOV_HCONN h = 0;
        ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);
        TOV_CloseConn(h);
    }
    EXPECT_EQ(shim.lookups(), before);
    const auto logins = peer.requestsFor(19, 0);
    ASSERT_FALSE(logins.empty());
    // The address stands after the name (64 bytes) and the password (32 bytes).
    const auto& body = logins.front().body;
    ASSERT_GE(body.size(), 112u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data()) + 96), "127.0.0.1");
}

TEST_F(SyscallFaults, LoginOnAPooledAndOnANewSocket) {
    const LoginRecord login = loginRecord(u"admin", u"secret");
    const auto loginAndOut = [&] {
        TOV_HCONN h = 0;
        const int32_t r = TOV_OpenConn(peer.address(), peer.port(), &login, &h);
        if (r == 0 && h == 0) return -9999;
        if (h != 0) TOV_CloseConn(h);
        return r;
    };
    loop("login", loginAndOut, 19, 0);
    // The peer closes the idle pooled socket first: the login finds it gone and connects anew,
    // so socket() and connect() are among the calls failed.
    loop(
        "login after the server closed the pooled socket",
        [&] {
            peer.dropConnections();
            for (int i = 0; i < 200 && peer.openConnections() > 0; ++i) usleep(1000);
            return loginAndOut();
        },
        19, 0);
}

}  // namespace
