// Writes firmware files and volumes for the platform's integrator: what
// efi-pack puts out, and what the tests build their volumes with.
//
// A driver file carries, each on a 4-byte boundary, its dependency
// expression, the PE32 image, its user-interface name and its version; the
// header and data checksums are set and its state is that of a completed
// file in a volume whose erased state is 1. A volume puts its files on
// 8-byte boundaries after the header and fills the rest of its blocks with
// the erased value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Common/Refusable.h"
#include "Uefi/UefiBaseType.h"

namespace emu {

struct DriverFileContents {
  EFI_GUID name{};
  std::optional<std::vector<uint8_t>> depex;  // no depex section when unset
  std::vector<uint8_t> pe32;
  std::string ui_name;  // ASCII; written as NUL-terminated UTF-16
  std::string version;  // ASCII; written as NUL-terminated UTF-16
  uint16_t build_number = 0;
};

// The volumes' block size.
constexpr uint32_t kVolumeBlockSize = 4096;

// The file's bytes, or a one-line reason (too large for a 24-bit size).
Refusable<std::vector<uint8_t>> BuildDriverFile(const DriverFileContents &contents);
// A volume of these files in this order (each a whole firmware file), in
// blocks of `block_size` bytes; a one-line reason when a file is not one (it
// is checked by the reader first).
Refusable<std::vector<uint8_t>> BuildFirmwareVolume(const std::vector<std::vector<uint8_t>> &files,
                                                    uint32_t block_size = kVolumeBlockSize);

}  // namespace emu
