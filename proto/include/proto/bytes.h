// Little-endian numbers on the wire: bounds-free accessors (callers check the room first), a
// reader that checks every access against its view, and a writer that grows as it appends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::wire {

inline void putU16le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t getU16le(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A view of request bytes; every read checks the room first.
class Reader {
  public:
    Reader() = default;
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const std::vector<uint8_t>& v) : p_(v.data()), n_(v.size()) {}

    size_t size() const { return n_; }
    const uint8_t* data() const { return p_; }
    bool has(size_t off, size_t len) const { return off <= n_ && len <= n_ - off; }

    bool u32(size_t off, uint32_t& v) const {
        if (!has(off, 4)) return false;
        v = getU32le(p_ + off);
        return true;
    }
    bool i32(size_t off, int32_t& v) const {
        uint32_t u;
        if (!u32(off, u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    // A text in a fixed field of n bytes: up to its first zero byte or the end of the field.
    bool fixedText(size_t off, size_t n, std::string& out) const {
        if (!has(off, n)) return false;
        const auto* s = reinterpret_cast<const char*>(p_ + off);
        const void* z = std::memchr(s, 0, n);
        out.assign(s, z ? static_cast<size_t>(static_cast<const char*>(z) - s) : n);
        return true;
    }
    // The bytes from off to the end, up to the first zero byte.
    std::string textFrom(size_t off) const {
        if (off >= n_) return {};
        return std::string(reinterpret_cast<const char*>(p_ + off),
                           strnlen(reinterpret_cast<const char*>(p_ + off), n_ - off));
    }
    Reader sub(size_t off, size_t len) const {
        if (!has(off, len)) return {};
        return Reader(p_ + off, len);
    }

  private:
    const uint8_t* p_ = nullptr;
    size_t n_ = 0;
};

// Appends little-endian numbers and texts to a message body (a reply, or a request block).
class Writer {
  public:
    std::vector<uint8_t>& bytes() { return out_; }
    const std::vector<uint8_t>& bytes() const { return out_; }
    size_t size() const { return out_.size(); }
    void u32(uint32_t v) {
        uint8_t b[4];
        putU32le(b, v);
        out_.insert(out_.end(), b, b + 4);
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u16(uint16_t v) {
        uint8_t b[2];
        putU16le(b, v);
        out_.insert(out_.end(), b, b + 2);
    }
    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void raw(std::string_view s) { raw(s.data(), s.size()); }
    // A zero-filled field of n bytes holding at most n - 1 bytes of text and a zero.
    void fixedText(std::string_view s, size_t n) {
        const size_t start = out_.size();
        out_.resize(start + n, 0);
        if (n == 0) return;
        std::memcpy(out_.data() + start, s.data(), std::min(s.size(), n - 1));
    }
    // n zero bytes, to be filled in place by a codec of their own; the pointer holds until the
    // next append.
    uint8_t* zeros(size_t n) {
        const size_t start = out_.size();
        out_.resize(start + n, 0);
        return out_.data() + start;
    }
    // Overwrites a word already written; false, and nothing written, outside what was written.
    bool putU32At(size_t off, uint32_t v) {
        if (off > out_.size() || out_.size() - off < 4) return false;
        putU32le(out_.data() + off, v);
        return true;
    }

  private:
    std::vector<uint8_t> out_;
};

}  // namespace quirn::wire
