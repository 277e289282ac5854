// The SMM access protocol of the emulated chipset: it describes the SMRAM
// ranges (SMM code asks once, at start-up, which memory is its own) and
// keeps SMRAM closed and locked, as the platform leaves it before any
// third-party code runs. Open, Close and Lock answer as a locked chipset
// does: EFI_ACCESS_DENIED for Open and Close, EFI_SUCCESS for Lock.
//
// GetCapabilities answers every range in the order added, EFI_BUFFER_TOO_SMALL
// (with the size needed) for less room. FailNextCapabilities makes the next
// call answer a status with no map written, as a broken chipset driver may.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Protocol/SmmAccess2.h"

namespace emu {

class SmmAccess {
 public:
  SmmAccess();
  SmmAccess(const SmmAccess &) = delete;
  SmmAccess &operator=(const SmmAccess &) = delete;

  EFI_SMM_ACCESS2_PROTOCOL *Protocol() { return &interface_.protocol; }
  // One more SMRAM range, closed, locked and cacheable.
  void AddRange(uint64_t base, uint64_t size);
  const std::vector<EFI_SMRAM_DESCRIPTOR> &Ranges() const { return ranges_; }
  void FailNextCapabilities(EFI_STATUS status) { fault_ = status; }

  EFI_STATUS Capabilities(UINTN *map_size, EFI_SMRAM_DESCRIPTOR *map);

 private:
  // The protocol's members find the object from the interface pointer.
  struct Interface {
    EFI_SMM_ACCESS2_PROTOCOL protocol;
    SmmAccess *owner;
  };
  Interface interface_{};
  friend SmmAccess *OwnerOf(const EFI_SMM_ACCESS2_PROTOCOL *self);
  std::vector<EFI_SMRAM_DESCRIPTOR> ranges_;
  std::optional<EFI_STATUS> fault_;
};

}  // namespace emu
