// Loads a PE32+ x64 EFI boot-service driver into this Linux process.
//
// The runner loads LegacyInterrupt.efi with LoadPeImageFromFile, calls its
// entry point through LoadedPeImage::CallEntry with an emulated system table,
// and keeps the object alive for as long as the image's protocol may be called.
// Integration tests load it the same way; each load is an independent copy
// with its own memory and therefore its own globals.
//
// Every input is treated as untrusted: any header, section, relocation or
// size that does not fit is refused with a one-line reason, never by reading
// out of bounds or aborting (LoadPeImageFromBytes is the fuzz entry).
//
// The image is mapped at an address chosen by the kernel that is never the
// preferred ImageBase, so the base relocations are always exercised.
// Protection follows the sections when they are page aligned (code R-X, data
// RW-, headers and gaps R--); with smaller section alignment the whole image
// stays RWX, since pages would be shared between sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi/UefiSystemTable.h"

namespace emu {

// Largest SizeOfImage or SizeOfHeaders accepted; the driver is tens of KiB.
constexpr uint32_t kMaxPeImageSize = 64u << 20;

struct PeSection {
  std::string Name;  // up to 8 characters
  uint32_t Rva = 0;
  uint32_t Size = 0;  // bytes of the image the section occupies
  uint32_t Characteristics = 0;
};

class LoadedPeImage {
 public:
  using EntryPoint = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

  LoadedPeImage() = default;
  ~LoadedPeImage();
  LoadedPeImage(LoadedPeImage &&other) noexcept;
  LoadedPeImage &operator=(LoadedPeImage &&other) noexcept;
  LoadedPeImage(const LoadedPeImage &) = delete;
  LoadedPeImage &operator=(const LoadedPeImage &) = delete;

  bool Loaded() const { return Base_ != 0; }
  uintptr_t Base() const { return Base_; }
  size_t Size() const { return Size_; }  // SizeOfImage
  uint64_t PreferredBase() const { return PreferredBase_; }
  uintptr_t EntryAddress() const { return Base_ + EntryRva_; }
  uint32_t EntryRva() const { return EntryRva_; }
  uint16_t Subsystem() const { return Subsystem_; }
  uint16_t Machine() const { return Machine_; }
  const std::vector<PeSection> &Sections() const { return Sections_; }
  // PDB path from the CodeView (RSDS) debug record; empty when the image has none.
  const std::string &PdbPath() const { return PdbPath_; }
  // Number of DIR64 fix-ups applied at load.
  size_t RelocationsApplied() const { return RelocationsApplied_; }

  bool Contains(uintptr_t address) const { return address >= Base_ && address - Base_ < Size_; }
  // The section holding an RVA, or nullptr (headers, gaps, outside).
  const PeSection *SectionAt(uint32_t rva) const;

  // Calls the image's entry point with the Microsoft x64 convention. The
  // caller usually wraps this in emu::RunGuarded so faults are contained.
  EFI_STATUS CallEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) const;

 private:
  friend struct PeLoader;
  void Release();

  uintptr_t Base_ = 0;
  size_t Size_ = 0;
  size_t MappedSize_ = 0;  // page-rounded
  uint64_t PreferredBase_ = 0;
  uint32_t EntryRva_ = 0;
  uint16_t Subsystem_ = 0;
  uint16_t Machine_ = 0;
  std::vector<PeSection> Sections_;
  std::string PdbPath_;
  size_t RelocationsApplied_ = 0;
};

struct PeLoadResult {
  std::optional<LoadedPeImage> Image;  // set on success
  std::string Error;                   // one-line reason on refusal, empty on success
  explicit operator bool() const { return Image.has_value(); }
};

PeLoadResult LoadPeImageFromBytes(std::span<const uint8_t> bytes);
PeLoadResult LoadPeImageFromFile(const std::string &path);

}  // namespace emu
