/*
 * Holds the command table generated from commands.def and finds a row by its main and sub-command
 * numbers. A sorted array of pointers is built at compile time over the rows, so the table itself
 * keeps the order of the .def file for callers that walk it.
 */
#include "proto/commands.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quirn::proto {
namespace {

constexpr CommandInfo kRows[] = {
#define QUIRN_COMMAND(id, m, s, t, text) cmd::id,
#include "proto/commands.def"
#undef QUIRN_COMMAND
};
constexpr size_t kCount = sizeof kRows / sizeof kRows[0];

// Puts main in the upper half and sub in the lower, so 1 and 2 give 0x00010002 and rows sort by
// main first.
constexpr uint32_t key(uint32_t main, uint32_t sub) {
    return (main & 0xFFFFu) << 16 | (sub & 0xFFFFu);
}

// The rows by number, sorted once at compile time, so a lookup is a binary search.
constexpr std::array<const CommandInfo*, kCount> sortedRows() {
    std::array<const CommandInfo*, kCount> rows{};
    for (size_t i = 0; i < kCount; ++i) rows[i] = &kRows[i];
    std::sort(rows.begin(), rows.end(), [](const CommandInfo* a, const CommandInfo* b) {
        return key(a->main, a->sub) < key(b->main, b->sub);
    });
    return rows;
}
constexpr std::array<const CommandInfo*, kCount> kSorted = sortedRows();

// Equal keys end up side by side after sorting, so comparing neighbours is enough.
constexpr bool numbersAreUnique() {
    for (size_t i = 1; i < kCount; ++i)
        if (key(kSorted[i - 1]->main, kSorted[i - 1]->sub) ==
            key(kSorted[i]->main, kSorted[i]->sub))
            return false;
    return true;
}
static_assert(numbersAreUnique(), "two rows of commands.def have the same main and sub-command");

}  // namespace

const CommandInfo* commandTable(int* count) {
    if (count != nullptr) *count = static_cast<int>(kCount);
    return kRows;
}

const CommandInfo* findCommand(uint32_t main, uint32_t sub) {
    const uint32_t k = key(main, sub);
    const auto it = std::lower_bound(
        kSorted.begin(), kSorted.end(), k,
        [](const CommandInfo* row, uint32_t v) { return key(row->main, row->sub) < v; });
    // key() drops the bits above 16, so main 0x10001 would match the row for 1 without the
    // explicit range tests.
    if (it == kSorted.end() || key((*it)->main, (*it)->sub) != k || main > 0xFFFFu || sub > 0xFFFFu)
        return nullptr;
    return *it;
}

}  // namespace quirn::proto
