#include "sql/sqlite_heap.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quirnd {
namespace {

std::atomic<uint64_t> g_used{0};
uint64_t g_limit = UINT64_MAX;

// Each block carries its size in the 8 bytes before it (SQLite needs 8-byte alignment).
constexpr size_t kHead = 8;

uint64_t roundUp(int n) {
    return (static_cast<uint64_t>(n > 0 ? n : 1) + 7) & ~uint64_t{7};
}

// Bytes counted in the global word but not yet handed out by this thread: allocations and
// frees touch the shared word only now and then, so threads do not fight over it. The bound
// holds to within kSlack bytes per thread.
constexpr uint64_t kChunk = 256 << 10, kSlack = 2 * kChunk;
struct Credit {
    uint64_t n = 0;
    ~Credit() { g_used.fetch_sub(n, std::memory_order_relaxed); }  // a thread gives all back
};
thread_local Credit t_creditOf;
#define t_credit t_creditOf.n

bool takeGlobal(uint64_t n) {
    uint64_t now = g_used.load(std::memory_order_relaxed);
    do {
        if (n > g_limit || now > g_limit - n) return false;
    } while (!g_used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

bool take(uint64_t n) {
    if (t_credit >= n) {
        t_credit -= n;
        return true;
    }
    const uint64_t want = n - t_credit + kChunk;
    if (takeGlobal(want)) {
        t_credit = t_credit + want - n;
        return true;
    }
    if (!takeGlobal(n - t_credit)) return false;  // the last bytes below the bound
    t_credit = 0;
    return true;
}

void give(uint64_t n) {
    t_credit += n;
    if (t_credit > kSlack) {
        g_used.fetch_sub(t_credit - kChunk, std::memory_order_relaxed);
        t_credit = kChunk;
    }
}

uint64_t sizeOf(void* p) {
    uint64_t n;
    std::memcpy(&n, static_cast<char*>(p) - kHead, sizeof n);
    return n;
}

void* heapMalloc(int n) {
    const uint64_t size = roundUp(n);
    if (!take(size + kHead)) return nullptr;
    char* p = static_cast<char*>(std::malloc(size + kHead));
    if (p == nullptr) {
        give(size + kHead);
        return nullptr;
    }
    std::memcpy(p, &size, sizeof size);
    return p + kHead;
}

void heapFree(void* p) {
    if (p == nullptr) return;
    give(sizeOf(p) + kHead);
    std::free(static_cast<char*>(p) - kHead);
}

void* heapRealloc(void* p, int n) {
    if (p == nullptr) return heapMalloc(n);
    const uint64_t old = sizeOf(p), size = roundUp(n);
    if (size > old && !take(size - old)) return nullptr;
    char* q = static_cast<char*>(std::realloc(static_cast<char*>(p) - kHead, size + kHead));
    if (q == nullptr) {
        if (size > old) give(size - old);
        return nullptr;
    }
    if (size < old) give(old - size);
    std::memcpy(q, &size, sizeof size);
    return q + kHead;
}

int heapSize(void* p) {
    return p == nullptr ? 0 : static_cast<int>(sizeOf(p));
}

int heapRoundup(int n) {
    return static_cast<int>(roundUp(n));
}

int heapInit(void*) {
    return SQLITE_OK;
}

void heapShutdown(void*) {}

}  // namespace

bool boundSqliteHeap(uint64_t limit) {
    static const sqlite3_mem_methods methods = {heapMalloc,  heapFree, heapRealloc,  heapSize,
                                                heapRoundup, heapInit, heapShutdown, nullptr};
    g_limit = limit;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK &&
           sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

uint64_t sqliteHeapUsed() {
    return g_used.load();
}

}  // namespace quirnd
