#include "proto/wire.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "proto/bytes.h"

namespace quirn::wire {

void encodeHeader(const MessageHeader& h, uint8_t out[kMessageHeaderSize]) {
    putU32le(out + 0, h.version);
    putU32le(out + 4, h.commandWord);
    putU32le(out + 8, h.totalLength);
    putU32le(out + 12, h.serial);
    putU32le(out + 16, h.session[0]);
    putU32le(out + 20, h.session[1]);
}

MessageHeader decodeHeader(const uint8_t in[kMessageHeaderSize]) {
    MessageHeader h;
    h.version = getU32le(in + 0);
    h.commandWord = getU32le(in + 4);
    h.totalLength = getU32le(in + 8);
    h.serial = getU32le(in + 12);
    h.session[0] = getU32le(in + 16);
    h.session[1] = getU32le(in + 20);
    return h;
}

void encodePageHeader(const PageHeader& h, uint8_t out[kPageHeadLen]) {
    putU32le(out + 0, h.dwCheck);
    putU16le(out + 4, h.wPageLen);
    out[6] = h.byNextMode;
    out[7] = h.byMode;
    putU32le(out + 8, h.dwPageNo);
    putU32le(out + 12, h.dwPageCount);
    putU32le(out + 16, h.dwReserved);
}

PageHeader decodePageHeader(const uint8_t in[kPageHeadLen]) {
    PageHeader h;
    h.dwCheck = getU32le(in + 0);
    h.wPageLen = getU16le(in + 4);
    h.byNextMode = in[6];
    h.byMode = in[7];
    h.dwPageNo = getU32le(in + 8);
    h.dwPageCount = getU32le(in + 12);
    h.dwReserved = getU32le(in + 16);
    return h;
}

namespace {

// ---- CRC-16/ARC ----

// Slice-by-16 tables for the reflected CRC: table[k][b] is the CRC of byte b followed by k
// zeros, so sixteen bytes are folded in with independent look-ups.
constexpr int kSlices = 16;
struct CrcTables {
    uint16_t t[kSlices][256];
    constexpr CrcTables() : t{} {
        for (unsigned b = 0; b < 256; ++b) {
            uint16_t c = static_cast<uint16_t>(b);
            for (int i = 0; i < 8; ++i)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(c >> 1);
            t[0][b] = c;
        }
        for (unsigned b = 0; b < 256; ++b)
            for (int k = 1; k < kSlices; ++k)
                t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
    }
};
constexpr CrcTables kCrc;

uint16_t crc16Table(const uint8_t* data, size_t len) {
    uint32_t crc = 0;
    while (len >= 16) {
        const uint32_t w0 = getU32le(data) ^ crc;
        const uint32_t w1 = getU32le(data + 4), w2 = getU32le(data + 8), w3 = getU32le(data + 12);
        crc = kCrc.t[15][w0 & 0xFF] ^ kCrc.t[14][(w0 >> 8) & 0xFF] ^ kCrc.t[13][(w0 >> 16) & 0xFF] ^
              kCrc.t[12][w0 >> 24] ^ kCrc.t[11][w1 & 0xFF] ^ kCrc.t[10][(w1 >> 8) & 0xFF] ^
              kCrc.t[9][(w1 >> 16) & 0xFF] ^ kCrc.t[8][w1 >> 24] ^ kCrc.t[7][w2 & 0xFF] ^
              kCrc.t[6][(w2 >> 8) & 0xFF] ^ kCrc.t[5][(w2 >> 16) & 0xFF] ^ kCrc.t[4][w2 >> 24] ^
              kCrc.t[3][w3 & 0xFF] ^ kCrc.t[2][(w3 >> 8) & 0xFF] ^ kCrc.t[1][(w3 >> 16) & 0xFF] ^
              kCrc.t[0][w3 >> 24];
        data += 16;
        len -= 16;
    }
    while (len-- > 0) crc = (crc >> 8) ^ kCrc.t[0][(crc ^ *data++) & 0xFF];
    return static_cast<uint16_t>(crc);
}

#if defined(__x86_64__)
#define QUIRN_X86_KERNELS 1

// Folding with carry-less multiplication. A 128-bit register loaded little-endian from the
// stream holds, in the CRC's reflected bit order, bit i as the coefficient of x^(127-i). With
// zero initial value a CRC is M(x)·x^16 mod P(x), so leading zero bytes change nothing: the
// message is padded at the front to whole blocks, folded down to 128 bits congruent to it, and
// those 16 bytes go through the table, which multiplies by x^16 and reduces.
//
// Moving a register R = H·x^64 + L forward by s bits is H·(x^(s+64) mod P) + L·(x^s mod P).
// A 64x64 product of two reflected operands comes out one bit short of the register's
// numbering, so each constant is x^(e-1) mod P, its coefficient of x^d at bit 63-d.
constexpr uint64_t foldConstant(unsigned e) {
    uint32_t v = 1;  // x^0, normal bit order, polynomial 0x18005
    for (unsigned i = 0; i + 1 < e; ++i) {
        v <<= 1;
        if (v & 0x10000u) v ^= 0x18005u;
    }
    uint64_t c = 0;
    for (unsigned d = 0; d < 16; ++d)
        if ((v >> d) & 1u) c |= uint64_t{1} << (63 - d);
    return c;
}
// The pair of constants that moves a 128-bit lane forward by s bits: low word for H, high for L.
struct FoldPair {
    uint64_t forHigh, forLow;
};
constexpr FoldPair fold(unsigned s) {
    return {foldConstant(s + 64), foldConstant(s)};
}
constexpr FoldPair kFold128 = fold(128), kFold256 = fold(256), kFold384 = fold(384),
                   kFold512 = fold(512), kFold1024 = fold(1024), kFold1536 = fold(1536),
                   kFold2048 = fold(2048);

__attribute__((target("pclmul,sse4.1"))) inline __m128i foldLane(__m128i r, __m128i k,
                                                                 __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_clmulepi64_si128(r, k, 0x11)), next);
}
__attribute__((target("pclmul,sse4.1"))) inline __m128i constants(FoldPair f) {
    return _mm_set_epi64x(static_cast<long long>(f.forLow), static_cast<long long>(f.forHigh));
}
__attribute__((target("pclmul,sse4.1"))) uint16_t finishFold(__m128i r) {
    uint8_t bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), r);
    return crc16Table(bytes, 16);
}

// Four lanes of 128 bits folded side by side (each 64 bytes apart), then joined.
__attribute__((target("pclmul,sse4.1"))) uint16_t crc16Clmul(const uint8_t* data, size_t len) {
    if (len < 16) return crc16Table(data, len);
    const size_t head = len % 16;
    uint8_t first[16] = {};
    std::memcpy(first + 16 - head, data, head);
    const uint8_t* p = data + head;
    size_t blocks = len / 16 + (head != 0);  // 16-byte blocks, the padded first one included
    __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head != 0 ? first : p));
    if (head == 0) p += 16;
    --blocks;
    if (blocks >= 7) {
        // r and the next three blocks start four chains 64 bytes apart.
        __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        p += 48;
        blocks -= 3;
        const __m128i k512 = constants(kFold512);
        while (blocks >= 4) {
            r = foldLane(r, k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            r1 = foldLane(r1, k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
            r2 = foldLane(r2, k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
            r3 = foldLane(r3, k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
            p += 64;
            blocks -= 4;
        }
        r = foldLane(r, constants(kFold384),
                     foldLane(r1, constants(kFold256), foldLane(r2, constants(kFold128), r3)));
    }
    const __m128i k128 = constants(kFold128);
    for (; blocks > 0; --blocks, p += 16)
        r = foldLane(r, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return finishFold(r);
}

// The same with four 128-bit lanes per 512-bit register, and four registers 256 bytes apart
// once the data is long enough, so that a fold's latency is hidden behind the other three.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) inline __m512i constants512(
    FoldPair f) {
    const long long h = static_cast<long long>(f.forHigh), l = static_cast<long long>(f.forLow);
    return _mm512_set_epi64(l, h, l, h, l, h, l, h);
}
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) inline __m512i foldLanes(__m512i r,
                                                                                     __m512i k,
                                                                                     __m512i next) {
    // The two products and the next block in one three-way exclusive or.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(r, k, 0x00),
                                     _mm512_clmulepi64_epi128(r, k, 0x11), next, 0x96);
}

__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) uint16_t crc16Vclmul(
    const uint8_t* data, size_t len) {
    if (len < 128) return crc16Clmul(data, len);
    const size_t head = len % 64;
    alignas(64) uint8_t first[64] = {};
    std::memcpy(first + 64 - head, data, head);
    const uint8_t* p = data + head;
    size_t blocks = len / 64 + (head != 0);
    __m512i r = _mm512_loadu_si512(head != 0 ? static_cast<const void*>(first) : p);
    if (head == 0) p += 64;
    --blocks;
    const __m512i k512 = constants512(kFold512);
    if (blocks >= 7) {
        __m512i r1 = _mm512_loadu_si512(p);
        __m512i r2 = _mm512_loadu_si512(p + 64);
        __m512i r3 = _mm512_loadu_si512(p + 128);
        p += 192;
        blocks -= 3;
        const __m512i k2048 = constants512(kFold2048);
        for (; blocks >= 4; blocks -= 4, p += 256) {
            r = foldLanes(r, k2048, _mm512_loadu_si512(p));
            r1 = foldLanes(r1, k2048, _mm512_loadu_si512(p + 64));
            r2 = foldLanes(r2, k2048, _mm512_loadu_si512(p + 128));
            r3 = foldLanes(r3, k2048, _mm512_loadu_si512(p + 192));
        }
        r = foldLanes(r, constants512(kFold1536),
                      foldLanes(r1, constants512(kFold1024), foldLanes(r2, k512, r3)));
    }
    for (; blocks > 0; --blocks, p += 64) r = foldLanes(r, k512, _mm512_loadu_si512(p));
    alignas(64) uint8_t lanes[64];
    _mm512_store_si512(lanes, r);
    const __m128i r0 = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    const __m128i r1 = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16));
    const __m128i r2 = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 32));
    const __m128i r3 = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 48));
    return finishFold(
        foldLane(r0, constants(kFold384),
                 foldLane(r1, constants(kFold256), foldLane(r2, constants(kFold128), r3))));
}
#endif

// ---- the page cipher ----

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr uint32_t kEncipherStart = 0xE3779B90u;  // 16 * delta, modulo 2^32

// One pair at a time, exactly as the algorithm reads: the reference the others are held to.
void cipherScalar(uint8_t* p, size_t len, const PageKey& k, bool encipher) {
    const size_t n = len / 4;
    if (n < 2) return;
    for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
        uint32_t a = getU32le(p + 4 * i), b = getU32le(p + 4 * j);
        if (encipher) {
            uint32_t s = kEncipherStart;
            for (int r = 0; r < 16; ++r) {
                b ^= ((a << 4) + (k.k[2] ^ a)) + (s ^ (a >> 5)) + k.k[3];
                a ^= ((b << 4) + (k.k[0] ^ b)) + (s ^ (b >> 5)) + k.k[1];
                s -= kDelta;
            }
        } else {
            uint32_t s = 0;
            for (int r = 0; r < 16; ++r) {
                s += kDelta;
                a ^= ((b << 4) + (k.k[0] ^ b)) + (s ^ (b >> 5)) + k.k[1];
                b ^= ((a << 4) + (k.k[2] ^ a)) + (s ^ (a >> 5)) + k.k[3];
            }
        }
        putU32le(p + 4 * i, a);
        putU32le(p + 4 * j, b);
    }
}

// The pairs (w[i], w[n-1-i]) are independent, so W of them run as the lanes of one vector and
// Vecs vectors are in flight at once to hide each round's latency. The left words of a group
// are consecutive in memory; the right words are too, in reverse, so they are loaded as a block
// and their lanes reversed.
template <typename V, size_t W>
[[gnu::always_inline]] inline void reverseLanes(V& out, const V& in) {
    if constexpr (W == 4) {
        out = __builtin_shufflevector(in, in, 3, 2, 1, 0);
    } else if constexpr (W == 8) {
        out = __builtin_shufflevector(in, in, 7, 6, 5, 4, 3, 2, 1, 0);
    } else {
        out = __builtin_shufflevector(in, in, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    }
}

// Each half-round of every vector is written out (a fold over the vector indices) rather than
// looped over: the vectors then stay in registers for all sixteen rounds, where a loop the
// compiler does not unroll keeps them in memory and puts a store and a load on every step of
// the chain.
template <typename V, bool Encipher, size_t... I>
[[gnu::always_inline]] inline void rounds(V* a, V* b, const PageKey& key,
                                          std::index_sequence<I...>) {
    const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
    if constexpr (Encipher) {
        uint32_t s = kEncipherStart;
        for (int r = 0; r < 16; ++r) {
            ((b[I] ^= ((a[I] << 4) + (k2 ^ a[I])) + (s ^ (a[I] >> 5)) + k3), ...);
            ((a[I] ^= ((b[I] << 4) + (k0 ^ b[I])) + (s ^ (b[I] >> 5)) + k1), ...);
            s -= kDelta;
        }
    } else {
        uint32_t s = 0;
        for (int r = 0; r < 16; ++r) {
            s += kDelta;
            ((a[I] ^= ((b[I] << 4) + (k0 ^ b[I])) + (s ^ (b[I] >> 5)) + k1), ...);
            ((b[I] ^= ((a[I] << 4) + (k2 ^ a[I])) + (s ^ (a[I] >> 5)) + k3), ...);
        }
    }
}

// One group of W * Vecs pairs: `left` holds the group's left words in order, `right` its right
// words as they lie in memory (the last pair's right word first).
template <typename V, size_t W, size_t Vecs, bool Encipher>
[[gnu::always_inline]] inline void cipherGroup(uint8_t* left, uint8_t* right, const PageKey& key) {
    V a[Vecs], b[Vecs], r[Vecs];
    std::memcpy(a, left, sizeof a);
    std::memcpy(r, right, sizeof r);
    for (size_t v = 0; v < Vecs; ++v) reverseLanes<V, W>(b[v], r[Vecs - 1 - v]);
    rounds<V, Encipher>(a, b, key, std::make_index_sequence<Vecs>());
    for (size_t v = 0; v < Vecs; ++v) reverseLanes<V, W>(r[Vecs - 1 - v], b[v]);
    std::memcpy(left, a, sizeof a);
    std::memcpy(right, r, sizeof r);
}

// Vecs vectors are in flight at once, enough independent work to hide each round's latency.
template <typename V, size_t W, size_t Vecs, bool Encipher>
[[gnu::always_inline]] inline void cipherLanes(uint8_t* p, size_t len, const PageKey& key) {
    constexpr size_t G = W * Vecs;  // pairs per group
    const size_t n = len / 4;
    const size_t pairs = n / 2;
    size_t i = 0;
    // Whole groups straight from the payload: the left and right blocks never overlap.
    for (; i + G <= pairs; i += G)
        cipherGroup<V, W, Vecs, Encipher>(p + 4 * i, p + 4 * (n - i - G), key);
    if (i == pairs) return;
    // The pairs left over near the middle, through a zero-filled group: their left words are
    // the group's first, their right words the last of its right block.
    const size_t count = pairs - i;
    uint8_t left[4 * G] = {}, right[4 * G] = {};
    std::memcpy(left, p + 4 * i, 4 * count);
    std::memcpy(right + 4 * (G - count), p + 4 * (n - i - count), 4 * count);
    cipherGroup<V, W, Vecs, Encipher>(left, right, key);
    std::memcpy(p + 4 * i, left, 4 * count);
    std::memcpy(p + 4 * (n - i - count), right + 4 * (G - count), 4 * count);
}

typedef uint32_t Lanes4 __attribute__((vector_size(16)));
typedef uint32_t Lanes8 __attribute__((vector_size(32)));
typedef uint32_t Lanes16 __attribute__((vector_size(64)));

// 128-bit vectors: every x86-64 has them, and the compiler maps them onto other machines' own.
void cipherVector128(uint8_t* p, size_t len, const PageKey& key, bool encipher) {
    if (len / 4 < 2) return;
    if (encipher)
        cipherLanes<Lanes4, 4, 4, true>(p, len, key);
    else
        cipherLanes<Lanes4, 4, 4, false>(p, len, key);
}

#ifdef QUIRN_X86_KERNELS
__attribute__((target("avx2"))) void cipherAvx2(uint8_t* p, size_t len, const PageKey& key,
                                                bool encipher) {
    if (len / 4 < 2) return;
    if (encipher)
        cipherLanes<Lanes8, 8, 8, true>(p, len, key);
    else
        cipherLanes<Lanes8, 8, 8, false>(p, len, key);
}

__attribute__((target("avx512f"))) void cipherAvx512(uint8_t* p, size_t len, const PageKey& key,
                                                     bool encipher) {
    if (len / 4 < 2) return;
    if (encipher)
        cipherLanes<Lanes16, 16, 8, true>(p, len, key);
    else
        cipherLanes<Lanes16, 16, 8, false>(p, len, key);
}
#endif

// ---- choosing the implementations ----

const CrcPath kCrcPaths[] = {
    {"table", crc16Table, nullptr},
#ifdef QUIRN_X86_KERNELS
    {"pclmul", crc16Clmul, "pclmul"},
    {"vpclmul", crc16Vclmul, "vpclmulqdq"},
#endif
};
const CipherPath kCipherPaths[] = {
    {"scalar", cipherScalar, nullptr},
    {"vector128", cipherVector128, nullptr},
#ifdef QUIRN_X86_KERNELS
    {"avx2", cipherAvx2, "avx2"},
    {"avx512", cipherAvx512, "avx512f"},
#endif
};

bool runsHere([[maybe_unused]] const char* feature) {
    if (feature == nullptr) return true;
#ifdef QUIRN_X86_KERNELS
    __builtin_cpu_init();
    // The processor names one feature per path; the wide carry-less multiply also needs the
    // 512-bit registers and the narrow one.
    if (std::strcmp(feature, "pclmul") == 0)
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (std::strcmp(feature, "vpclmulqdq") == 0)
        return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2");
    if (std::strcmp(feature, "avx512f") == 0) return __builtin_cpu_supports("avx512f");
#endif
    return false;
}

template <typename Path, size_t N>
std::vector<const Path*> usable(const Path (&all)[N]) {
    std::vector<const Path*> out;
    for (const Path& p : all)
        if (runsHere(p.feature)) out.push_back(&p);
    return out;
}

// Read on every page, written at load (and by tests and benchmarks that compare the paths).
std::atomic<const CrcPath*> g_crc{&kCrcPaths[0]};
std::atomic<const CipherPath*> g_cipher{&kCipherPaths[1]};

struct ChooseAtLoad {
    ChooseAtLoad() {
        g_crc.store(usable(kCrcPaths).back(), std::memory_order_relaxed);
        g_cipher.store(usable(kCipherPaths).back(), std::memory_order_relaxed);
    }
} g_chooseAtLoad;

}  // namespace

std::vector<const CrcPath*> crcPaths() {
    return usable(kCrcPaths);
}
std::vector<const CipherPath*> cipherPaths() {
    return usable(kCipherPaths);
}
const CrcPath& activeCrcPath() {
    return *g_crc.load(std::memory_order_relaxed);
}
const CipherPath& activeCipherPath() {
    return *g_cipher.load(std::memory_order_relaxed);
}
void useCrcPath(const CrcPath& path) {
    g_crc.store(&path, std::memory_order_relaxed);
}
void useCipherPath(const CipherPath& path) {
    g_cipher.store(&path, std::memory_order_relaxed);
}

uint16_t crc16(const uint8_t* data, size_t len) {
    return g_crc.load(std::memory_order_relaxed)->run(data, len);
}

uint32_t checksum32(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= len; i += 4) sum += getU32le(data + i);
    return sum;
}

namespace {

// The key is read on every exchange and written almost never: readers load a pointer to an
// immutable key; a replaced key stays allocated, since a reader may still be using it.
constexpr PageKey kDefaultKey{{0x5175694Eu, 0x2D506167u, 0x654B6579u, 0x2D763031u}};
std::atomic<const PageKey*> g_key{&kDefaultKey};
std::mutex g_keyWriter;

struct KeyFromEnvironment {
    KeyFromEnvironment() {
        PageKey k;
        if (parsePageKey(std::getenv("QUIRN_PAGE_KEY"), k)) setPageKey(k);
    }
} g_keyFromEnvironment;

}  // namespace

void encipher(uint8_t* payload, size_t len, const PageKey& key) {
    g_cipher.load(std::memory_order_relaxed)->run(payload, len, key, true);
}
void decipher(uint8_t* payload, size_t len, const PageKey& key) {
    g_cipher.load(std::memory_order_relaxed)->run(payload, len, key, false);
}

PageKey pageKey() {
    return *g_key.load(std::memory_order_acquire);
}

void setPageKey(const PageKey& key) {
    // Never destroyed: a call made while the process exits (from an atexit handler or a static
    // destructor) still reads the key it was given.
    static auto* kept = new std::list<PageKey>();
    std::lock_guard g(g_keyWriter);
    kept->push_back(key);
    g_key.store(&kept->back(), std::memory_order_release);
}

bool parsePageKey(const char* text, PageKey& key) {
    if (text == nullptr) return false;
    PageKey k{};
    for (int i = 0; i < 32; ++i) {
        const char c = text[i];
        uint32_t v;
        if (c >= '0' && c <= '9')
            v = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        k.k[i / 8] = (k.k[i / 8] << 4) | v;
    }
    if (text[32] != 0) return false;
    key = k;
    return true;
}

void protectPage(uint8_t* page, PageHeader header, const PageKey& key) {
    uint8_t* payload = page + kPageHeadLen;
    const size_t len = header.wPageLen;
    switch (header.byMode) {
        case kModeCipher: {
            const uint16_t plain = crc16(payload, len);
            encipher(payload, len, key);
            const uint16_t sent = crc16(payload, len);
            header.dwCheck = static_cast<uint32_t>(sent) | (static_cast<uint32_t>(plain) << 16);
            break;
        }
        case kModeChecksum:
            header.dwCheck = checksum32(payload, len);
            break;
        default:
            header.dwCheck = 0;
            break;
    }
    encodePageHeader(header, page);
}

bool checkPage(uint8_t* page, const PageHeader& header, uint8_t& sendMode, const PageKey& key) {
    uint8_t* payload = page + kPageHeadLen;
    const size_t len = header.wPageLen;
    switch (header.byMode) {
        case kModeChecksum:
            if (checksum32(payload, len) != header.dwCheck) return false;
            break;
        case kModeCipher:
            if (crc16(payload, len) != (header.dwCheck & 0xFFFFu)) return false;
            decipher(payload, len, key);
            if (crc16(payload, len) != (header.dwCheck >> 16)) return false;
            break;
        default:
            sendMode = kModeCipher;
            return false;
    }
    sendMode = header.byNextMode <= 1 ? header.byNextMode : kModeChecksum;
    return true;
}

}  // namespace quirn::wire
