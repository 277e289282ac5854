// The emulated SMRAM range: memory that only code inside SMM may touch. The
// lock box handler keeps its copies here, and refuses any buffer handed in
// from outside that overlaps it, as SMM code must: a caller that could make
// the handler write into SMRAM could rewrite SMM itself.
//
// The range is host memory of this process; its copies are carved from it
// in order and never given back (lock boxes live until the next reset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace emu {

class Smram {
 public:
  // Room for the boot script's lock boxes with plenty to spare.
  static constexpr size_t kDefaultSize = 4u << 20;
  // Every carved block starts on this boundary.
  static constexpr size_t kAlignment = 16;

  explicit Smram(size_t size = kDefaultSize);
  Smram(const Smram &) = delete;
  Smram &operator=(const Smram &) = delete;

  uint64_t Base() const { return reinterpret_cast<uint64_t>(bytes_.get()); }
  uint64_t Size() const { return size_; }
  size_t Used() const { return used_; }
  size_t Free() const { return size_ - used_; }

  // Does [address, address + length) share a byte with SMRAM? A range that
  // wraps past the top of the address space counts up to the top. Empty
  // ranges overlap nothing.
  bool Overlaps(uint64_t address, uint64_t length) const;

  // A block of `length` bytes (zeroed), or null when SMRAM has no room left.
  uint8_t *Allocate(uint64_t length);

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace emu
