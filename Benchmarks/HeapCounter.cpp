#include "Benchmarks/HeapCounter.h"

#include <atomic>
#include <cstdlib>

// glibc's own allocator entry points, under the names it exports them by.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);

namespace {
std::atomic<size_t> gAllocations{0};
}

extern "C" void *malloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}

namespace bench {

size_t HeapAllocations() { return gAllocations.load(std::memory_order_relaxed); }

bool HeapCounterWorks() {
  size_t before = HeapAllocations();
  // Through a volatile pointer, so the compiler cannot pair and drop the two.
  void *(*volatile allocate)(size_t) = std::malloc;
  void *probe = allocate(16);
  std::free(probe);
  return HeapAllocations() != before;
}

}  // namespace bench
