// The message and page format shared with the server: headers, CRC-16, checksum, page cipher.
// Everything here is a pure function over bytes; the sockets only move what it produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quirn::wire {

inline constexpr uint32_t kVersion = 409;
inline constexpr int kMessageHeaderSize = 24;
inline constexpr int kTrailerSize = 4;
inline constexpr int kEmptyMessageSize = kMessageHeaderSize + kTrailerSize;  // 28
inline constexpr int kReplyStartSize = 28;  // a reply's MessageHeader and 4 more bytes
inline constexpr int kPageHeadLen = 20;     // PAGEHEADLEN
inline constexpr int kPageSize = 1024;      // modes 0 and 1
inline constexpr int kPagePayload = kPageSize - kPageHeadLen;  // 1004
inline constexpr int kPageSizeMode2 = 16384;
inline constexpr int kPagePayloadMode2 = kPageSizeMode2 - kPageHeadLen;  // 16364

inline constexpr uint8_t kModeCipher = 0;
inline constexpr uint8_t kModeChecksum = 1;
inline constexpr uint8_t kModePlain = 2;

struct MessageHeader {
    uint32_t version = kVersion;
    uint32_t commandWord = 0;  // request: main | sub << 16; reply: the signed result
    uint32_t totalLength = 0;  // 24 + body + 4
    uint32_t serial = 0;
    uint32_t session[2] = {0, 0};

    int32_t result() const { return static_cast<int32_t>(commandWord); }
};

inline constexpr uint32_t commandWord(uint32_t main, uint32_t sub) {
    return (main & 0xFFFFu) | ((sub & 0xFFFFu) << 16);
}

void encodeHeader(const MessageHeader& h, uint8_t out[kMessageHeaderSize]);
MessageHeader decodeHeader(const uint8_t in[kMessageHeaderSize]);

struct PageHeader {
    uint32_t dwCheck = 0;
    uint16_t wPageLen = 0;
    uint8_t byNextMode = 1;
    uint8_t byMode = 0;
    uint32_t dwPageNo = 0;
    uint32_t dwPageCount = 0;
    uint32_t dwReserved = 0;
};

void encodePageHeader(const PageHeader& h, uint8_t out[kPageHeadLen]);
PageHeader decodePageHeader(const uint8_t in[kPageHeadLen]);

// Payload size of a page mode.
inline constexpr int payloadSize(uint8_t mode) {
    return mode == kModePlain ? kPagePayloadMode2 : kPagePayload;
}

// CRC-16/ARC: reflected polynomial 0x8005, initial 0, no final XOR.
uint16_t crc16(const uint8_t* data, size_t len);

// Sum of the whole little-endian 32-bit words, modulo 2^32; trailing 1-3 bytes are not counted.
uint32_t checksum32(const uint8_t* data, size_t len);

struct PageKey {
    uint32_t k[4];
};

// The page cipher, in place; the last len % 4 bytes and fewer than two words stay unchanged.
void encipher(uint8_t* payload, size_t len, const PageKey& key);
void decipher(uint8_t* payload, size_t len, const PageKey& key);

// The implementations of the CRC and the cipher. When the library loads it picks the fastest
// one the processor runs (by its feature flags, checked once); crc16, encipher and decipher use
// that one. The others stay reachable so that tests hold each against the reference (the
// table CRC and the scalar cipher come first) and benchmarks compare them.
struct CrcPath {
    const char* name;
    uint16_t (*run)(const uint8_t* data, size_t len);
    const char* feature;  // the processor feature it needs, or null
};
struct CipherPath {
    const char* name;
    void (*run)(uint8_t* payload, size_t len, const PageKey& key, bool encipher);
    const char* feature;
};
// The paths this processor can run, the reference first and the chosen one last.
std::vector<const CrcPath*> crcPaths();
std::vector<const CipherPath*> cipherPaths();
const CrcPath& activeCrcPath();
const CipherPath& activeCipherPath();
// Replaces the chosen path (for benchmarks; a path from the lists above only).
void useCrcPath(const CrcPath& path);
void useCipherPath(const CipherPath& path);

// The process-wide page key. It defaults to a constant of the library, is read from
// QUIRN_PAGE_KEY (32 hex digits, K0..K3, most significant first) at load, and can be replaced.
PageKey pageKey();
void setPageKey(const PageKey& key);
// Parses the QUIRN_PAGE_KEY form; false (key untouched) for anything but 32 hex digits.
bool parsePageKey(const char* text, PageKey& key);

// Fills a page in place: page points at a 20-byte header followed by len payload bytes. The
// payload is protected for the mode (enciphered, summed or left) and dwCheck is set.
void protectPage(uint8_t* page, PageHeader header, const PageKey& key);

// Checks a received page (header and payload in place) for the mode and its check value,
// deciphering a mode-0 payload. Updates sendMode as a received page does: mode 2 or unknown
// modes reset it to 0, a page that passed sets it to byNextMode (anything above 1 as 1).
bool checkPage(uint8_t* page, const PageHeader& header, uint8_t& sendMode, const PageKey& key);

}  // namespace quirn::wire
