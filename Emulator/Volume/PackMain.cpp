// efi-pack: writes the firmware file of a driver image and firmware volumes
// of such files, as an integrator takes them.
//
//   efi-pack ffs --guid GUID --ui NAME --pe IMAGE.efi [--depex TEXT] [--version TEXT] [--build N] -o OUT.ffs
//   efi-pack fv -o OUT.fv FILE.ffs...
//
// GUIDs are 8-4-4-4-12 hex or one of the names the firmware's headers
// define (gLegacyInterruptFileGuid, gEfiPcdProtocolGuid, ...), so the build
// takes them from the one place they are written.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/UntrustedFile.h"
#include "Emulator/Volume/Depex.h"
#include "Emulator/Volume/VolumeWriter.h"
#include "Guid/Guids.h"
#include "Protocol/LegacyInterrupt.h"
#include "Protocol/Pcd.h"

namespace {

// Matches the name exactly, case included. It serves both as the fallback of ResolveGuid and as
// the name lookup handed to the depex assembler, so a name added here works for --guid and --depex
// alike.
std::optional<EFI_GUID> GuidByName(std::string_view name) {
  static constexpr struct {
    const char *name;
    // Addresses are kept instead of values so that the table can be constexpr; the GUID is copied
    // out on a match.
    const EFI_GUID *guid;
  } kNames[] = {
      {"gLegacyInterruptFileGuid", &gLegacyInterruptFileGuid},
      {"gEfiPcdProtocolGuid", &gEfiPcdProtocolGuid},
      {"gEfiLegacyInterruptProtocolGuid", &gEfiLegacyInterruptProtocolGuid},
  };
  for (const auto &entry : kNames) {
    if (name == entry.name) {
      return *entry.guid;
    }
  }
  return std::nullopt;
}

// The written-out form is tried first, and a name is looked up only when the text does not parse
// as a GUID.
std::optional<EFI_GUID> ResolveGuid(std::string_view text) {
  if (std::optional<EFI_GUID> guid = emu::ParseGuid(text)) {
    return guid;
  }
  return GuidByName(text);
}

// An input named on the command line: a FIFO or a device is refused rather
// than blocked on or read without end, and nothing larger than the loader
// takes an image to be (kMaxPeFileSize).
constexpr uint64_t kMaxInputSize = 256ull << 20;

bool ReadFile(const std::string &path, std::vector<uint8_t> &bytes) {
  emu::UntrustedFileRead read = emu::ReadUntrustedFile(path, kMaxInputSize);
  if (!read) {
    std::fprintf(stderr, "efi-pack: %s\n", read.error.c_str());
    return false;
  }
  bytes = std::move(read.bytes);
  return true;
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in its failed state and the write does nothing, so this one
  // test covers both.
  if (!out) {
    std::fprintf(stderr, "efi-pack: %s: cannot write\n", path.c_str());
    return false;
  }
  return true;
}

int PackFile(const std::string &guid_text, const std::string &ui_name, const std::string &pe_path,
             const std::optional<std::string> &depex_text, const std::string &version, uint16_t build,
             const std::string &out_path) {
  emu::DriverFileContents contents;
  const std::optional<EFI_GUID> guid = ResolveGuid(guid_text);
  if (!guid) {
    std::fprintf(stderr, "efi-pack: --guid '%s' is neither a GUID nor a known GUID name\n", guid_text.c_str());
    return 2;
  }
  contents.name = *guid;
  contents.ui_name = ui_name;
  contents.version = version;
  contents.build_number = build;
  if (depex_text) {
    // The assembler reads the 8-4-4-4-12 form itself and asks only for names.
    emu::Refusable<std::vector<uint8_t>> depex = emu::AssembleDepex(*depex_text, GuidByName);
    if (!depex) {
      std::fprintf(stderr, "efi-pack: --depex: %s\n", depex.error.c_str());
      return 2;
    }
    contents.depex = std::move(depex.answer);
    if (emu::DepexParse parsed = emu::ParseDepex(*contents.depex); !parsed) {
      std::fprintf(stderr, "efi-pack: --depex: %s\n", parsed.error.c_str());
      return 2;
    }
  }
  if (!ReadFile(pe_path, contents.pe32)) {
    return 1;
  }
  emu::Refusable<std::vector<uint8_t>> file = emu::BuildDriverFile(contents);
  if (!file) {
    std::fprintf(stderr, "efi-pack: %s\n", file.error.c_str());
    return 1;
  }
  return WriteFile(out_path, *file) ? 0 : 1;
}

int PackVolume(const std::vector<std::string> &paths, const std::string &out_path) {
  std::vector<std::vector<uint8_t>> files(paths.size());
  for (size_t i = 0; i < paths.size(); i++) {
    if (!ReadFile(paths[i], files[i])) {
      return 1;
    }
  }
  emu::Refusable<std::vector<uint8_t>> volume = emu::BuildFirmwareVolume(files);
  if (!volume) {
    std::fprintf(stderr, "efi-pack: %s\n", volume.error.c_str());
    return 1;
  }
  return WriteFile(out_path, *volume) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"efi-pack: firmware files and volumes of driver images"};
  // Exactly one subcommand must be given, which is why main can take "not ffs" to mean fv.
  app.require_subcommand(1);

  CLI::App *ffs = app.add_subcommand("ffs", "a DXE driver firmware file of one PE32 image");
  std::string guid_text, ui_name, pe_path, out_path, version = "1.0";
  // Optional so that leaving --depex out differs from giving an empty text: without it the file
  // gets no depex section, while any given text goes through the assembler.
  std::optional<std::string> depex_text;
  // Sixteen bits, as the version section stores the build number in two bytes.
  uint16_t build = 0;
  ffs->add_option("--guid", guid_text, "the file's name: GUID or a header's GUID name")->required();
  ffs->add_option("--ui", ui_name, "the user-interface name")->required();
  ffs->add_option("--pe", pe_path, "the PE32+ image")->required();
  ffs->add_option("--depex", depex_text, "dependency expression, e.g. \"PUSH gEfiPcdProtocolGuid END\"");
  ffs->add_option("--version", version, "version string")->capture_default_str();
  ffs->add_option("--build", build, "build number")->capture_default_str();
  ffs->add_option("-o,--output", out_path, "the .ffs to write")->required();

  CLI::App *fv = app.add_subcommand("fv", "a firmware volume of firmware files, in the order given");
  std::vector<std::string> file_paths;
  std::string fv_out;
  fv->add_option("files", file_paths, "the .ffs files")->required();
  fv->add_option("-o,--output", fv_out, "the .fv to write")->required();

  // The macro returns from main by itself on a parse error or a help request. The options write
  // into the locals above by reference, so their values are meaningful only after this line.
  CLI11_PARSE(app, argc, argv);
  if (ffs->parsed()) {
    return PackFile(guid_text, ui_name, pe_path, depex_text, version, build, out_path);
  }
  return PackVolume(file_paths, fv_out);
}
