// One command's round trip through the library against the same exchange by a raw TCP client,
// both talking to the same fake server in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>

#include "bench_server.h"
#include "quirn/tov.h"

using quirn::bench::BenchServer;
using quirn::bench::RawClient;

namespace {

constexpr size_t kRequestBody = 100;

// One server per reply size for the whole run, so both clients meet the same one.
BenchServer& serverFor(size_t replyData) {
    static std::mutex lock;
    static std::map<size_t, std::unique_ptr<BenchServer>> servers;
    std::lock_guard g(lock);
    auto& s = servers[replyData];
    if (!s) s = std::make_unique<BenchServer>(replyData);
    return *s;
}

TOV_HCONN loginTo(BenchServer& server) {
    LoginRecord login{};
    login.szUser[0] = u'b';
    TOV_HCONN h = 0;
    TOV_OpenConn(u"127.0.0.1", server.port(), &login, &h);
    return h;
}

// Reply data sizes for one, five and 64 pages.
size_t replyBytes(int pages) {
    return pages * 1004 - 28;
}

void BM_Library(benchmark::State& state) {
    BenchServer& server = serverFor(replyBytes(static_cast<int>(state.range(0))));
    static std::map<uint16_t, TOV_HCONN> handles;
    static std::mutex lock;
    TOV_HCONN h;
    {
        std::lock_guard g(lock);
        auto& slot = handles[server.port()];
        if (slot == 0) slot = loginTo(server);
        h = slot;
    }
    std::vector<uint8_t> body(kRequestBody, 7),
        reply(replyBytes(static_cast<int>(state.range(0))) + 1);
    for (auto _ : state) {
        int32_t len = static_cast<int32_t>(reply.size());
        const int32_t r =
            TOV_CommandEx(h, 50, 0, 5, reply.data(), &len, body.data(),
                          static_cast<int32_t>(body.size()), 0, nullptr, 0, 0, nullptr, 0);
        if (r != 0) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size() - 1));
}

enum class Raw { kPaged, kWithWaits, kLargeReads };

void rawClient(benchmark::State& state, Raw how) {
    BenchServer& server = serverFor(replyBytes(static_cast<int>(state.range(0))));
    RawClient client(server.port(), kRequestBody);
    std::vector<uint8_t> reply(replyBytes(static_cast<int>(state.range(0))) + 1);
    for (auto _ : state) {
        const bool good =
            how == Raw::kLargeReads
                ? client.roundTripLarge(reply.data(), reply.size())
                : client.roundTrip(reply.data(), reply.size(), how == Raw::kWithWaits);
        if (!good) {
            state.SkipWithError("raw exchange failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size() - 1));
}

void BM_RawClient(benchmark::State& state) {
    rawClient(state, Raw::kPaged);
}
// The raw client reading each reply in as few large receives as it can.
void BM_RawClientLarge(benchmark::State& state) {
    rawClient(state, Raw::kLargeReads);
}
// The raw client plus the two waits an exchange of the protocol prescribes (before sending, and
// for the reply): what the library costs beyond them is its own work.
void BM_RawClientWithWaits(benchmark::State& state) {
    rawClient(state, Raw::kWithWaits);
}

BENCHMARK(BM_Library)->Arg(1)->Arg(5)->Arg(64)->UseRealTime();
BENCHMARK(BM_RawClientWithWaits)->Arg(1)->Arg(5)->Arg(64)->UseRealTime();
BENCHMARK(BM_RawClient)->Arg(1)->Arg(5)->Arg(64)->UseRealTime();
BENCHMARK(BM_RawClientLarge)->Arg(1)->Arg(5)->Arg(64)->UseRealTime();

// Threads: the library with every thread on one handle, against one raw client per thread.
BENCHMARK(BM_Library)->Arg(1)->ThreadRange(1, 16)->UseRealTime()->Name("BM_LibraryThreads");
BENCHMARK(BM_RawClient)->Arg(1)->ThreadRange(1, 16)->UseRealTime()->Name("BM_RawClientThreads");

}  // namespace
