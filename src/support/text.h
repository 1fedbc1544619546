// Text helpers shared by the marshalling code: bounded lengths and fixed narrow fields.
#pragma once

#include <cstdint>
#include <string>

namespace quirn {

// Length of a wide text in units, looking at no more than maxUnits of them (-1: no bound).
int wideLength(const char16_t* text, int maxUnits = -1);

// Converts a wide text (at most maxUnits units read, -1: up to its terminator) into a fixed
// narrow field of size bytes. The field is zero-filled first; a text too long for the field is
// cut at a character boundary, so the field always holds a terminated text.
void putFixedText(unsigned codePage, uint8_t* field, int size, const char16_t* text,
                  int maxUnits = -1);

// Converts a fixed narrow field of size bytes (up to its terminator, or all of it when it has
// none) into a wide text of at most units units, terminator included; always terminated when
// units > 0. Returns the units written without the terminator.
int getFixedText(unsigned codePage, const uint8_t* field, int size, char16_t* out, int units);

// A wide text as UTF-8 (for log lines and diagnostics).
std::string toUtf8(const char16_t* text, int maxUnits = -1);

}  // namespace quirn
