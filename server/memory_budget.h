// A count of bytes held for clients against a limit, shared by every thread of the server.
#pragma once

#include <atomic>
#include <cstdint>

namespace quirnd {

class MemoryBudget {
  public:
    void setLimit(uint64_t limit) { limit_ = limit; }
    uint64_t limit() const { return limit_; }
    uint64_t used() const { return used_.load(); }

    // Counts n bytes; false (nothing counted) when they would pass the limit.
    bool reserve(uint64_t n) {
        uint64_t now = used_.load();
        do {
            if (n > limit_ || now > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(now, now + n));
        return true;
    }
    void release(uint64_t n) { used_ -= n; }

  private:
    uint64_t limit_ = UINT64_MAX;
    std::atomic<uint64_t> used_{0};
};

// Bytes counted for as long as this lives.
class Reservation {
  public:
    Reservation(MemoryBudget& budget, uint64_t n) : budget_(budget), n_(n) {
        ok_ = budget_.reserve(n_);
    }
    ~Reservation() {
        if (ok_) budget_.release(n_);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    bool ok() const { return ok_; }

  private:
    MemoryBudget& budget_;
    uint64_t n_;
    bool ok_ = false;
};

}  // namespace quirnd
