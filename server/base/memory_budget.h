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
    // Counts n bytes whatever the limit (what the server must hold to start at all); the
    // requests that follow find less room, or none.
    void charge(uint64_t n) { used_ += n; }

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

// Bytes counted for as long as this lives, grown (or shrunk) as what it stands for grows; no
// budget counts nothing.
class HeldBytes {
  public:
    explicit HeldBytes(MemoryBudget* budget = nullptr) : budget_(budget) {}
    ~HeldBytes() { set(0); }
    HeldBytes(HeldBytes&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.n_ = 0; }
    HeldBytes& operator=(HeldBytes&& o) noexcept {
        if (this != &o) {
            set(0);
            budget_ = o.budget_;
            n_ = o.n_;
            o.n_ = 0;
        }
        return *this;
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    uint64_t bytes() const { return n_; }
    // Counts n more bytes; false (nothing more counted) when the budget has no room for them.
    bool grow(uint64_t n) {
        if (budget_ != nullptr && !budget_->reserve(n)) return false;
        n_ += n;
        return true;
    }
    // Counts exactly n bytes from now on; false when the budget has no room for the growth.
    bool set(uint64_t n) {
        if (n > n_) return grow(n - n_);
        if (budget_ != nullptr) budget_->release(n_ - n);
        n_ = n;
        return true;
    }
    // Counts n more bytes whatever the limit.
    void force(uint64_t n) {
        if (budget_ != nullptr) budget_->charge(n);
        n_ += n;
    }

  private:
    MemoryBudget* budget_;
    uint64_t n_ = 0;
};

}  // namespace quirnd
