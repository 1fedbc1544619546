// Page protection against a plain copy of the same page.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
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

#if defined(__x86_64__)
// The clock the benchmarks actually ran at: a chain of dependent additions retires one per
// cycle, so its rate is the clock. This machine counts no cycles itself, and its clock moves
// with the host's load, so cycles per byte are time times this rate, not the nominal clock.
void BM_ClockProbe(benchmark::State& state) {
    constexpr int kAddsPerStep = 20;
    uint64_t x = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            asm volatile(
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                : "+r"(x));
    }
    benchmark::DoNotOptimize(x);
    // Additions per second, shown in units of 10^9: the clock in GHz.
    state.counters["GHz"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1000 * kAddsPerStep / 1e9,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClockProbe);
#endif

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

void BM_Mode1Protect(benchmark::State& state) {
    protect(state, kModeChecksum, false);
}
BENCHMARK(BM_Mode1Protect);

// Mode 0 with each pair of implementations this processor runs: the scalar reference (table
// CRC, one cipher pair at a time), what a processor with AVX2 and the 128-bit carry-less
// multiply gets, and the 512-bit paths. The choice made at load is restored afterwards.
void mode0With(benchmark::State& state, const char* crcName, const char* cipherName, bool check) {
    const CrcPath* crc = nullptr;
    const CipherPath* cipher = nullptr;
    for (const CrcPath* c : crcPaths())
        if (std::strcmp(c->name, crcName) == 0) crc = c;
    for (const CipherPath* c : cipherPaths())
        if (std::strcmp(c->name, cipherName) == 0) cipher = c;
    if (crc == nullptr || cipher == nullptr) {
        state.SkipWithError("this processor cannot run that path");
        return;
    }
    const CrcPath& crcBefore = activeCrcPath();
    const CipherPath& cipherBefore = activeCipherPath();
    useCrcPath(*crc);
    useCipherPath(*cipher);
    protect(state, kModeCipher, check);
    useCrcPath(crcBefore);
    useCipherPath(cipherBefore);
}

struct Mode0Paths {
    Mode0Paths() {
        const struct {
            const char *label, *crc, *cipher;
        } paths[] = {{"scalar", "table", "scalar"},
                     {"avx2", "pclmul", "avx2"},
                     {"avx512", "vpclmul", "avx512"}};
        for (const auto& p : paths) {
            benchmark::RegisterBenchmark(
                (std::string("BM_Mode0Protect/") + p.label).c_str(),
                [p](benchmark::State& st) { mode0With(st, p.crc, p.cipher, false); });
            benchmark::RegisterBenchmark(
                (std::string("BM_Mode0ProtectAndCheck/") + p.label).c_str(),
                [p](benchmark::State& st) { mode0With(st, p.crc, p.cipher, true); });
        }
    }
} g_mode0Paths;

}  // namespace
