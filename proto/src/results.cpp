#include "proto/results.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace quirn {
namespace {

struct Entry {
    int32_t code;
    const char16_t* text;
};

constexpr Entry kTable[] = {
#define QUIRN_RESULT(name, code, text) {code, text},
#include "proto/result_codes.def"
#undef QUIRN_RESULT
};

// The three fixed entries of the table: the suffix format, success, and an undefined code.
constexpr const char16_t* fixedText(int entry) {
#define QUIRN_RESULT(name, code, text)
#define QUIRN_FIXED_TEXT(number, text) \
    if (entry == (number)) return text;
#include "proto/result_codes.def"
#undef QUIRN_FIXED_TEXT
#undef QUIRN_RESULT
    return u"";
}
constexpr const char16_t* kSuffixFormat = fixedText(100);  // ", 错误码: %d"
constexpr const char16_t* kSuccessText = fixedText(101);
constexpr const char16_t* kUndefinedText = fixedText(102);

// The table's texts are kept within the limits the loader applies (199 and 31 characters).
constexpr size_t kMaxEntryChars = 199;

}  // namespace

const char16_t* resultText(int32_t code) {
    for (const Entry& e : kTable)
        if (e.code == code) return e.text;
    return nullptr;
}

std::u16string errorStringFor(int32_t code) {
    const char16_t* text;
    if (code >= 0) {
        code = 101;
        text = kSuccessText;
    } else {
        // Entries are keyed by the exact code: codes below -65535 never alias another entry.
        text = resultText(code);
        if (text == nullptr) text = kUndefinedText;
    }
    std::u16string out(text);
    if (out.size() > kMaxEntryChars) out.resize(kMaxEntryChars);
    const std::u16string_view format(kSuffixFormat);
    out += format.substr(0, format.find(u"%d"));
    for (char c : std::to_string(code)) out += static_cast<char16_t>(c);
    return out;
}

}  // namespace quirn
