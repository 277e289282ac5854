// Source of the opaque values the emulated core hands out as EFI_HANDLE,
// EFI_EVENT and protocol-notify registration keys.
//
// Callers only compare these values and give them back, so they need not
// point at memory. They are drawn from a non-canonical address range: a
// caller that dereferences one faults at once instead of reading something
// plausible, and a value is never handed out twice in the lifetime of one
// DxeServices (a stale handle can't alias a new one).
#pragma once

#include <cstdint>

namespace emu {

class OpaqueIds {
 public:
  // Bits 63..48 not a sign extension of bit 47: no x64 load can use it.
  static constexpr uint64_t kBase = 0xE0DE000000000000ULL;
  static constexpr uint64_t kStride = 0x10;  // keep values 16-byte aligned, like real pool objects

  void *Next() {
    serial_++;
    return reinterpret_cast<void *>(kBase + serial_ * kStride);
  }

 private:
  uint64_t serial_ = 0;
};

}  // namespace emu
