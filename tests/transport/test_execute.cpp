// Running one command: the reply-length rules, the serial and session checks, retries and waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "peer/fixtures.h"
#include "session/user_list.h"

using namespace quirn;
using namespace quirn::test;

namespace {

std::vector<uint8_t> tenBytes() {
    return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
}

}  // namespace

class Execute : public Connected {
  protected:
    // Runs 60:1 with the reply scripted as r, into a buffer of `room` bytes (or none).
    int32_t run(Response r, int32_t* len, bool withBuffer = true, int timeout = 5) {
        peer.scriptOnce(std::move(r));
        buf.assign(64, 0xEE);
        return TOV_CommandEx(h, 60, 1, timeout, withBuffer ? buf.data() : nullptr, len, nullptr, 0,
                             0, nullptr, 0, 0, nullptr, 0);
    }
    std::vector<uint8_t> buf;
};

TEST_F(Execute, ReplyLengthRules) {
    struct Case {
        const char* what;
        Response reply;
        int32_t room;
        bool withBuffer;
        int32_t result, lenAfter;
        int placed;  // data bytes expected at the start of the buffer
        int zeroAt;  // index of the zero byte after the data, or -1
        int untouchedFrom;
    };
    Response noData = ok(3);
    Response shortTotal = ok(4);
    shortTotal.totalLength = 20;
    Response negativeWithData = ok(-3024, tenBytes());
    const Case cases[] = {
        {"no data", noData, 16, true, 3, 0, 0, -1, 0},
        {"no data, no buffer", noData, 16, false, 3, 0, 0, -1, 0},
        {"totalLength below 28", shortTotal, 16, true, 4, 0, 0, -1, 0},
        {"10 bytes into 100", ok(0, tenBytes()), 30, true, 0, 10, 10, 10, 11},
        {"10 bytes into 10", ok(0, tenBytes()), 10, true, 0, 10, 10, -1, 10},
        {"10 bytes into 4", ok(0, tenBytes()), 4, true, -1107, 10, 0, -1, 0},
        {"10 bytes, no buffer", ok(0, tenBytes()), 16, false, -1107, 16, 0, -1, 0},
        {"10 bytes, count 0", ok(0, tenBytes()), 0, true, -1107, 0, 0, -1, 0},
        {"negative count", ok(0, tenBytes()), -5, true, -1107, 10, 0, -1, 0},
        {"a negative result still delivers its data", negativeWithData, 30, true, -3024, 10, 10, 10,
         11},
    };
    for (const Case& c : cases) {
        int32_t len = c.room;
        EXPECT_EQ(run(c.reply, &len, c.withBuffer), c.result) << c.what;
        EXPECT_EQ(len, c.lenAfter) << c.what;
        for (int i = 0; i < c.placed; ++i) EXPECT_EQ(buf[static_cast<size_t>(i)], i) << c.what;
        if (c.zeroAt >= 0) {
            EXPECT_EQ(buf[static_cast<size_t>(c.zeroAt)], 0) << c.what;
        }
        for (size_t i = static_cast<size_t>(c.untouchedFrom); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << c.what << " byte " << i;
    }
}

TEST_F(Execute, ATotalLengthBeyondWhatArrivedStaysInsideTheBuffer) {
    Response lying = ok(0, tenBytes());
    lying.totalLength = 28 + 40;
    int32_t len = 50;
    EXPECT_EQ(run(lying, &len), 0);
    EXPECT_EQ(len, 40);
    EXPECT_EQ(buf[40], 0);
    EXPECT_EQ(buf[50], 0xEE);
    lying.totalLength = 0x7FFFFFF0u;
    len = 50;
    EXPECT_EQ(run(lying, &len), -1107);
    EXPECT_EQ(len, 0x7FFFFFF0 - 28);
    for (size_t i = 50; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
}

TEST_F(Execute, AWrongSerialOrSessionIsRejectedAndTheSocketDropped) {
    Response wrongSerial = ok(0, tenBytes());
    wrongSerial.serial = 12345;
    int32_t len = 16;
    EXPECT_EQ(run(wrongSerial, &len), -1106);
    EXPECT_EQ(len, 16);
    const int connectionBefore = peer.lastRequest().connection;
    EXPECT_EQ(run(ok(), &len), 0);
    EXPECT_NE(peer.lastRequest().connection, connectionBefore);

    Response wrongSession = ok();
    wrongSession.session = std::array<uint32_t, 2>{1, 2};
    EXPECT_EQ(run(wrongSession, &len), -1106);
}

TEST_F(Execute, RequestBlocksAndSeparators) {
    int32_t len = 0;
    EXPECT_EQ(
        TOV_CommandEx(h, 0x10061, 0x20002, 5, nullptr, &len, "ab", 2, 1, nullptr, 0, 1, "c", 1), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 0x61u);  // only the low 16 bits travel
    EXPECT_EQ(r.sub, 2u);
    EXPECT_EQ(r.bodyText(),
              std::string("ab\0\0\0\0c", 7));  // a flag adds its zeros even after an empty block
    EXPECT_EQ(
        TOV_CommandEx(h, 61, 0, 5, nullptr, &len, "ignored", -3, 0, nullptr, 5, 0, nullptr, 0), 0);
    EXPECT_TRUE(peer.lastRequest().body.empty());  // blocks with no positive length are not read
}

TEST_F(Execute, TheBlockSpanHoldsOneMessageOfAtMostThreeBlocks) {
    const uint8_t a[] = {'a'}, b[] = {'b'}, c[] = {'c'}, d[] = {'d'};
    const Block four[] = {{a, 1}, {b, 1}, {c, 1}, {d, 1}};
    // One byte past what a message header can count; refused before a byte is read.
    const Block tooLong[] = {{a, INT32_MAX - 27}};
    const size_t before = peer.requestCount();
    EXPECT_EQ(userList().Execute(h, 60, 1, 5, nullptr, nullptr, four), -1100);
    EXPECT_EQ(userList().Execute(h, 60, 1, 5, nullptr, nullptr, tooLong), -1100);
    EXPECT_EQ(peer.requestCount(), before);
    // Each separator but the last block's goes out.
    const Block three[] = {{a, 1, true}, {b, 1, true}, {c, 1, true}};
    EXPECT_EQ(userList().Execute(h, 60, 1, 5, nullptr, nullptr, three), 0);
    EXPECT_EQ(peer.lastRequest().bodyText(), std::string("a\0\0b\0\0c", 7));
}

TEST(ExecuteFailures, AServerThatClosesEveryConnection) {
    TestPeer::Options closing;
    closing.closeOnAccept = true;
    TestPeer peer(closing);
    EXPECT_EQ(TOV_CheckServer(peer.address(), peer.port()), -1201);
    EXPECT_EQ(peer.waitAccepted(3), 3);
}

TEST(ExecuteFailures, NoServer) {
    EXPECT_EQ(TOV_CheckServer(u"127.0.0.1", 1), -1203);
}

TEST_F(Execute, ThreadsThatEndAfterOneCallEach) {
    // Each call's thread keeps its own I/O area, which goes when the thread ends: hundreds of
    // short-lived threads must each get a sound one and give it back.
    std::atomic<int> good{0};
    for (int round = 0; round < 40; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                uint8_t reply[16];
                int32_t len = sizeof reply;
                if (TOV_CommandEx(h, 62, 0, 5, reply, &len, "x", 1, 0, nullptr, 0, 0, nullptr, 0) ==
                    0)
                    ++good;
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(good.load(), 40 * 8);
}

TEST_F(Execute, AnUrgentByteNeverHoldsACallPastItsLimit) {
    // POSIX keeps the urgent byte out of the stream, so the call times out; Winsock reports it
    // in the exception set, which fails the exchange on every attempt. Either way the call ends
    // within its limit instead of blocking in a receive that nothing will complete.
    Response urgent;
    urgent.fault = Fault::kUrgentNoAnswer;
    peer.script(60, 1, urgent);
    buf.assign(64, 0xEE);
    int32_t len = 16;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t rc =
        TOV_CommandEx(h, 60, 1, 2, buf.data(), &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0);
    EXPECT_TRUE(rc == -1112 || rc == -1201) << rc;
    EXPECT_LT(secondsSince(t0), 3.8);
    peer.clearScripts();
}

TEST_F(Execute, AServerThatNeverAnswers) {
    Response silent;
    silent.fault = Fault::kNoAnswer;
    for (int timeout : {0, 2}) {
        int32_t len = 16;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run(silent, &len, true, timeout), -1112);
        const double took = secondsSince(t0);
        EXPECT_GE(took, timeout == 0 ? 0.95 : 1.95) << timeout;
        EXPECT_LT(took, timeout + 1.8) << timeout;
        EXPECT_EQ(len, 16);
    }
    // The socket that timed out is not used again: the next command opens another.
    const int before = peer.connectionsAccepted();
    int32_t len = 0;
    EXPECT_EQ(run(ok(), &len), 0);
    EXPECT_EQ(peer.connectionsAccepted(), before + 1);
}

TEST_F(Execute, ABrokenExchangeIsRetriedOnAnotherSocket) {
    Response close;
    close.fault = Fault::kCloseNow;
    peer.scriptOnce(close);
    peer.scriptOnce(close);
    int32_t len = 16;
    buf.assign(16, 0);
    EXPECT_EQ(TOV_CommandEx(h, 62, 0, 5, buf.data(), &len, "x", 1, 0, nullptr, 0, 0, nullptr, 0),
              0);
    const auto reqs = peer.requestsFor(62, 0);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[0].serial, reqs[1].serial);
    EXPECT_NE(reqs[1].connection, reqs[2].connection);
}
