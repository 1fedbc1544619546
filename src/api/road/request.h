// Request blocks built by appending: each field goes behind the one before it, so no export
// places an offset by hand and no field can land outside the block it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/road/layout.h"
#include "api/road/road.h"
#include "proto/bytes.h"

namespace quirn::api {

class RequestBlock {
  public:
    // Room for the usual fixed block up front, so most blocks are built without growing.
    RequestBlock() { w_.bytes().reserve(kUsualBytes); }

    RequestBlock& u32(uint32_t v) {
        w_.u32(v);
        return *this;
    }
    RequestBlock& i32(int32_t v) {
        w_.i32(v);
        return *this;
    }
    RequestBlock& u16(uint16_t v) {
        w_.u16(v);
        return *this;
    }
    RequestBlock& u8(uint8_t v) { return raw(&v, 1); }
    RequestBlock& raw(const void* p, size_t n) {
        if (n > 0) w_.raw(p, n);
        return *this;
    }
    RequestBlock& zeros(size_t n) {
        w_.zeros(n);
        return *this;
    }
    // A narrow text without its terminator, or with it.
    template <unsigned CP>
    RequestBlock& text(const MultiByteString<CP>& s) {
        return raw(s.c_str(), static_cast<size_t>(s.length()));
    }
    template <unsigned CP>
    RequestBlock& textZ(const MultiByteString<CP>& s) {
        return raw(s.c_str(), static_cast<size_t>(s.length()) + 1);
    }
    // A wide text as a zero-filled narrow field of size bytes, cut to stay terminated.
    RequestBlock& field(const char16_t* text, int size, unsigned codePage = codepage::kCodePageAnsi,
                        int maxUnits = -1) {
        if (size > 0)
            putFixedText(codePage, w_.zeros(static_cast<size_t>(size)), size, text, maxUnits);
        return *this;
    }
    // A caller record in its wire form.
    RequestBlock& record(const Layout& layout, const void* caller) {
        packRecord(layout, caller, w_.zeros(layout.wireSize));
        return *this;
    }
    // Records in their wire form, count of them at the caller form's stride.
    RequestBlock& records(const Layout& layout, const void* caller, uint32_t count) {
        packRecords(layout, caller, count, w_.zeros(static_cast<size_t>(count) * layout.wireSize));
        return *this;
    }
    // Overwrites a word already appended (a length known only once what follows is written).
    bool patchU32(size_t at, uint32_t v) { return w_.putU32At(at, v); }

    size_t size() const { return w_.size(); }
    // 0, or -1100 when no 32-bit block length holds the block.
    int32_t check() const { return w_.size() > INT32_MAX ? kBadArgument : 0; }
    // The block as built (valid while this lives and nothing more is appended); check() first.
    Block block(bool separator = false) const {
        return bytes(w_.bytes().data(), static_cast<int32_t>(w_.size()), separator);
    }

  private:
    static constexpr size_t kUsualBytes = 256;
    wire::Writer w_;
};

}  // namespace quirn::api
