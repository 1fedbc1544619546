// BLOB writes: TOV_SetBLob to the test peer against a bare TCP client that sends the same
// request pages to the same peer, so the difference is what the library adds on its road.
// The "MB" counter is the rate in megabytes (10^6 bytes) per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "peer/fixtures.h"
#include "peer/test_peer.h"
#include "proto/bytes.h"
#include "proto/wire.h"
#include "quirn/tov.h"

using namespace quirn;
using namespace quirn::test;
using namespace quirn::wire;

namespace {

// The record set key sent by both clients; the raw one copies its 12 bytes straight into the
// request.
constexpr QueryKey kKey{7, 40, 0xD1D2D3D4u};

// Fills the buffer from a xorshift generator with a fixed seed, so equal sizes give equal data in
// each benchmark. The seed must not be 0, since the generator would then yield only zeros.
std::vector<uint8_t> blobData(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 2463534242u;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// Reports the rate twice: in the library's own bytes-per-second figure and as "MB". For 100 writes
// of 1048576 bytes in one second the counter shows about 104.86.
void report(benchmark::State& state, size_t n) {
    const double bytes = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// Connection, login and test data are set up before the loop, so only the write and the clearing
// of the peer's requests are timed.
void BM_SetBlobLibrary(benchmark::State& state) {
    TestPeer peer;
    peer.script(75, 0, ok(0));
    const LoginRecord login = loginRecord(u"admin", u"secret");
    TOV_HCONN h = 0;
    if (TOV_OpenConn(peer.address(), peer.port(), &login, &h) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    const std::vector<uint8_t> data = blobData(static_cast<size_t>(state.range(0)));
    const int32_t n = static_cast<int32_t>(data.size());
    for (auto _ : state) {
        if (TOV_SetBLob(h, &kKey, 1, 2, 3, data.data(), n) != 0) {
            state.SkipWithError("TOV_SetBLob failed");
            break;
        }
        // The raw client's loop does this as well, so its cost falls on both sides of the
        // comparison.
        peer.clearRequests();
    }
    report(state, data.size());
    // Looked at once after the loop: a run whose calls all returned 0 still counts as failed if
    // the peer objected to a request.
    if (!peer.problems().empty()) state.SkipWithError("the peer found faults in the requests");
    TOV_CloseConn(h);
}

// A client with no library at all: one connected socket, the request built straight into
// checksum pages and written in large pieces, the reply pages read back.
class RawClient {
  public:
    // A failed connect leaves fd_ at -1, which connected() reports and the destructor respects.
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends the BLOB write request (75:0) and reads the reply; false on any failure. With
    // pageWaits each page goes out on its own after a wait for the socket, as the protocol's
    // sender does; without, the pages go out in large writes.
    bool setBlob(const uint8_t* data, int32_t n, bool pageWaits) {
        // The block is 28 bytes of fixed fields, the data, and one to four filler bytes. For n = 4
        // it is 36 bytes with 4 of filler, for n = 5 also 36 with 3, and for n = 7 it is 36 with
        // 1.
        const size_t block = 32 + 4 * static_cast<size_t>(n / 4);
        const size_t total = kMessageHeaderSize + block + kTrailerSize;
        // Holds the message header and the block's 28 fixed bytes, so the data itself is copied
        // only once, into its pages.
        uint8_t head[kMessageHeaderSize + 28] = {};
        MessageHeader h;
        h.commandWord = commandWord(75, 0);
        h.totalLength = static_cast<uint32_t>(total);
        h.serial = ++serial_;
        encodeHeader(h, head);
        uint8_t* blob = head + kMessageHeaderSize;
        std::memcpy(blob, &kKey, 12);
        putU32le(blob + 12, 1);
        putU32le(blob + 16, 2);
        putU32le(blob + 20, 3);
        putU32le(blob + 24, static_cast<uint32_t>(n));
        // The message as three pieces: head, data, then filler and trailer (all zero).
        const struct {
            const uint8_t* p;
            size_t len;
        } pieces[] = {{head, sizeof head},
                      {data, static_cast<size_t>(n)},
                      {nullptr, total - sizeof head - static_cast<size_t>(n)}};

        const uint32_t count = static_cast<uint32_t>((total + kPagePayload - 1) / kPagePayload);
        // Room for full pages; the bytes really used are counted in out.
        pages_.resize(static_cast<size_t>(count) * kPageSize);
        const PageKey key = pageKey();
        // piece and offset mark the read position in the message and carry over from page to page,
        // as a piece may end in the middle of one.
        size_t piece = 0, offset = 0, out = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // With pageWaits out stays 0, so each page is built over the one just sent; otherwise
            // the pages are packed one after another.
            uint8_t* page = pages_.data() + out;
            const size_t len =
                std::min<size_t>(kPagePayload, total - static_cast<size_t>(i) * kPagePayload);
            size_t filled = 0;
            while (filled < len) {
                // Takes what is left of the page or of the piece, whichever is less. The first
                // page of a large write gets the 52 bytes of head and then 952 bytes of data.
                const size_t take = std::min(len - filled, pieces[piece].len - offset);
                if (pieces[piece].p != nullptr)
                    std::memcpy(page + kPageHeadLen + filled, pieces[piece].p + offset, take);
                else
                    std::memset(page + kPageHeadLen + filled, 0, take);
                filled += take;
                offset += take;
                // Moves on as soon as a piece is used up; an empty piece, as with n = 0, is passed
                // over the same way.
                if (offset == pieces[piece].len) ++piece, offset = 0;
            }
            PageHeader ph;
            ph.wPageLen = static_cast<uint16_t>(len);
            ph.byNextMode = kModeChecksum;
            ph.byMode = kModeChecksum;
            ph.dwPageNo = i;
            ph.dwPageCount = count;
            // Has to follow the filling of the page, since the checksum includes the payload.
            protectPage(page, ph, key);
            if (pageWaits) {
                pollfd p{fd_, POLLIN | POLLOUT, 0};
                // A timeout or a poll error gives a result other than 1 and fails the request.
                if (::poll(&p, 1, 3000) != 1 || !writeAll(page, kPageHeadLen + len)) return false;
            } else {
                out += kPageHeadLen + len;
            }
        }
        if (!pageWaits && !writeAll(pages_.data(), out)) return false;
        pollfd p{fd_, POLLIN, 0};
        // Without pageWaits there is no time limit here; the first receive blocks until the reply
        // comes.
        if (pageWaits && ::poll(&p, 1, 1000) != 1) return false;
        return readReply();
    }

  private:
    // send may take only part of the data, so this goes on until all is handed over and retries
    // after a signal. MSG_NOSIGNAL turns a closed connection into an error return instead of a
    // SIGPIPE that would end the process.
    bool writeAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Returns true only with exactly n bytes read; a connection closed before that counts as a
    // failure.
    bool readAll(uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Reads the reply to its end so that the next request starts on an empty stream. count begins
    // at 1 to get the first page, whose head then gives the real number. The contents, including
    // any result code, are not looked at.
    bool readReply() {
        uint8_t page[kPageSize];
        uint32_t got = 0, count = 1;
        while (got < count) {
            if (!readAll(page, kPageHeadLen)) return false;
            const PageHeader ph = decodePageHeader(page);
            if (ph.wPageLen > kPagePayload || !readAll(page + kPageHeadLen, ph.wPageLen))
                return false;
            count = ph.dwPageCount;
            ++got;
        }
        return true;
    }

    int fd_ = -1;
    uint32_t serial_ = 0;
    // Kept between calls, so repeated writes of one size allocate only once.
    std::vector<uint8_t> pages_;
};

// The shared body of both raw benchmarks, with the same peer script, data and closing check as the
// library's run but no login.
void rawClient(benchmark::State& state, bool pageWaits) {
    TestPeer peer;
    peer.script(75, 0, ok(0));
    RawClient client(peer.port());
    if (!client.connected()) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::vector<uint8_t> data = blobData(static_cast<size_t>(state.range(0)));
    const int32_t n = static_cast<int32_t>(data.size());
    for (auto _ : state) {
        if (!client.setBlob(data.data(), n, pageWaits)) {
            state.SkipWithError("raw request failed");
            break;
        }
        peer.clearRequests();
    }
    report(state, data.size());
    if (!peer.problems().empty()) state.SkipWithError("the peer found faults in the requests");
}

void BM_SetBlobRawClient(benchmark::State& state) {
    rawClient(state, false);
}
// The raw client sending page by page with the waits the protocol's sender makes: what the
// library costs beyond this is its own work.
void BM_SetBlobRawClientPaged(benchmark::State& state) {
    rawClient(state, true);
}

// The sizes are 1, 4 and 16 MiB. Real time is used because much of a write is spent waiting on the
// socket, which this thread's CPU time would leave out.
BENCHMARK(BM_SetBlobLibrary)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBlobRawClient)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SetBlobRawClientPaged)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
