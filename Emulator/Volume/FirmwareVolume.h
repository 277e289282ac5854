// Reads firmware volumes and firmware files as an integrator hands them to
// the platform: the volume header and its block map, then each file's
// header, checksums and state, then the sections of its data.
//
// The bytes are untrusted (a file on disk, a fuzzer's input): this is the
// one path through them, and anything that does not fit is refused with a
// one-line reason naming where it was found, never by reading out of bounds.
// Refused too: what this platform does not read (encapsulation sections,
// extended sizes, large files, a second file system) rather than guessing.
// The parsed files and sections point into the caller's bytes, which must
// outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace emu {

struct FfsSection {
  uint8_t type = 0;
  uint64_t offset = 0;            // of its header, from the start of the file
  std::span<const uint8_t> body;  // after the 4-byte header
};

struct FfsFile {
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint64_t offset = 0;  // of its header, from the start of the volume (0 for a lone file)
  uint64_t size = 0;    // header included
  std::vector<FfsSection> sections;

  // The first section of that type, or nullptr.
  const FfsSection *Find(uint8_t section_type) const;
  size_t Count(uint8_t section_type) const;
  // The user-interface section's name, printable ASCII (others shown as '?'),
  // or empty when there is none.
  std::string UiName() const;
};

struct FirmwareVolume {
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint16_t header_length = 0;
  std::vector<FfsFile> files;  // in volume order; deleted files and pad files left out
};

struct VolumeParse {
  std::optional<FirmwareVolume> volume;
  std::string error;  // one line, when refused
  explicit operator bool() const { return volume.has_value(); }
};

struct FfsParse {
  std::optional<FfsFile> file;
  std::string error;
  explicit operator bool() const { return file.has_value(); }
};

// Whether the bytes claim to be a volume (the "_FVH" signature at offset
// 40); what the runner uses to tell a volume from an image.
bool LooksLikeFirmwareVolume(std::span<const uint8_t> bytes);

// The 16-bit sum of a volume header's little-endian words (an even number
// of bytes, block map included): zero when its checksum is right.
uint16_t VolumeHeaderSum(std::span<const uint8_t> header);

VolumeParse ParseFirmwareVolume(std::span<const uint8_t> bytes);
// A lone firmware file (a .ffs): the file fills the bytes exactly, up to
// 7 bytes of padding to its 8-byte end; erase polarity 1, as in the volumes
// this platform builds.
FfsParse ParseFfsFile(std::span<const uint8_t> bytes);

}  // namespace emu
