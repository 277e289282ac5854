#include "Emulator/Smm/Smram.h"

#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace emu {
namespace {

static_assert(Smram::kTsegBase + Smram::kTsegSize <= 0x80000000, "TSEG lies below the PCI Express window");
static_assert(Smram::kLockBoxBase + Smram::kDefaultSize <= Smram::kTsegBase + Smram::kTsegSize,
              "the lock box range lies inside TSEG");

constexpr size_t kPage = 4096;

// The most a range at `base` may take: up to the next range, or TSEG's end.
uint64_t RoomAt(uint64_t base) {
  if (base >= Smram::kCoreBase && base < Smram::kCoreBase + Smram::kCoreSize) {
    return Smram::kCoreBase + Smram::kCoreSize - base;
  }
  if (base >= Smram::kLockBoxBase && base < Smram::kTsegBase + Smram::kTsegSize) {
    return Smram::kTsegBase + Smram::kTsegSize - base;
  }
  return 0;
}

[[noreturn]] void CannotMap(uint64_t base, const char *why) {
  char text[96];
  std::snprintf(text, sizeof(text), "cannot map SMRAM at 0x%" PRIX64 ": %s", base, why);
  throw std::runtime_error(text);
}

}  // namespace

// Left as the kernel gives it: each block is cleared or filled as it is
// carved, so a platform does not pay for touching megabytes it never reaches.
Smram::Smram(size_t size, uint64_t base) : base_(base), size_(size), mapped_((size + kPage - 1) / kPage * kPage) {
  if (size == 0 || base % kPage != 0 || size > RoomAt(base)) {
    CannotMap(base, "not a range of TSEG");
  }
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(base));
  void *p = mmap(want, mapped_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || p != want) {
    const int err = errno;
    if (p != MAP_FAILED) {
      munmap(p, mapped_);  // an old kernel took the address as a hint only; the result is unused
    }
    CannotMap(base, p == MAP_FAILED ? std::strerror(err) : "mapped elsewhere");
  }
  bytes_ = static_cast<uint8_t *>(p);
}

Smram::~Smram() {
  (void)munmap(bytes_, mapped_);  // our own mapping; nothing to do if the kernel refused
}

bool Smram::Overlaps(uint64_t address, uint64_t length) const {
  if (length == 0) {
    return false;
  }
  const uint64_t base = Base();
  // No sums: address + length may wrap.
  if (address >= base) {
    return address - base < size_;
  }
  return base - address < length;
}

uint8_t *Smram::Allocate(uint64_t length) {
  const size_t start = (used_ + kAlignment - 1) / kAlignment * kAlignment;
  if (start > size_ || length > size_ - start) {
    return nullptr;
  }
  used_ = start + static_cast<size_t>(length);
  std::memset(bytes_ + start, 0, static_cast<size_t>(length));
  return bytes_ + start;
}

}  // namespace emu
