// Reading a BLOB of several megabytes with TOV_GetBLob against a bare TCP client that reads the
// same reply pages from the same test peer: the difference is what the library adds (page
// checks, reassembly into the caller's buffer, the pooled socket and the reply checks).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "peer/fixtures.h"
#include "peer/test_peer.h"
#include "quirn/tov.h"
#include "transport/wire.h"

using namespace quirn;
using namespace quirn::test;

namespace {

constexpr uint32_t kBlobCommand = 74;
const QueryKey kKey{1, 1, 0};

std::vector<uint8_t> blobOf(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 17);
    return b;
}

// One peer for the whole run, answering the BLOB read with `bytes` of data.
struct Peer {
    TestPeer peer;
    size_t scripted = 0;
    void serve(size_t bytes) {
        if (scripted == bytes) return;
        peer.script(kBlobCommand, 0, ok(0, blobOf(bytes)));
        scripted = bytes;
    }
};
Peer& sharedPeer() {
    static Peer p;
    return p;
}

void BM_GetBLob(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    Peer& p = sharedPeer();
    p.serve(bytes);
    const LoginRecord login = loginRecord(u"bench", u"bench");
    TOV_HCONN h = 0;
    if (TOV_OpenConn(p.peer.address(), p.peer.port(), &login, &h) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<uint8_t> buf(bytes);
    for (auto _ : state) {
        const int32_t r =
            TOV_GetBLob(h, &kKey, 0, 0, 0, buf.data(), static_cast<int32_t>(bytes), 0);
        if (r != 0) {
            state.SkipWithError("TOV_GetBLob failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    TOV_CloseConn(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The bare client: one mode-1 request page, then the reply pages read straight into one flat
// buffer, with no checks at all.
class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends the BLOB read and reads the whole reply message into out; its length, or -1.
    int64_t read(uint8_t* out, size_t room) {
        constexpr int kBody = 28;
        uint8_t page[wire::kPageHeadLen + wire::kEmptyMessageSize + kBody] = {};
        uint8_t* msg = page + wire::kPageHeadLen;
        wire::MessageHeader mh;
        mh.commandWord = wire::commandWord(kBlobCommand, 0);
        mh.totalLength = wire::kEmptyMessageSize + kBody;
        mh.serial = ++serial_;
        wire::encodeHeader(mh, msg);
        std::memcpy(msg + wire::kMessageHeaderSize, &kKey, sizeof kKey);
        const int32_t size = static_cast<int32_t>(room);
        std::memcpy(msg + wire::kMessageHeaderSize + 24, &size, 4);
        wire::PageHeader ph;
        ph.wPageLen = static_cast<uint16_t>(mh.totalLength);
        ph.byMode = wire::kModeChecksum;
        ph.byNextMode = wire::kModeChecksum;
        ph.dwPageCount = 1;
        wire::protectPage(page, ph, wire::pageKey());
        if (!writeAll(page, sizeof page)) return -1;

        int64_t got = 0;
        uint32_t pages = 0, count = 1;
        while (pages < count) {
            uint8_t head[wire::kPageHeadLen];
            if (!readAll(head, sizeof head)) return -1;
            const wire::PageHeader h = wire::decodePageHeader(head);
            count = h.dwPageCount;
            if (static_cast<size_t>(got) + h.wPageLen > room) return -1;
            if (!readAll(out + got, h.wPageLen)) return -1;
            got += h.wPageLen;
            ++pages;
        }
        return got;
    }

  private:
    bool readAll(uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool writeAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    uint32_t serial_ = 0;
};

void BM_RawClientSamePages(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    Peer& p = sharedPeer();
    p.serve(bytes);
    RawClient client(p.peer.port());
    if (!client.connected()) {
        state.SkipWithError("connect failed");
        return;
    }
    // The whole message: its header, the data and the trailer.
    std::vector<uint8_t> buf(bytes + wire::kEmptyMessageSize);
    for (auto _ : state) {
        if (client.read(buf.data(), buf.size()) != static_cast<int64_t>(buf.size())) {
            state.SkipWithError("raw read failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Side by side for each size: the library, then the bare client.
BENCHMARK(BM_GetBLob)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawClientSamePages)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetBLob)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawClientSamePages)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
