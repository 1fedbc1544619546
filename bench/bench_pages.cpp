// Page protection against a plain copy of the same page.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "proto/wire.h"

using namespace quirn::wire;

namespace {

void fill(uint8_t* p) {
    for (int i = 0; i < kPageSize; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
}

PageHeader fullPage(uint8_t mode) {
    PageHeader ph;
    ph.wPageLen = kPagePayload;
    ph.byMode = mode;
    ph.dwPageCount = 1;
    return ph;
}

void BM_PageMemcpy(benchmark::State& state) {
    uint8_t src[kPageSize], dst[kPageSize];
    fill(src);
    for (auto _ : state) {
        std::memcpy(dst, src, kPageSize);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPagePayload);
}
BENCHMARK(BM_PageMemcpy);

// Protecting one page in a mode (what a sender pays); with check set, also checking it as a
// receiver does (CRC, decipher, CRC in mode 0).
void protect(benchmark::State& state, uint8_t mode, bool check) {
    uint8_t page[kPageSize];
    fill(page);
    const PageKey key = pageKey();
    const PageHeader ph = fullPage(mode);
    uint8_t sendMode = 0;
    for (auto _ : state) {
        protectPage(page, ph, key);
        if (check && !checkPage(page, decodePageHeader(page), sendMode, key))
            state.SkipWithError("check failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPagePayload);
}

void BM_Mode0ProtectAndCheck(benchmark::State& state) {
    protect(state, kModeCipher, true);
}
void BM_Mode0Protect(benchmark::State& state) {
    protect(state, kModeCipher, false);
}
void BM_Mode1Protect(benchmark::State& state) {
    protect(state, kModeChecksum, false);
}
BENCHMARK(BM_Mode0ProtectAndCheck);
BENCHMARK(BM_Mode0Protect);
BENCHMARK(BM_Mode1Protect);

}  // namespace
