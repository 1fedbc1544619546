// Every export's reply decoding against what a lying server sends.
//
// Input: bytes 0-1 pick the export (all of them, in the order of export_calls.inc), byte 2 and
// bytes 3-6 the room the caller states for its output buffer, bytes 7-38 the other arguments
// (texts, numbers, counts, the server's handles the caller passes back). The rest are the
// replies, one frame for each request the call sends: a flags byte, the result (4 bytes), the
// data length (2 bytes) and the data. The replies come from the test peer on 127.0.0.1 through
// the real transport and executor. Every output buffer sits between guard zones that must stay
// untouched; ASan and UBSan watch the rest.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer/test_peer.h"
#include "proto/wire.h"
#include "quirn/tov.h"

namespace {

using quirn::test::Request;
using quirn::test::Response;
using quirn::test::TestPeer;

constexpr size_t kHeadBytes = 7;
constexpr size_t kArgBytes = 32;
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;
constexpr size_t kMaxRoom = 64 << 20;    // the largest room a call states, in bytes
constexpr size_t kInputBytes = 1 << 20;  // the caller's input arrays: zero-filled

[[noreturn]] void fault(const char* what, const char* exportName) {
    std::fprintf(stderr, "fuzz_exports: %s in %s\n", what, exportName);
    std::abort();
}

// The replies of one call, taken from the input frame by frame.
struct Replies {
    std::mutex lock;
    bool fuzzing = false;
    const uint8_t* p = nullptr;
    size_t left = 0;
    int answered = 0;

    Response next(const Request& req) {
        std::lock_guard g(lock);
        if (!fuzzing) {
            if (req.main == 19 && req.sub == 0)
                return quirn::test::ok(0, std::vector<uint8_t>(132, 0x11));
            return quirn::test::ok();
        }
        ++answered;
        if (left < 7) {
            left = 0;
            return quirn::test::ok();
        }
        const uint8_t flags = p[0];
        int32_t result;
        std::memcpy(&result, p + 1, 4);
        size_t len = static_cast<size_t>(p[5] | p[6] << 8);
        p += 7;
        left -= 7;
        len = std::min(len, left);
        Response r = quirn::test::ok(result, std::vector<uint8_t>(p, p + len));
        p += len;
        left -= len;
        if (flags & 1) r.segmentBytes = 1 + (flags >> 4);  // the reply in small pieces
        if (flags & 2) r.closeAfter = true;                // the server drops the connection
        return r;
    }
};

struct World {
    TestPeer peer;
    Replies replies;
    TOV_HCONN h = 0;
    std::vector<uint8_t> zeros = std::vector<uint8_t>(kInputBytes, 0);
    uint32_t key[4] = {};

    World() {
        const quirn::wire::PageKey k = quirn::wire::pageKey();
        std::memcpy(key, k.k, sizeof key);
        peer.setHandler([this](const Request& r) { return replies.next(r); });
    }
    // The connection every call uses, logged in again whenever a call closed it.
    TOV_HCONN handle() {
        if (h == 0) {
            LoginRecord login{};
            std::memcpy(login.szUser, u"admin", 12);
            std::memcpy(login.szPassword, u"secret", 14);
            h = 0;
            if (TOV_OpenConn(u"127.0.0.1", peer.port(), &login, &h) != 0)
                fault("no login", "setup");
        }
        return h;
    }
};

World* gWorld = nullptr;

World& world() {
    if (gWorld == nullptr) gWorld = new World();
    return *gWorld;
}

// At exit, before the library's own tables go (they were made after the first login): the
// connection closes and the peer joins its threads.
void teardown() {
    if (gWorld == nullptr) return;
    if (gWorld->h != 0) TOV_CloseConn(gWorld->h);
    delete gWorld;
    gWorld = nullptr;
}

// One output buffer between guard zones.
struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    uint8_t* data() { return bytes.get() + kGuard; }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes[i] != kGuardByte || bytes[kGuard + size + i] != kGuardByte) return false;
        return true;
    }
};

}  // namespace

// What a row of export_calls.inc builds its arguments from.
class ExportCall {
  public:
    ExportCall(const uint8_t* head, const uint8_t* args, size_t argLen)
        : args_(args), argLen_(argLen) {
        std::memcpy(&roomWord_, head + 1, 4);
        roomKind_ = head[0];
    }

    TOV_HCONN h() { return world().handle(); }
    uint16_t port() { return world().peer.port(); }
    const uint32_t* pageKey() { return world().key; }

    template <typename T>
    static constexpr size_t sizeOf() {
        if constexpr (std::is_void_v<T>)
            return 1;
        else
            return sizeof(T);
    }

    template <typename T>
    T num() {
        T v{};
        for (size_t i = 0; i < sizeof(T); ++i) reinterpret_cast<uint8_t*>(&v)[i] = byte();
        return v;
    }
    template <typename T>
    T small() {
        return static_cast<T>(1 + byte() % 3);
    }
    // A count of the caller's own input records.
    template <typename T>
    T count() {
        static constexpr int32_t kCounts[] = {-1, 0, 1, 2, 3, 5, 8, 64};
        return static_cast<T>(kCounts[byte() % 8]);
    }

    // A short text: empty, ASCII, Chinese, a lone surrogate, or no text at all.
    const TOV_WCHAR* text() {
        const uint8_t b = byte();
        if (b % 16 == 15) return nullptr;
        std::u16string s;
        const size_t n = (b >> 4) % 12;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t u = byte();
            switch (u % 4) {
                case 0:
                    s.push_back(static_cast<char16_t>(u'a' + u % 26));
                    break;
                case 1:
                    s.push_back(static_cast<char16_t>(0x4E00 + u));
                    break;
                case 2:
                    s.push_back(u % 8 == 2 ? char16_t(0xD800) : char16_t(u'中'));
                    break;
                default:
                    s.push_back(static_cast<char16_t>(u'0' + u % 10));
                    break;
            }
        }
        texts_.push_back(std::move(s));
        return reinterpret_cast<const TOV_WCHAR*>(texts_.back().c_str());
    }

    // The caller's input records and arrays: zeros, as many as any count here asks for.
    template <typename T>
    const T* input() {
        return reinterpret_cast<const T*>(world().zeros.data());
    }
    // One record of the server's values passed back (a record set handle, a query key).
    template <typename T>
    T* inOut() {
        Buffer& b = add(sizeof(T));
        for (size_t i = 0; i < sizeof(T); ++i) b.data()[i] = byte();
        return reinterpret_cast<T*>(b.data());
    }
    // An output record or answer of n bytes.
    template <typename T>
    T* out(size_t n) {
        return reinterpret_cast<T*>(add(n).data());
    }

    // The room the caller states, in units of unit bytes; roomBuffer() is the buffer of exactly
    // that size it states it for. extra: units the buffer holds beyond the stated room (a
    // terminator the room leaves out).
    int32_t* room(size_t unit, size_t extra = 0) {
        const uint32_t w = roomWord_;
        const size_t most = kMaxRoom / unit;
        int64_t v;
        switch (roomKind_ % 8) {
            case 0:
                v = static_cast<int64_t>(w % 16) - 2;
                break;
            case 1:
            case 2:
            case 3:
                v = w % 256;
                break;
            case 4:
            case 5:
                v = w % 4096;
                break;
            case 6:
                v = static_cast<int64_t>(w % (most + 1));
                break;
            default: {
                // Large and negative rooms. None beyond kMaxRoom bytes: a text reply allocates
                // and clears a work buffer of the whole room the caller states.
                static constexpr int64_t kOdd[] = {INT32_MIN, -1,      -1100,  1 << 20,
                                                   1 << 22,   0x10001, 0x7FFF, 0xFFFF};
                v = kOdd[w % 8];
                break;
            }
        }
        if (v > static_cast<int64_t>(most)) v = static_cast<int64_t>(most);
        roomValue_ = static_cast<int32_t>(v);
        const int64_t bytes = (v + static_cast<int64_t>(extra)) * static_cast<int64_t>(unit);
        roomBytes_ = bytes < 0 ? 0 : static_cast<size_t>(std::min<int64_t>(bytes, kMaxRoom));
        return &roomValue_;
    }
    template <typename T>
    T* roomBuffer() {
        return reinterpret_cast<T*>(add(roomBytes_).data());
    }

    // TOV_OpenConn: a second login whose reply is the fuzzer's; the handle is closed again.
    int64_t openConn() {
        LoginRecord login{};
        const TOV_WCHAR* user = text();
        for (size_t i = 0; user != nullptr && user[i] != 0 && i < 63; ++i)
            login.szUser[i] = user[i];
        TOV_HCONN other = 0;
        const int32_t r = TOV_OpenConn(u"127.0.0.1", port(), &login, &other);
        // Result 0 with handle 0 is the protocol's answer to a login reply of the wrong length.
        if (r != 0 && other != 0) fault("a failed login with a handle", "TOV_OpenConn");
        opened_ = other;
        return r;
    }
    int64_t closeConn() { return TOV_CloseConn(h()); }

    void finish(const char* exportName) {
        for (const Buffer& b : buffers_)
            if (!b.guardsIntact()) fault("a write outside the caller's buffer", exportName);
        if (opened_ != 0) {
            Replies& rs = world().replies;
            {
                std::lock_guard g(rs.lock);
                rs.fuzzing = false;
            }
            TOV_CloseConn(opened_);
        }
    }

  private:
    uint8_t byte() { return pos_ < argLen_ ? args_[pos_++] : 0; }
    Buffer& add(size_t n) {
        Buffer b;
        b.size = n;
        b.bytes.reset(new uint8_t[n + 2 * kGuard]);
        // The guards and the start of the body hold the pattern; the rest of a large body is
        // left as the allocator gave it, which costs nothing.
        std::memset(b.bytes.get(), kGuardByte, kGuard + std::min<size_t>(n, 4096));
        std::memset(b.bytes.get() + kGuard + n, kGuardByte, kGuard);
        buffers_.push_back(std::move(b));
        return buffers_.back();
    }

    const uint8_t* args_;
    size_t argLen_;
    size_t pos_ = 0;
    uint32_t roomWord_ = 0;
    uint8_t roomKind_ = 0;
    int32_t roomValue_ = 0;
    size_t roomBytes_ = 0;
    TOV_HCONN opened_ = 0;
    std::list<std::u16string> texts_;
    std::list<Buffer> buffers_;
};

namespace {

struct ExportRow {
    const char* name;
    const char* family;
    int64_t (*call)(ExportCall&);
};

const ExportRow kExports[] = {
#include "export_calls.inc"
};
constexpr size_t kExportCount = sizeof kExports / sizeof kExports[0];

// Executions per family, printed at exit when QUIRN_FUZZ_STATS is set.
std::array<std::atomic<uint64_t>, kExportCount> gRuns{};

void printStats() {
    std::vector<std::pair<std::string, uint64_t>> families;
    for (size_t i = 0; i < kExportCount; ++i) {
        auto it = std::find_if(families.begin(), families.end(),
                               [&](const auto& f) { return f.first == kExports[i].family; });
        if (it == families.end()) {
            families.emplace_back(kExports[i].family, 0);
            it = families.end() - 1;
        }
        it->second += gRuns[i].load();
    }
    for (const auto& [f, n] : families)
        std::fprintf(stderr, "family %-14s %llu\n", f.c_str(), static_cast<unsigned long long>(n));
    std::fprintf(stderr, "requests answered %zu\n", world().peer.requestCount());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const bool once = [] {
        world().handle();
        std::atexit(teardown);
        if (std::getenv("QUIRN_FUZZ_STATS") != nullptr) std::atexit(printStats);
        return true;
    }();
    (void)once;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LLVMFuzzerInitialize(nullptr, nullptr);
    if (size < 2 + kHeadBytes) return 0;
    const size_t which =
        (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % kExportCount;
    const ExportRow& row = kExports[which];
    const size_t argLen = std::min(kArgBytes, size - 2 - kHeadBytes);
    World& w = world();
    w.handle();  // logged in before the replies become the fuzzer's
    {
        ExportCall call(data + 2, data + 2 + kHeadBytes, argLen);
        {
            std::lock_guard g(w.replies.lock);
            w.replies.fuzzing = true;
            w.replies.p = data + 2 + kHeadBytes + argLen;
            w.replies.left = size - 2 - kHeadBytes - argLen;
            w.replies.answered = 0;
        }
        row.call(call);
        {
            std::lock_guard g(w.replies.lock);
            w.replies.fuzzing = false;
        }
        call.finish(row.name);
    }
    if (std::strncmp(row.name, "TOV_CloseConn", 13) == 0) {
        TOV_CloseConn(w.h);  // whatever the reply said, the next call logs in afresh
        w.h = 0;
    }
    ++gRuns[which];
    return 0;
}
