/*
 * Turns result codes into UTF-16 messages, in the default wording or in English. Both tables are
 * expanded from .def files and searched linearly by exact code. errorStringFor picks the language,
 * finds the text and adds a suffix with the number.
 */
#include "proto/results.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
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

constexpr Entry kEnglish[] = {
#define QUIRN_RESULT_EN(code, text) {code, text},
#include "proto/result_codes_en.def"
#undef QUIRN_RESULT_EN
};
static_assert(std::size(kEnglish) == std::size(kTable), "every code has its English text");

// The three fixed entries of the table: the suffix format, success, and an undefined code.
constexpr const char16_t* fixedText(int entry) {
// The same .def file is expanded again with its ordinary rows blanked out, so only the fixed
// entries turn into if statements.
#define QUIRN_RESULT(name, code, text)
#define QUIRN_FIXED_TEXT(number, text) \
    if (entry == (number)) return text;
#include "proto/result_codes.def"
#undef QUIRN_FIXED_TEXT
#undef QUIRN_RESULT
    return u"";
}
constexpr std::u16string_view kSuffixFormat = fixedText(100);  // ", 错误码: %d"
// Keeps only what stands before "%d", because errorStringFor appends the digits itself.
constexpr std::u16string_view kSuffixPrefix = kSuffixFormat.substr(0, kSuffixFormat.find(u"%d"));
constexpr const char16_t* kSuccessText = fixedText(101);
constexpr const char16_t* kUndefinedText = fixedText(102);
constexpr const char16_t* kSuffixPrefixEnglish = u", error code: ";
constexpr const char16_t* kSuccessTextEnglish = u"The function succeeded";
constexpr const char16_t* kUndefinedTextEnglish = u"Undefined error code";

// The table's texts are kept within the limits the loader applies (199 and 31 characters).
constexpr size_t kMaxEntryChars = 199;

}  // namespace

const char16_t* resultText(int32_t code) {
    for (const Entry& e : kTable)
        if (e.code == code) return e.text;
    return nullptr;
}

const char16_t* resultTextEnglish(int32_t code) {
    for (const Entry& e : kEnglish)
        if (e.code == code) return e.text;
    return nullptr;
}

bool englishMessagesWanted() {
    // The environment is read once, on the first call, so later changes have no effect. Only the
    // first two characters count: "en_US" selects English, "EN" does not.
    static const bool english = [] {
        const char* v = std::getenv("QUIRN_MESSAGES");
        return v != nullptr && std::string_view(v).substr(0, 2) == "en";
    }();
    return english;
}

std::u16string errorStringFor(int32_t code) {
    return errorStringFor(code, englishMessagesWanted());
}

std::u16string errorStringFor(int32_t code, bool english) {
    const char16_t* text;
    if (code >= 0) {
        // Every code from 0 up is reported as 101, so in English the result is "The function
        // succeeded, error code: 101".
        code = 101;
        text = english ? kSuccessTextEnglish : kSuccessText;
    } else {
        // Entries are keyed by the exact code: codes below -65535 never alias another entry.
        text = english ? resultTextEnglish(code) : resultText(code);
        if (text == nullptr) text = english ? kUndefinedTextEnglish : kUndefinedText;
    }
    std::u16string out(text);
    // Cutting before the suffix is added keeps the number whole however long the text is.
    if (out.size() > kMaxEntryChars) out.resize(kMaxEntryChars);
    out += english ? kSuffixPrefixEnglish : kSuffixPrefix;
    for (char c : std::to_string(code)) out += static_cast<char16_t>(c);
    return out;
}

}  // namespace quirn
