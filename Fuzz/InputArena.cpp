// The fixed-address input arena of the status-code fuzzer; see InputArena.h.
#include "Fuzz/InputArena.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Older C library headers lack the flag; kernels before 4.17 take it as a
// plain hint, which the address check below catches.
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace fuzz {

InputArena::InputArena() {
  void *want = reinterpret_cast<void *>(kPreferredBase);
  void *got = mmap(want, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != MAP_FAILED && got != want) {
    (void)munmap(got, kArenaSize);  // our own fresh mapping: cannot fail
    got = MAP_FAILED;
  }
  if (got == MAP_FAILED) {
    std::fprintf(stderr, "fuzz_status_code: 0x%lx is taken; pointers in inputs will not hit the input\n",
                 static_cast<unsigned long>(kPreferredBase));
    got = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) {
      std::perror("fuzz_status_code: mmap");
      std::abort();
    }
  }
  base_ = static_cast<uint8_t *>(got);
  input_ = base_ + kInputOffset;
  ASAN_POISON_MEMORY_REGION(base_, kArenaSize);
}

InputArena::~InputArena() {
  ASAN_UNPOISON_MEMORY_REGION(base_, kArenaSize);
  (void)munmap(base_, kArenaSize);  // our own mapping: cannot fail
}

std::span<const uint8_t> InputArena::Place(const uint8_t *data, size_t size) {
  // Whole 8-byte shadow granules, so the tail of an odd-sized input is
  // poisoned again too (the arena behind it is ours to poison).
  ASAN_POISON_MEMORY_REGION(input_, (size_ + 7) & ~size_t{7});
  size_ = size;
  ASAN_UNPOISON_MEMORY_REGION(input_, size_);
  if (size_ != 0) {
    std::memcpy(input_, data, size_);
  }
  return {input_, size_};
}

size_t InputArena::Read(uint64_t address, void *out, size_t length) const {
  const uint64_t start = reinterpret_cast<uintptr_t>(input_);
  if (address < start || address - start >= size_) {
    return 0;
  }
  const size_t offset = address - start;
  const size_t n = length < size_ - offset ? length : size_ - offset;
  std::memcpy(out, input_ + offset, n);
  return n;
}

}  // namespace fuzz
