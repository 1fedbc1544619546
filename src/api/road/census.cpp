/*
 * Collects the distinct results passed to note as flags, one for each listed code and one for
 * success. The destructor of a static object writes them out at normal process exit, so a process
 * that is killed leaves no file. Without QUIRN_RESULT_CENSUS, note does nothing.
 */
#include "api/road/census.h"

#ifdef QUIRN_RESULT_CENSUS

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

namespace quirn::api::census {
namespace {

constexpr int32_t kCodes[] = {
#define QUIRN_RESULT(name, code, text) code,
#define QUIRN_FIXED_TEXT(entry, text)
#include "proto/result_codes.def"
#undef QUIRN_RESULT
#undef QUIRN_FIXED_TEXT
};
constexpr size_t kCount = std::size(kCodes);

// Flags are only ever set and do not depend on each other, so relaxed order is enough between
// threads.
std::atomic<bool> gSeen[kCount + 1];  // the last one: success

struct Report {
    ~Report() {
        const char* dir = std::getenv("QUIRN_RESULT_CENSUS_DIR");
        if (dir == nullptr || *dir == '\0') return;
        const std::string path =
            std::string(dir) + "/census-" + std::to_string(::getpid()) + ".txt";
        // Append mode keeps the lines of an earlier process that had the same id.
        std::FILE* f = std::fopen(path.c_str(), "a");
        if (f == nullptr) return;
        for (size_t i = 0; i < kCount; ++i)
            if (gSeen[i].load(std::memory_order_relaxed)) std::fprintf(f, "%d\n", kCodes[i]);
        if (gSeen[kCount].load(std::memory_order_relaxed)) std::fprintf(f, "0\n");
        std::fclose(f);
    }
} gReport;

}  // namespace

void note(int32_t result) noexcept {
    // Positive results count as success too and are written as 0.
    if (result >= 0) {
        gSeen[kCount].store(true, std::memory_order_relaxed);
        return;
    }
    const auto* it = std::find(std::begin(kCodes), std::end(kCodes), result);
    if (it != std::end(kCodes))
        gSeen[static_cast<size_t>(it - kCodes)].store(true, std::memory_order_relaxed);
}

}  // namespace quirn::api::census

#else

namespace quirn::api::census {
void note(int32_t) noexcept {}
}  // namespace quirn::api::census

#endif
