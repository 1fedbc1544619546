/*
 * Ticks come from the steady clock and dates from the system's calendar clock; one process-wide
 * atomic offset shifts only the dates, so measured intervals are unaffected by it.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace quirn::platform {
namespace {
std::atomic<int64_t> g_offset{0};
}

uint32_t tickMs() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Keeping the low 32 bits lets an unsigned difference of two ticks survive one wrap: 5 -
    // 4294967290 gives 11.
    return static_cast<uint32_t>(ms.count());
}

int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr)) + g_offset.load(std::memory_order_relaxed);
}

LocalTime localNow() {
    const std::time_t t = static_cast<std::time_t>(nowSeconds());
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);  // the C runtime's local time follows the system's time zone
#else
    localtime_r(&t, &tm);
#endif
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void setTimeOffsetForTesting(int64_t seconds) {
    g_offset.store(seconds, std::memory_order_relaxed);
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace quirn::platform
