// SQLite's memory, bounded without a lock: the server gives SQLite an allocator that counts
// what it holds in one atomic word and refuses an allocation past the bound, in place of
// SQLite's own statistics (which take a lock around every allocation of every thread).
#pragma once

#include <cstdint>

namespace quirnd {

// Must run before SQLite is first used; false when SQLite refused the allocator.
bool boundSqliteHeap(uint64_t limit);
// What SQLite holds now.
uint64_t sqliteHeapUsed();

}  // namespace quirnd
