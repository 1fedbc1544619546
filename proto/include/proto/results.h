// Named result codes (from the table in result_codes.def) and their texts.
#pragma once

#include <cstdint>
#include <string>

namespace quirn {

enum ResultCode : int32_t {
#define QUIRN_RESULT(name, code, text) name = (code),
#include "proto/result_codes.def"
#undef QUIRN_RESULT
    kOk = 0,
};

// Codes the library gives that the table names by what they mean on our side.
inline constexpr int32_t kNullArgument = kUnknownError;  // -1: a required pointer is null

// The text of a code without the ", 错误码: n" suffix, or nullptr when the table has none.
const char16_t* resultText(int32_t code);

// The English text of a code (result_codes_en.def), or nullptr when the table has none.
const char16_t* resultTextEnglish(int32_t code);

// The text TOV_ErrorString gives for a code: the entry (or the undefined-code text), then
// the suffix with the code (101 for every success code). English when `english`.
std::u16string errorStringFor(int32_t code, bool english);
std::u16string errorStringFor(int32_t code);

// Whether the environment asks for English texts (QUIRN_MESSAGES=en), read once.
bool englishMessagesWanted();

}  // namespace quirn
