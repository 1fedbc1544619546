// The page socket against the test peer: connecting, sending pages, receiving replies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peer/fixtures.h"
#include "proto/bytes.h"
#include "proto/wire.h"
#include "transport/page_socket.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Tests CHSocketClient on its own, below the exported calls. After InitSocket, exchange() encodes
// a header, hands over the request, sends it, waits for the reply and receives it, stopping at the
// first step that fails; the codes land in an Exchange, where steps not reached stay 0. The socket
// carries its page mode from one exchange to the next: it starts in mode 0, and a good reply sets
// the mode that follows. A test that needs mode 1 must therefore complete one exchange first.
struct Exchange {
    int sent = 0, waited = 0, received = 0;
    uint8_t header[28] = {};
    std::vector<uint8_t> data;
    int32_t capacity = 0;
};

// One request (command 50:0 with the given body) and its reply on a connected client.
Exchange exchange(CHSocketClient& c, const std::vector<uint8_t>& body, int32_t capacity = 4096) {
    Exchange x;
    uint8_t header[24];
    wire::MessageHeader h;
    h.commandWord = wire::commandWord(50, 0);
    h.serial = 77;
    wire::encodeHeader(h, header);
    const Block blocks[] = {{body.data(), static_cast<int32_t>(body.size())}};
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

// Holds a connect timeout for one scope. The destructor restores 3 seconds even when a failed
// ASSERT leaves the test early, so the setting cannot leak into later tests.
struct ConnectTimeout {
    explicit ConnectTimeout(int s) { setConnectTimeoutSeconds(s); }
    ~ConnectTimeout() { setConnectTimeoutSeconds(3); }
};

}  // namespace

TEST(PageSocket, ConnectTimesOutWhenNobodyAccepts) {
    // A listener whose accept queue is full drops further connection attempts.
    uint16_t port = 0;
    const net::Socket l = net::listenLoopback(0, &port);
    ASSERT_NE(l, net::kNoSocket);
    std::vector<net::Socket> fillers;
    // These connections are never accepted; they occupy the queue so that the client's own attempt
    // gets no answer.
    for (int i = 0; i < 4; ++i) fillers.push_back(net::connectPending(port));
    ConnectTimeout timeout(1);
    CHSocketClient c;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.InitSocket("127.0.0.1", port), -2);
    const double took = secondsSince(t0);
    // A refused connection also gives -2, so the elapsed time is what shows that the one second
    // limit ran out.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5);
    EXPECT_FALSE(c.connected());
    for (net::Socket f : fillers) net::closeSocket(f);
    net::closeSocket(l);
}

TEST(PageSocket, RefusedAndMalformedAddressesFail) {
    CHSocketClient c;
    EXPECT_EQ(c.InitSocket("127.0.0.1", 1), -2);
    EXPECT_EQ(c.InitSocket("not an address", 80), -2);
}

TEST(PageSocket, RequestPagesInModeZero) {
    TestPeer peer;
    CHSocketClient c;
    ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
    EXPECT_EQ(c.pageMode(), 0);
    // The 28 bytes are the 24-byte header and the 4-byte trailer, which makes the message 5000
    // bytes long.
    const std::vector<uint8_t> body(5000 - 28, 0x33);
    peer.scriptOnce(ok(0, {1, 2, 3}));
    const Exchange x = exchange(c, body);
    ASSERT_EQ(x.received, 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.pageMode, 0);
    EXPECT_EQ(r.nextMode, 1);  // the client always asks for mode 1
    // The message is cut without regard to header, body or trailer: four pages of 1004 bytes make
    // 4016, and the last takes the remaining 984.
    EXPECT_EQ(r.pageLens, (std::vector<uint16_t>{1004, 1004, 1004, 1004, 984}));
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.totalLength, 5000u);
    EXPECT_EQ(r.trailer, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(x.capacity, 31);   // the whole message: 24 + 3 + 4
    EXPECT_EQ(c.pageMode(), 1);  // the reply asked for mode 1
    EXPECT_TRUE(peer.problems().empty());
    c.Close();
}

TEST(PageSocket, ReplyModesAndNextModes) {
    struct Case {
        const char* what;
        uint8_t mode, nextMode;
        Fault fault;
        int result;
        uint8_t modeAfter;
    };
    // Before each scripted reply the socket is in mode 1. A good reply moves it to the mode asked
    // for, with 7 taken as 1. Among the rejected replies, the mode 2 page leaves it at 0 and the
    // others leave it at 1.
    const Case cases[] = {
        {"mode 0 reply", 0, 1, Fault::kNone, 0, 1},
        {"mode 1 reply asking for mode 0", 1, 0, Fault::kNone, 0, 0},
        {"next mode 7 counts as 1", 1, 7, Fault::kNone, 0, 1},
        {"mode 2 page is rejected", 1, 1, Fault::kMode2, -2, 0},
        {"bad CRC", 0, 1, Fault::kBadCrc, -2, 1},
        {"bad CRC of the deciphered payload", 0, 1, Fault::kBadPlainCrc, -2, 1},
        {"bad checksum", 1, 1, Fault::kBadChecksum, -2, 1},
        {"oversized page", 1, 1, Fault::kOversizedPage, -2, 1},
        {"pages out of order", 1, 1, Fault::kPagesOutOfOrder, -2, 1},
        {"page count 0", 1, 1, Fault::kZeroPageCount, -2, 1},
        {"page count changes", 1, 1, Fault::kChangingPageCount, -2, 1},
        {"first page shorter than a header", 1, 1, Fault::kShortFirstPage, -2, 1},
    };
    for (const Case& k : cases) {
        // A new log directory, peer and socket for each row keep an earlier row's error line or
        // page mode from satisfying this one.
        ScratchDir dir;
        TestPeer peer;
        CHSocketClient c;
        ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
        ASSERT_EQ(exchange(c, {9}).received, 0);  // first exchange: socket now in mode 1
        // With pages of 1004 bytes, as in the request test, 3028 bytes need four pages, so the
        // faults in page order and page count have several pages to act on.
        Response r = ok(0, std::vector<uint8_t>(3000, 0x44));
        r.mode = k.mode;
        r.nextMode = k.nextMode;
        r.fault = k.fault;
        peer.scriptOnce(r);
        const Exchange x = exchange(c, {1, 2});
        EXPECT_EQ(x.received, k.result) << k.what;
        EXPECT_EQ(c.pageMode(), k.modeAfter) << k.what;
        if (k.result == 0) {
            EXPECT_EQ(std::vector<uint8_t>(x.data.begin(), x.data.begin() + 3000), r.data)
                << k.what;
        } else {
            EXPECT_NE(dir.log().find("[Error] CHSocketClient::Recv2()  failed."), std::string::npos)
                << k.what;
        }
        // Checked for rejected replies too: a malformed page must not write beyond the 4096 bytes
        // offered.
        for (size_t i = 4096; i < x.data.size(); ++i) ASSERT_EQ(x.data[i], 0xEE) << k.what;
        c.Close();
    }
}

TEST(PageSocket, PagesArrivingInManySegments) {
    TestPeer peer;
    CHSocketClient c;
    ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
    Response r = ok(7, std::vector<uint8_t>(2500));
    // The values count up and wrap at 256, so a lost, repeated or misplaced segment shows in the
    // comparison.
    for (size_t i = 0; i < r.data.size(); ++i) r.data[i] = static_cast<uint8_t>(i);
    // Segments of 7 bytes are far smaller than a page, so the receive has to put each page
    // together from many partial reads.
    r.segmentBytes = 7;
    r.segmentPauseMs = 1;
    peer.scriptOnce(r);
    const Exchange x = exchange(c, {});
    ASSERT_EQ(x.received, 0);
    EXPECT_EQ(static_cast<int32_t>(wire::getU32le(x.header + 4)), 7);
    EXPECT_EQ(std::vector<uint8_t>(x.data.begin(), x.data.begin() + 2500), r.data);
    c.Close();
}

TEST(PageSocket, AStallInsideAPageFailsTheReceive) {
    ScratchDir dir;
    TestPeer peer;
    CHSocketClient c;
    ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
    Response r = ok(0, {1, 2, 3});
    // The pause comes after the page has begun, so WaitReadable succeeds and it is Recv2 that has
    // to give up.
    r.stallInPageMs = 3600;
    peer.scriptOnce(r);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(c, {}).received, -2);
    // The lower bound shows that the receive waits close to 3 seconds before failing, rather than
    // at the first gap.
    EXPECT_GE(secondsSince(t0), 2.9);
    EXPECT_NE(dir.log().find("[Error] CHSocketClient::Recv2()  failed."), std::string::npos);
    c.Close();
}

TEST(PageSocket, PeerClosingDuringTheReceive) {
    TestPeer peer;
    CHSocketClient c;
    ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
    Response r;
    r.fault = Fault::kCloseMidPage;
    peer.scriptOnce(r);
    // A close by the peer has its own code, distinct from the -2 of a stall or a malformed page.
    EXPECT_EQ(exchange(c, {}).received, -4);
    c.Close();
}

TEST(PageSocket, AStaleSocketIsDetectedBeforeSending) {
    ScratchDir dir;
    TestPeer peer;
    CHSocketClient c;
    ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
    ASSERT_EQ(exchange(c, {}).received, 0);
    peer.dropConnections();
    // Gives the close time to reach the client, since Send2 can notice only what has already
    // arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t before = peer.requestCount();
    EXPECT_EQ(exchange(c, {1}).sent, -2);
    EXPECT_NE(dir.log().find("[Exception] CHSocketClient::Send2(), Can recv read error"),
              std::string::npos);
    // The failure comes before the peer has received any request, so the command cannot have run
    // and can be sent again on another socket.
    EXPECT_EQ(peer.requestCount(), before);
    c.Close();
}

TEST(PageSocket, WaitReadableTimesOut) {
    TestPeer peer;
    CHSocketClient c;
    ASSERT_EQ(c.InitSocket("127.0.0.1", peer.port()), 0);
    // Nothing was sent, so no reply is due and the one second wait runs out with -3.
    EXPECT_EQ(c.WaitReadable(1), -3);
    c.Close();
    EXPECT_FALSE(c.connected());
}
