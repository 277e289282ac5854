// How SMM code reaches memory outside SMRAM at an address a caller named.
//
// A lock box message carries plain addresses (the data to keep, where to put
// it back), and the caller decides them: they may point at nothing. The
// handler touches such memory only through a MemoryAccess, never through
// the address itself, so a wild address fails one operation instead of
// taking the platform down. SelfMemoryAccess is the host process's own
// memory, checked by the kernel; a fuzzer confines the handler to an arena.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

class MemoryAccess {
 public:
  virtual ~MemoryAccess() = default;
  // Each returns true when all `length` bytes were copied. A failed write
  // may have written a first part.
  virtual bool Read(uint64_t address, void *out, size_t length) = 0;
  virtual bool Write(uint64_t address, const void *in, size_t length) = 0;
};

// This process's memory, through the kernel: unmapped or read-only pages
// fail the call, never fault.
class SelfMemoryAccess : public MemoryAccess {
 public:
  bool Read(uint64_t address, void *out, size_t length) override;
  bool Write(uint64_t address, const void *in, size_t length) override;
};

}  // namespace emu
