// Counts the process's heap allocations: this program's own malloc, calloc
// and realloc stand in for the C library's (and so catch operator new too,
// which allocates through malloc) and forward to it.
//
// Linked only into the DebugPrint benchmark, to show that building a debug
// record allocates nothing. Not thread-safe beyond a relaxed counter: the
// benchmarks run on one thread.
#pragma once

#include <cstddef>

namespace bench {

// Allocations made so far in the process.
size_t HeapAllocations();

// True when the counter really sees allocations (checked with one of its
// own), false when the C library's allocator was not replaced.
bool HeapCounterWorks();

}  // namespace bench
