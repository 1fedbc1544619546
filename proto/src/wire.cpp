#include "proto/wire.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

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

}  // namespace

uint16_t crc16(const uint8_t* data, size_t len) {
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

uint32_t checksum32(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= len; i += 4) sum += getU32le(data + i);
    return sum;
}

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr uint32_t kEncipherStart = 0xE3779B90u;  // 16 * delta, modulo 2^32

// The pairs (w[i], w[n-1-i]) are independent, so eight of them are processed at once as the
// lanes of a vector: the rounds of all eight run side by side instead of waiting on each
// other. Where the processor has 256-bit vectors the function is built a second time for them
// and the better one is picked when the library loads.
constexpr size_t kLanes = 8;
constexpr size_t kVectors = 4;  // independent vectors in flight, to hide each round's latency
constexpr size_t kGroup = kLanes * kVectors;
typedef uint32_t Lanes __attribute__((vector_size(kLanes * 4)));

// PE has no ifunc, which target_clones needs: the plain build there.
#if defined(__x86_64__) && !defined(_WIN32) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define QUIRN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUIRN_VECTOR_CLONES
#endif

QUIRN_VECTOR_CLONES void encipherLanes(uint32_t* pa, uint32_t* pb, const PageKey& key) {
    const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
    Lanes a[kVectors], b[kVectors];
    std::memcpy(a, pa, sizeof a);
    std::memcpy(b, pb, sizeof b);
    uint32_t s = kEncipherStart;
    for (int r = 0; r < 16; ++r) {
        for (size_t v = 0; v < kVectors; ++v)
            b[v] ^= ((a[v] << 4) + (k2 ^ a[v])) + (s ^ (a[v] >> 5)) + k3;
        for (size_t v = 0; v < kVectors; ++v)
            a[v] ^= ((b[v] << 4) + (k0 ^ b[v])) + (s ^ (b[v] >> 5)) + k1;
        s -= kDelta;
    }
    std::memcpy(pa, a, sizeof a);
    std::memcpy(pb, b, sizeof b);
}

QUIRN_VECTOR_CLONES void decipherLanes(uint32_t* pa, uint32_t* pb, const PageKey& key) {
    const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
    Lanes a[kVectors], b[kVectors];
    std::memcpy(a, pa, sizeof a);
    std::memcpy(b, pb, sizeof b);
    uint32_t s = 0;
    for (int r = 0; r < 16; ++r) {
        s += kDelta;
        for (size_t v = 0; v < kVectors; ++v)
            a[v] ^= ((b[v] << 4) + (k0 ^ b[v])) + (s ^ (b[v] >> 5)) + k1;
        for (size_t v = 0; v < kVectors; ++v)
            b[v] ^= ((a[v] << 4) + (k2 ^ a[v])) + (s ^ (a[v] >> 5)) + k3;
    }
    std::memcpy(pa, a, sizeof a);
    std::memcpy(pb, b, sizeof b);
}

template <bool Encipher>
void cipher(uint8_t* payload, size_t len, const PageKey& key) {
    const size_t n = len / 4;
    if (n < 2) return;
    const size_t pairs = n / 2;
    uint32_t a[kGroup], b[kGroup];
    for (size_t done = 0; done < pairs; done += kGroup) {
        const size_t count = pairs - done < kGroup ? pairs - done : kGroup;
        for (size_t i = 0; i < count; ++i) {
            a[i] = getU32le(payload + 4 * (done + i));
            b[i] = getU32le(payload + 4 * (n - 1 - done - i));
        }
        for (size_t i = count; i < kGroup; ++i) a[i] = b[i] = 0;
        if constexpr (Encipher) {
            encipherLanes(a, b, key);
        } else {
            decipherLanes(a, b, key);
        }
        for (size_t i = 0; i < count; ++i) {
            putU32le(payload + 4 * (done + i), a[i]);
            putU32le(payload + 4 * (n - 1 - done - i), b[i]);
        }
    }
}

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
    cipher<true>(payload, len, key);
}
void decipher(uint8_t* payload, size_t len, const PageKey& key) {
    cipher<false>(payload, len, key);
}

PageKey pageKey() {
    return *g_key.load(std::memory_order_acquire);
}

void setPageKey(const PageKey& key) {
    static std::list<PageKey> kept;
    std::lock_guard g(g_keyWriter);
    kept.push_back(key);
    g_key.store(&kept.back(), std::memory_order_release);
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
