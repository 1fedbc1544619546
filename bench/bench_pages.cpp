// Page protection against a plain copy of the same page.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "transport/wire.h"

using namespace quirn::wire;

namespace {

void fill(uint8_t* p) {
    for (int i = 0; i < kPageSize; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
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

// Mode 0 as both sides pay for it: CRC, encipher, CRC on sending; CRC, decipher, CRC on receiving.
void BM_Mode0ProtectAndCheck(benchmark::State& state) {
    uint8_t page[kPageSize];
    fill(page);
    const PageKey key = pageKey();
    PageHeader ph;
    ph.wPageLen = kPagePayload;
    ph.byMode = kModeCipher;
    ph.dwPageCount = 1;
    uint8_t mode = 0;
    for (auto _ : state) {
        protectPage(page, ph, key);
        const PageHeader got = decodePageHeader(page);
        if (!checkPage(page, got, mode, key)) state.SkipWithError("check failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPagePayload);
}
BENCHMARK(BM_Mode0ProtectAndCheck);

// What a sender pays; a receiver pays the rest of BM_Mode0ProtectAndCheck.
void BM_Mode0Protect(benchmark::State& state) {
    uint8_t page[kPageSize];
    fill(page);
    const PageKey key = pageKey();
    PageHeader ph;
    ph.wPageLen = kPagePayload;
    ph.byMode = kModeCipher;
    ph.dwPageCount = 1;
    for (auto _ : state) {
        protectPage(page, ph, key);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPagePayload);
}
BENCHMARK(BM_Mode0Protect);

void BM_Mode1Protect(benchmark::State& state) {
    uint8_t page[kPageSize];
    fill(page);
    const PageKey key = pageKey();
    PageHeader ph;
    ph.wPageLen = kPagePayload;
    ph.byMode = kModeChecksum;
    ph.dwPageCount = 1;
    for (auto _ : state) {
        protectPage(page, ph, key);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPagePayload);
}
BENCHMARK(BM_Mode1Protect);

}  // namespace
