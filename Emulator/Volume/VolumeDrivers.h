// The drivers of a volume or of a lone firmware file, as the runner starts
// them: each DXE driver file's name, dependency expression and PE32 image.
// A driver file must have exactly one PE32 section and at most one depex
// section, and its depex must be well formed; anything else is refused
// with one line naming the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Volume/Dispatcher.h"

namespace emu {

struct VolumeDriver {
  DispatchDriver dispatch;
  std::span<const uint8_t> pe32;  // into the bytes read
};

struct VolumeContents {
  bool is_volume = false;  // else a lone firmware file
  size_t files = 0;        // files of any type
  std::vector<VolumeDriver> drivers;
};

struct VolumeRead {
  std::optional<VolumeContents> contents;
  std::string error;  // one line, when refused
  explicit operator bool() const { return contents.has_value(); }
};

// `bytes` (which the result points into) as a volume when it has the
// volume signature, else as a lone firmware file.
VolumeRead ReadVolumeDrivers(std::span<const uint8_t> bytes);

}  // namespace emu
