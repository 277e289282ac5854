// The emulated SMRAM: memory that only code inside SMM may touch, where a
// machine has it, in TSEG below 4 GiB (here 0x7F000000..0x7F7FFFFF, under
// the PCI Express window at 0x80000000 and below 2 GiB, where the sanitizers
// leave the address space to the program). TSEG holds two ranges, each an
// Smram of its own, and the SMM access protocol describes both:
//   - the SMM core's range (kCoreBase, kCoreSize): the SMM pool and SMM
//     pages that SMM code allocates (SmmCore),
//   - the lock box range (kLockBoxBase, kDefaultSize): the copies the lock
//     box handler keeps. The handler refuses any buffer handed in from
//     outside that overlaps it, as SMM code must: a caller that could make
//     the handler write into SMRAM could rewrite SMM itself.
//
// A range is mapped at its fixed address while its Smram lives, so only one
// Smram at each base exists at a time (a second one throws). Its bytes are
// as the kernel gives them; each block carved from it is cleared (lock box
// copies) or filled with a pattern (SMM pool and pages) as it is handed out.
// The lock box range is carved in order and never given back (lock boxes
// live until the next reset).
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

class Smram {
 public:
  static constexpr uint64_t kTsegBase = 0x7F000000;
  static constexpr uint64_t kTsegSize = 8u << 20;
  static constexpr uint64_t kCoreBase = kTsegBase;
  static constexpr uint64_t kCoreSize = 4u << 20;
  static constexpr uint64_t kLockBoxBase = kTsegBase + kCoreSize;
  // Room for the boot script's lock boxes with plenty to spare.
  static constexpr size_t kDefaultSize = 4u << 20;
  // Every carved block starts on this boundary.
  static constexpr size_t kAlignment = 16;

  // Maps [base, base + size) (size at most what the range at base may
  // take); throws std::runtime_error when the address is taken.
  explicit Smram(size_t size = kDefaultSize, uint64_t base = kLockBoxBase);
  ~Smram();
  Smram(const Smram &) = delete;
  Smram &operator=(const Smram &) = delete;

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  size_t Used() const { return used_; }
  size_t Free() const { return size_ - used_; }
  uint8_t *Bytes() const { return bytes_; }

  // Does [address, address + length) share a byte with SMRAM? A range that
  // wraps past the top of the address space counts up to the top. Empty
  // ranges overlap nothing.
  bool Overlaps(uint64_t address, uint64_t length) const;

  // A block of `length` bytes (zeroed), or null when SMRAM has no room left.
  uint8_t *Allocate(uint64_t length);

 private:
  uint8_t *bytes_;
  uint64_t base_;
  size_t size_;
  size_t mapped_;
  size_t used_ = 0;
};

}  // namespace emu
