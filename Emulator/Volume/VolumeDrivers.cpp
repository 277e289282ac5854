// The drivers of a volume; see VolumeDrivers.h.
#include "Emulator/Volume/VolumeDrivers.h"

#include "Emulator/Common/GuidText.h"
#include "Emulator/Volume/FirmwareVolume.h"
#include "Pi/PiFirmwareFile.h"

namespace emu {

namespace {

// Returns the refusal, or an empty string once `out` is complete. The UI name is preferred for
// display, with the file's GUID standing in when it is missing or empty.
std::string DriverOf(const FfsFile &file, VolumeDriver &out) {
  const std::string ui_name = file.UiName();
  out.dispatch.name = ui_name.empty() ? FormatGuid(file.name) : ui_name;
  out.dispatch.file = file.name;
  const std::string named = "driver " + out.dispatch.name + " (file " + FormatGuid(file.name) + ")";
  // Also what makes the unchecked Find below valid: with exactly one PE32 section it cannot return
  // nullptr.
  if (file.Count(EFI_SECTION_PE32) != 1) {
    return named + ": " + std::to_string(file.Count(EFI_SECTION_PE32)) + " PE32 sections, not 1";
  }
  if (file.Count(EFI_SECTION_DXE_DEPEX) > 1) {
    return named + ": " + std::to_string(file.Count(EFI_SECTION_DXE_DEPEX)) + " depex sections, at most 1";
  }
  out.pe32 = file.Find(EFI_SECTION_PE32)->body;
  if (const FfsSection *section = file.Find(EFI_SECTION_DXE_DEPEX)) {
    DepexParse depex = ParseDepex(section->body);
    if (!depex) {
      return named + ": " + depex.error;
    }
    out.dispatch.depex = std::move(*depex.depex);
  }
  return {};
}

}  // namespace

VolumeRead ReadVolumeDrivers(std::span<const uint8_t> bytes) {
  VolumeContents contents;
  std::vector<FfsFile> files;
  // The signature alone picks the parser, so a damaged volume is reported as a volume and not
  // tried again as a lone file.
  if (LooksLikeFirmwareVolume(bytes)) {
    VolumeParse parsed = ParseFirmwareVolume(bytes);
    if (!parsed) {
      return VolumeRead{std::nullopt, parsed.error};
    }
    contents.is_volume = true;
    files = std::move(parsed.volume->files);
  } else {
    FfsParse parsed = ParseFfsFile(bytes);
    if (!parsed) {
      return VolumeRead{std::nullopt, parsed.error};
    }
    files.push_back(std::move(*parsed.file));
  }
  // Counted before the filter on type, so it can exceed the number of drivers.
  contents.files = files.size();
  for (const FfsFile &file : files) {
    if (file.type != EFI_FV_FILETYPE_DRIVER) {
      continue;  // not for the DXE dispatcher
    }
    VolumeDriver driver;
    if (std::string reason = DriverOf(file, driver); !reason.empty()) {
      // One bad driver refuses everything read, so the caller does not get a partial list.
      return VolumeRead{std::nullopt, reason};
    }
    contents.drivers.push_back(std::move(driver));
  }
  return VolumeRead{std::move(contents), {}};
}

}  // namespace emu
