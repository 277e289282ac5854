#include "Emulator/Smm/SmmAccess.h"

#include <cstring>

namespace emu {

SmmAccess *OwnerOf(const EFI_SMM_ACCESS2_PROTOCOL *self) {
  return reinterpret_cast<const SmmAccess::Interface *>(self)->owner;
}

namespace {

EFI_STATUS EFIAPI Open(EFI_SMM_ACCESS2_PROTOCOL *self) { return EFI_ACCESS_DENIED; }
EFI_STATUS EFIAPI Close(EFI_SMM_ACCESS2_PROTOCOL *self) { return EFI_ACCESS_DENIED; }
EFI_STATUS EFIAPI Lock(EFI_SMM_ACCESS2_PROTOCOL *self) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *self, UINTN *map_size, EFI_SMRAM_DESCRIPTOR *map) {
  if (self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return OwnerOf(self)->Capabilities(map_size, map);
}

}  // namespace

SmmAccess::SmmAccess() {
  interface_.protocol = {Open, Close, Lock, GetCapabilities, TRUE, FALSE};
  interface_.owner = this;
}

void SmmAccess::AddRange(uint64_t base, uint64_t size) {
  ranges_.push_back({base, base, size, EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE});
}

EFI_STATUS SmmAccess::Capabilities(UINTN *map_size, EFI_SMRAM_DESCRIPTOR *map) {
  if (fault_) {
    const EFI_STATUS status = *fault_;
    fault_.reset();
    return status;
  }
  if (map_size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN needed = ranges_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr && needed != 0) {
    return EFI_INVALID_PARAMETER;
  }
  *map_size = needed;
  if (needed != 0) {
    std::memcpy(map, ranges_.data(), needed);
  }
  return EFI_SUCCESS;
}

}  // namespace emu
