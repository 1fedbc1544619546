// Clocks: the millisecond tick counter, calendar seconds and the local date and time.
#pragma once

#include <cstdint>

namespace quirn::platform {

// Milliseconds since an arbitrary start; wraps modulo 2^32 like the system tick counter.
uint32_t tickMs();

// Seconds since the epoch (calendar time), shifted by the test offset.
int64_t nowSeconds();

struct LocalTime {
    int year, month, day, hour, minute, second;
};

// The local date and time of nowSeconds().
LocalTime localNow();

// Shifts nowSeconds() and localNow() by the given seconds, so that tests can step over the
// 300-second socket age or local midnight without waiting.
void setTimeOffsetForTesting(int64_t seconds);

// Sleeps the calling thread.
void sleepMs(int ms);

}  // namespace quirn::platform
