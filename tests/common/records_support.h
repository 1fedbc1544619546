// Helpers of the record, XML and relevance tests: caller buffers with guard zones and records
// of variable length.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer/fixtures.h"

namespace quirn::test {

// A caller buffer of n elements between two guard zones; the body starts out filled with a
// pattern, so a test sees both what was written and what was left alone.
template <typename T>
class Guarded {
  public:
    static constexpr size_t kGuard = 16;
    explicit Guarded(size_t n, T body = static_cast<T>(0x5A5A), T guard = static_cast<T>(0xA5A5))
        : n_(n), guard_(guard), v_(kGuard, guard) {
        v_.insert(v_.end(), n, body);
        v_.insert(v_.end(), kGuard, guard);
    }
    T* data() { return v_.data() + kGuard; }
    T& operator[](size_t i) { return v_[kGuard + i]; }
    size_t size() const { return n_; }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (v_[i] != guard_ || v_[kGuard + n_ + i] != guard_) return false;
        return true;
    }
    // The body up to its first zero, as a wide text.
    std::u16string text() const {
        std::u16string s;
        for (size_t i = 0; i < n_ && v_[kGuard + i] != 0; ++i) s.push_back(v_[kGuard + i]);
        return s;
    }
    bool untouched(T body = static_cast<T>(0x5A5A)) const {
        for (size_t i = 0; i < n_; ++i)
            if (v_[kGuard + i] != body) return false;
        return true;
    }

  private:
    size_t n_;
    T guard_;
    std::vector<T> v_;
};

using WideOut = Guarded<char16_t>;

// Storage for a record that ends in an array of variable length: bytes zero-filled and
// aligned for the record.
template <typename T>
class Sized {
  public:
    explicit Sized(size_t bytes) : v_((std::max(bytes, sizeof(T)) + 7) / 8, 0) {}
    T* operator->() { return reinterpret_cast<T*>(v_.data()); }
    T* get() { return reinterpret_cast<T*>(v_.data()); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(v_.data()); }
    // Copies a wide text (and its terminator) to a byte offset of the record.
    void putText(size_t offset, const std::u16string& s) {
        std::memcpy(bytes() + offset, s.c_str(), (s.size() + 1) * 2);
    }

  private:
    std::vector<uint64_t> v_;
};

inline RecordSetHandle recordSet(int32_t query = 3, int32_t count = 10, int32_t cur = 2) {
    return RecordSetHandle{query, count, 0xA1A2A3A4u, cur, 0xB1B2B3B4u, 0xC1C2C3C4u};
}

}  // namespace quirn::test
