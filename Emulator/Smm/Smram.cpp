#include "Emulator/Smm/Smram.h"

#include <cstring>

namespace emu {

// Left as the heap gives it: each block is cleared as it is carved, so a
// platform does not pay for clearing megabytes its lock boxes never reach.
Smram::Smram(size_t size) : bytes_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}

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
  std::memset(bytes_.get() + start, 0, static_cast<size_t>(length));
  return bytes_.get() + start;
}

}  // namespace emu
