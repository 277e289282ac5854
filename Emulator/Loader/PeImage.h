// Loads a PE32+ x64 EFI boot-service driver (or, when asked, a UEFI application)
// into this Linux process.
//
// The runner loads LegacyInterrupt.efi with LoadPeImageFromFile, calls its
// entry point through LoadedPeImage::CallEntry with an emulated system table,
// and keeps the object alive for as long as the image's protocol may be called.
// Integration tests load it the same way; each load is an independent copy
// with its own memory and therefore its own globals.
//
// Every input is treated as untrusted: any header, section, relocation or
// size that does not fit is refused with a one-line reason, never by reading
// out of bounds or aborting (LoadPeImageFromBytes is the fuzz entry). What
// would load but could only fault once started is refused too: sections that
// overlap each other or the headers, headers that do not cover their own
// section table, an entry point outside every executable section, and an
// image without base relocations (it is never mapped at its preferred base).
// A signed image's certificate table is a range of the file, not of the
// image: it is checked to lie in the file, 8-byte aligned, clear of the
// headers and of every section's raw data, and it is never mapped.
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
// Files beyond this cannot be a driver image: the loader refuses them before
// reading them in, and the runner never reads them as a volume either.
constexpr uint64_t kMaxPeFileSize = 256ull << 20;

// Where images are mapped: from here up, below the program and its shared
// libraries (which Linux places at 0x55... and 0x7F...), and above the
// sanitizers' shadow memory and the platform's memory above 4 GiB
// (Memory.h). Host code then lies in one range above every image, the range
// the system call boundary lets make calls (Boundary.h).
constexpr uint64_t kImageArenaBase = 0x3000'0000'0000ull;
constexpr uint64_t kImageArenaSize = 0x1000'0000'0000ull;
constexpr uint32_t kMaxPeImageSize = 64u << 20;

// A range of the file (not of the loaded image).
struct PeFileRange {
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct PeSection {
  std::string name;  // up to 8 characters
  uint32_t rva = 0;
  uint32_t size = 0;  // bytes of the image the section occupies
  uint32_t characteristics = 0;
};

class LoadedPeImage {
 public:
  using EntryPoint = EFI_STATUS(EFIAPI *)(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

  LoadedPeImage() = default;
  ~LoadedPeImage();
  LoadedPeImage(LoadedPeImage &&other) noexcept;
  LoadedPeImage &operator=(LoadedPeImage &&other) noexcept;
  LoadedPeImage(const LoadedPeImage &) = delete;
  LoadedPeImage &operator=(const LoadedPeImage &) = delete;

  bool Loaded() const { return base_ != 0; }
  uintptr_t Base() const { return base_; }
  size_t Size() const { return size_; }  // SizeOfImage
  uint64_t PreferredBase() const { return preferred_base_; }
  uintptr_t EntryAddress() const { return base_ + entry_rva_; }
  uint32_t EntryRva() const { return entry_rva_; }
  uint16_t Subsystem() const { return subsystem_; }
  uint16_t Machine() const { return machine_; }
  const std::vector<PeSection> &Sections() const { return sections_; }
  // PDB path from the CodeView (RSDS) debug record; empty when the image has none.
  const std::string &PdbPath() const { return pdb_path_; }
  // Number of DIR64 fix-ups applied at load.
  size_t RelocationsApplied() const { return relocations_applied_; }
  // Where a signed image's certificate table lies in the file; size 0 when
  // the image is not signed.
  PeFileRange CertificateTable() const { return certificate_table_; }

  bool Contains(uintptr_t address) const { return address >= base_ && address - base_ < size_; }
  // The section holding an RVA, or nullptr (headers, gaps, outside).
  const PeSection *SectionAt(uint32_t rva) const;

  // Calls the image's entry point with the Microsoft x64 convention. The
  // caller usually wraps this in emu::RunGuarded so faults are contained.
  EFI_STATUS CallEntry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) const;

  // Puts every byte the image can write back as the load left it (its
  // writable sections after relocation; the whole mapping when the sections
  // share pages): the image, at the same base, is then as a fresh load of
  // the same file there would be, its globals and their initialisers unrun.
  void Rewind() const;

 private:
  friend struct PeLoader;
  void Release();

  // A writable range of the mapping and its bytes as loaded.
  struct KeptRange {
    uint32_t rva;
    std::vector<uint8_t> bytes;
  };

  uintptr_t base_ = 0;
  size_t size_ = 0;
  size_t mapped_size_ = 0;  // page-rounded
  uint64_t preferred_base_ = 0;
  uint32_t entry_rva_ = 0;
  uint16_t subsystem_ = 0;
  uint16_t machine_ = 0;
  std::vector<PeSection> sections_;
  std::string pdb_path_;
  size_t relocations_applied_ = 0;
  PeFileRange certificate_table_;
  std::vector<KeptRange> as_loaded_;
};

struct PeLoadResult {
  std::optional<LoadedPeImage> image;  // set on success
  std::string error;                   // one-line reason on refusal, empty on success
  explicit operator bool() const { return image.has_value(); }
};

// What the file must be: a boot-service driver (subsystem 11), or a UEFI
// application (subsystem 10) that the runner starts after the drivers.
enum class PeImageKind { BootServiceDriver, Application };

PeLoadResult LoadPeImageFromBytes(std::span<const uint8_t> bytes, PeImageKind kind = PeImageKind::BootServiceDriver);
// The file is read through ReadUntrustedFile: a path that is not a regular
// file (a FIFO, a device, a directory) or is larger than kMaxPeFileSize is
// refused before a byte of it is read.
PeLoadResult LoadPeImageFromFile(const std::string &path, PeImageKind kind = PeImageKind::BootServiceDriver);

}  // namespace emu
