// Batched sends and receives that read ahead, against peers that take or give bytes unevenly:
// a byte at a time, a few hundred and then nothing, replies cut at every kind of place, extra
// bytes after a reply, a stall in the middle of a batch, and signals during a send.
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "peer/fixtures.h"
#include "proto/bytes.h"
#include "proto/wire.h"
#include "transport/page_socket.h"

using namespace quirn;
using namespace quirn::test;

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// A peer of one connection that reads each request in receives of at most `chunk` bytes with a
// pause after each, checks its pages, keeps the message and answers it with `reply`.
class SlowReader {
  public:
    SlowReader(size_t chunk, int pauseUs, std::vector<uint8_t> reply = {})
        : chunk_(chunk), pauseUs_(pauseUs), reply_(std::move(reply)) {
        listen_ = net::listenLoopback(4, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowReader() {
        stop_ = true;
        thread_.join();
        net::closeSocket(listen_);
    }
    uint16_t port() const { return port_; }
    // The messages received (header, body and trailer), once the thread is done with them.
    std::vector<std::vector<uint8_t>> messages() {
        std::lock_guard g(lock_);
        return messages_;
    }
    std::vector<std::string> problems() {
        std::lock_guard g(lock_);
        return problems_;
    }

  private:
    bool readSome(net::Socket fd, uint8_t* p, size_t n) {
        while (n > 0 && !stop_) {
            if (!net::waitReadable(fd, 100)) continue;
            const long r = net::recvSome(fd, p, std::min(n, chunk_));
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
            if (pauseUs_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs_));
        }
        return n == 0;
    }
    void run() {
        while (!stop_ && !net::waitReadable(listen_, 100)) {
        }
        if (stop_) return;
        const net::Socket fd = net::acceptOne(listen_);
        if (fd == net::kNoSocket) return;
        net::setReceiveBuffer(fd, 4096);
        const wire::PageKey key = wire::pageKey();
        while (!stop_) {
            std::vector<uint8_t> message;
            uint32_t pages = 0, count = 0;
            do {
                uint8_t page[wire::kPageSize];
                if (!readSome(fd, page, wire::kPageHeadLen)) goto done;
                const wire::PageHeader ph = wire::decodePageHeader(page);
                uint8_t mode = 0;
                if (ph.wPageLen > wire::kPagePayload ||
                    !readSome(fd, page + wire::kPageHeadLen, ph.wPageLen))
                    goto done;
                if (!wire::checkPage(page, ph, mode, key) || ph.dwPageNo != pages)
                    problem("page " + std::to_string(pages) + " is wrong");
                message.insert(message.end(), page + wire::kPageHeadLen,
                               page + wire::kPageHeadLen + ph.wPageLen);
                count = ph.dwPageCount;
                ++pages;
            } while (pages < count);
            const wire::MessageHeader h = wire::decodeHeader(message.data());
            if (h.totalLength != message.size()) problem("totalLength does not match");
            {
                std::lock_guard g(lock_);
                messages_.push_back(message);
            }
            const uint32_t session[2] = {h.session[0], h.session[1]};
            const std::vector<uint8_t> bytes = encodeReply(ok(0, reply_), h.serial, session);
            if (!writeFull(fd, bytes.data(), bytes.size())) break;
        }
    done:
        net::closeSocket(fd);
    }
    void problem(const std::string& what) {
        std::lock_guard g(lock_);
        problems_.push_back(what);
    }

    size_t chunk_;
    int pauseUs_;
    std::vector<uint8_t> reply_;
    net::Socket listen_ = net::kNoSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> messages_;
    std::vector<std::string> problems_;
};

struct Exchange {
    int sent = 0, waited = 0, received = 0;
    uint8_t header[28] = {};
    std::vector<uint8_t> data;
    int32_t capacity = 0;
};

// One request (50:0 with block 1 and block 2, the first flagged) and its reply.
Exchange exchange(CHSocketClient& c, const std::vector<uint8_t>& b1, const std::vector<uint8_t>& b2,
                  int32_t capacity) {
    Exchange x;
    uint8_t header[24];
    wire::MessageHeader h;
    h.commandWord = wire::commandWord(50, 0);
    h.serial = 5;
    wire::encodeHeader(h, header);
    const Block blocks[] = {{b1.data(), static_cast<int32_t>(b1.size()), true},
                            {b2.data(), static_cast<int32_t>(b2.size())}};
    c.SetRequest(blocks, header);
    x.sent = c.Send2();
    if (x.sent != 0) return x;
    x.waited = c.WaitReadable(5);
    if (x.waited != 0) return x;
    x.data.assign(static_cast<size_t>(capacity) + 16, 0xEE);
    x.capacity = capacity;
    x.received = c.Recv2(x.header, x.data.data(), &x.capacity);
    return x;
}

std::vector<uint8_t> messageOf(const std::vector<uint8_t>& b1, const std::vector<uint8_t>& b2) {
    std::vector<uint8_t> m = b1;
    m.push_back(0);
    m.push_back(0);
    m.insert(m.end(), b2.begin(), b2.end());
    return m;
}

void shrinkSendBuffer(CHSocketClient& c) {
    net::setSendBuffer(c.handle(), 4096);
}

}  // namespace

TEST(Batching, PeersThatTakeLittleAtATime) {
    struct Case {
        const char* what;
        size_t chunk;
        int pauseUs;
        size_t len1, len2;
    };
    const Case cases[] = {
        {"one byte at a time", 1, 0, 1500, 1700},
        {"a few hundred bytes, then full", 300, 200, 30000, 20001},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::vector<uint8_t> reply = pattern(5000, 3);
        SlowReader peer(k.chunk, k.pauseUs, reply);
        CHSocketClient c;
        ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
        shrinkSendBuffer(c);
        const auto b1 = pattern(k.len1, 1), b2 = pattern(k.len2, 2);
        // The first exchange goes out enciphered (mode 0, pages built in a buffer), the second
        // in mode 1, with whole pages sent straight from the blocks.
        for (int round = 0; round < 2; ++round) {
            const Exchange x = exchange(c, b1, b2, 8000);
            ASSERT_EQ(x.sent, 0);
            ASSERT_EQ(x.received, 0);
            EXPECT_EQ(std::vector<uint8_t>(x.data.begin(), x.data.begin() + 5000), reply);
        }
        const auto got = peer.messages();
        ASSERT_EQ(got.size(), 2u);
        const std::vector<uint8_t> want = messageOf(b1, b2);
        for (const auto& m : got) {
            ASSERT_EQ(m.size(), 24 + want.size() + 4);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), m.begin() + 24));
        }
        EXPECT_TRUE(peer.problems().empty());
        c.Close();
    }
}

TEST(Batching, RepliesCutAnywhere) {
    struct Case {
        const char* what;
        int segmentBytes;
        int pauseMs;
    };
    // 64 pages at once; in pieces that split every page header somewhere else; in pieces of a
    // page and a bit, so each header arrives in two parts.
    const Case cases[] = {
        {"in one segment", 0, 0},
        {"segments of 13 bytes", 13, 0},
        {"segments splitting each header", 1030, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TestPeer peer;
        CHSocketClient c;
        ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
        Response r = ok(9, pattern(64 * 1004 - 28, 7));
        r.segmentBytes = k.segmentBytes;
        r.segmentPauseMs = k.pauseMs;
        peer.scriptOnce(r);
        const int32_t room = static_cast<int32_t>(r.data.size()) + 4;
        const Exchange x = exchange(c, {1, 2, 3}, {}, room);
        ASSERT_EQ(x.received, 0);
        EXPECT_EQ(x.capacity, 64 * 1004);
        EXPECT_EQ(static_cast<int32_t>(wire::getU32le(x.header + 4)), 9);
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), x.data.begin()));
        for (size_t i = static_cast<size_t>(room); i < x.data.size(); ++i)
            ASSERT_EQ(x.data[i], 0xEE);
        // The socket is still in step: a second exchange on it works.
        peer.scriptOnce(ok(0, {4, 5}));
        EXPECT_EQ(exchange(c, {}, {}, 16).received, 0);
        c.Close();
    }
}

TEST(Batching, BytesAfterTheLastPageMakeTheSocketStale) {
    // Pages of the stated lengths for one reply message of `data`; the caller may make them
    // break the rule that every page but the last is full.
    const auto pagesOf = [](const std::vector<uint8_t>& data, const std::vector<uint16_t>& lens,
                            uint32_t serial) {
        std::vector<uint8_t> msg(24 + data.size() + 4, 0);
        wire::MessageHeader h;
        h.totalLength = static_cast<uint32_t>(msg.size());
        h.serial = serial;
        wire::encodeHeader(h, msg.data());
        std::copy(data.begin(), data.end(), msg.begin() + 24);
        std::vector<uint8_t> out;
        size_t off = 0;
        for (size_t i = 0; i < lens.size(); ++i) {
            uint8_t page[wire::kPageSize];
            std::memcpy(page + 20, msg.data() + off, lens[i]);
            off += lens[i];
            wire::PageHeader ph;
            ph.wPageLen = lens[i];
            ph.byMode = wire::kModeChecksum;
            ph.dwPageNo = static_cast<uint32_t>(i);
            ph.dwPageCount = static_cast<uint32_t>(lens.size());
            wire::protectPage(page, ph, wire::pageKey());
            out.insert(out.end(), page, page + 20 + lens[i]);
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<uint16_t> lens;  // empty: the pages as a server cuts them
    };
    const std::vector<uint8_t> data = pattern(2500, 9);
    const Case cases[] = {
        {"pages as cut by the rule", {}},
        // Pages that add up to less than totalLength: a reader trusting the page rule reads on
        // past the reply's end, into the unasked bytes.
        {"pages shorter than the header says", {1004, 100, 100}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir dir;
        TestPeer peer;
        CHSocketClient c;
        ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
        Response r = ok(0, data);
        r.mutate = [&](std::vector<uint8_t>& bytes) {
            if (!k.lens.empty()) bytes = pagesOf(data, k.lens, wire::getU32le(bytes.data() + 32));
            bytes.insert(bytes.end(), 40, 0x77);  // unasked bytes, sent with the reply
        };
        peer.scriptOnce(r);
        const Exchange x = exchange(c, {1}, {}, 3000);
        ASSERT_EQ(x.received, 0);
        if (k.lens.empty()) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), x.data.begin()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t before = peer.requestCount();
        EXPECT_EQ(exchange(c, {2}, {}, 16).sent, -2);
        EXPECT_EQ(peer.requestCount(), before);
        EXPECT_NE(dir.log().find("[Exception] CHSocketClient::Send2(), Can recv read error"),
                  std::string::npos);
        c.Close();
    }
}

TEST(Batching, APeerStallingMidBatchFailsTheSendInTime) {
    TestPeer::Options hold;
    hold.serve = false;  // accepts, never reads
    TestPeer peer(hold);
    CHSocketClient c;
    ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
    shrinkSendBuffer(c);
    const auto big = pattern(8 << 20, 4);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(c, big, {}, 16).sent, -2);
    const double took = secondsSince(t0);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 4.5);
    c.Close();
}

// Signals that interrupt a send (EINTR) are a POSIX matter: Winsock calls are not interrupted.
#if !defined(_WIN32)
namespace {
std::atomic<int> g_signals{0};
void countSignal(int) {
    g_signals.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

TEST(Batching, SignalsDuringASendRepeatNothing) {
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: interrupted calls come back with EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    SlowReader peer(2048, 100, {1, 2, 3});
    CHSocketClient c;
    ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
    shrinkSendBuffer(c);
    const auto b1 = pattern(100000, 5), b2 = pattern(1234, 6);
    std::atomic<bool> done{false};
    const pthread_t sender = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(sender, SIGUSR1);
            ::usleep(300);
        }
    });
    Exchange x[2];
    for (auto& one : x) one = exchange(c, b1, b2, 16);
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_GT(g_signals.load(), 10);
    const std::vector<uint8_t> want = messageOf(b1, b2);
    const auto got = peer.messages();
    ASSERT_EQ(got.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(x[i].sent, 0);
        EXPECT_EQ(x[i].received, 0);
        ASSERT_EQ(got[static_cast<size_t>(i)].size(), 24 + want.size() + 4);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got[static_cast<size_t>(i)].begin() + 24));
    }
    EXPECT_TRUE(peer.problems().empty());
    c.Close();
}
#endif
