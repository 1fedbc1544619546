// The narrow copy of one wide text argument, alive for the duration of one exported call.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "proto/codepage.h"

namespace quirn {

template <unsigned CodePage>
class MultiByteString {
  public:
    // A null text stays null and reads as the empty text. When converted is given, it receives
    // the number of bytes the conversion wrote, terminator included (0 for a null text).
    explicit MultiByteString(const char16_t* wide, int32_t* converted = nullptr) {
        if (converted != nullptr) *converted = 0;
        if (wide == nullptr) return;
        // Most arguments are short: convert into the inline buffer in one pass and fall back to
        // the size query only when the text does not fit there.
        int n = codepage::wideToNarrow(CodePage, wide, -1, inline_, kInline - 1);
        if (n > 0) {
            inline_[n] = 0;
            text_ = inline_;
        } else {
            const int need = codepage::wideToNarrow(CodePage, wide, -1, nullptr, 0);
            if (need <= 0) {
                inline_[0] = 0;
                text_ = inline_;
            } else {
                heap_ = std::make_unique<char[]>(static_cast<size_t>(need) + 1);  // zero-filled
                n = codepage::wideToNarrow(CodePage, wide, -1, heap_.get(), need + 1);
                text_ = heap_.get();
            }
        }
        length_ = n > 0 ? static_cast<int32_t>(n - 1) : 0;  // n counts the terminator
        if (converted != nullptr) *converted = n > 0 ? n : 0;
    }
    MultiByteString(const MultiByteString&) = delete;
    MultiByteString& operator=(const MultiByteString&) = delete;
    virtual ~MultiByteString() = default;

    bool isNull() const { return text_ == nullptr; }
    // The narrow text, never null ("" for a null argument).
    const char* c_str() const { return text_ != nullptr ? text_ : ""; }
    // Narrow length in bytes, without the terminator.
    int32_t length() const { return length_; }
    std::string_view view() const { return {c_str(), static_cast<size_t>(length_)}; }

  private:
    static constexpr int kInline = 256;
    char inline_[kInline];
    std::unique_ptr<char[]> heap_;
    const char* text_ = nullptr;
    int32_t length_ = 0;
};

using AnsiString = MultiByteString<codepage::kCodePageAnsi>;
using Utf8String = MultiByteString<codepage::kCodePageUtf8>;

}  // namespace quirn
