// Reading a BLOB of several megabytes with TOV_GetBLob against a raw TCP client that reads the
// same reply pages from the same fake server in the same run: the difference is what the
// library adds (zeroing the caller's buffer, page checks, the reply checks and the pooled
// socket); both copy each page's payload once into one flat buffer.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>

#include "bench_server.h"
#include "quirn/tov.h"

using quirn::bench::BenchServer;
using quirn::bench::RawClient;

namespace {

// The request of a BLOB read: key, three arguments and the buffer size.
constexpr size_t kBlobRequestBody = 28;

size_t blobBytes(const benchmark::State& state) {
    return static_cast<size_t>(state.range(0)) << 20;
}

// One server per BLOB size for the whole run, so both clients meet the same one.
BenchServer& serverFor(size_t bytes) {
    static std::mutex lock;
    static std::map<size_t, std::unique_ptr<BenchServer>> servers;
    std::lock_guard g(lock);
    auto& s = servers[bytes];
    if (!s) s = std::make_unique<BenchServer>(bytes);
    return *s;
}

void BM_GetBLob(benchmark::State& state) {
    const size_t bytes = blobBytes(state);
    BenchServer& server = serverFor(bytes);
    LoginRecord login{};
    login.szUser[0] = u'b';
    TOV_HCONN h = 0;
    if (TOV_OpenConn(u"127.0.0.1", server.port(), &login, &h) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    const QueryKey key{1, 1, 0};
    std::vector<uint8_t> buf(bytes);
    for (auto _ : state) {
        const int32_t r = TOV_GetBLob(h, &key, 0, 0, 0, buf.data(), static_cast<int32_t>(bytes), 0);
        if (r != 0) {
            state.SkipWithError("TOV_GetBLob failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    TOV_CloseConn(h);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void rawClientBlob(benchmark::State& state, bool large) {
    const size_t bytes = blobBytes(state);
    BenchServer& server = serverFor(bytes);
    RawClient client(server.port(), kBlobRequestBody);
    std::vector<uint8_t> buf(bytes + quirn::wire::kTrailerSize);
    for (auto _ : state) {
        const bool good = large ? client.roundTripLarge(buf.data(), buf.size())
                                : client.roundTrip(buf.data(), buf.size());
        if (!good) {
            state.SkipWithError("raw exchange failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Page by page, a header and a payload receive each.
void BM_RawClientBlob(benchmark::State& state) {
    rawClientBlob(state, false);
}
// The same bytes in large receives.
void BM_RawClientBlobLarge(benchmark::State& state) {
    rawClientBlob(state, true);
}

// A reply of N MiB to TOV_CommandEx, the general road every export takes.
void BM_LibraryReply(benchmark::State& state) {
    const size_t bytes = blobBytes(state);
    BenchServer& server = serverFor(bytes);
    LoginRecord login{};
    login.szUser[0] = u'b';
    TOV_HCONN h = 0;
    if (TOV_OpenConn(u"127.0.0.1", server.port(), &login, &h) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<uint8_t> body(100, 7), reply(bytes + 1);
    for (auto _ : state) {
        int32_t len = static_cast<int32_t>(reply.size());
        if (TOV_CommandEx(h, 50, 0, 5, reply.data(), &len, body.data(),
                          static_cast<int32_t>(body.size()), 0, nullptr, 0, 0, nullptr, 0) != 0) {
            state.SkipWithError("command failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    TOV_CloseConn(h);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Side by side for each size (MiB): the library, then the raw clients.
BENCHMARK(BM_LibraryReply)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawClientBlobLarge)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetBLob)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawClientBlob)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawClientBlobLarge)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetBLob)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawClientBlob)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawClientBlobLarge)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
