// libFuzzer target: the PE32+ loader on arbitrary file contents.
//
// The runner hands LoadPeImageFromBytes whatever file it was told to load, so
// every malformed header, section table or relocation block must end in a
// one-line refusal, never in a read outside the bytes or the mapping (the
// loader's source is compiled into this target, so ASan sees its reads). An
// image it accepts is checked against what PeImage.h promises about it, and
// unmapped again when the result goes out of scope. SizeOfImage is capped at
// kMaxPeImageSize by the loader, so one input maps at most 64 MiB.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "Emulator/Loader/PeImage.h"

namespace {

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint32_t kSectionExecutable = 0x20000000;

// A broken promise is a finding: abort so libFuzzer keeps the input.
void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_pe_loader: %s\n", what);
    std::abort();
  }
}

void CheckLoaded(const emu::LoadedPeImage &image) {
  Require(image.Loaded(), "accepted but not loaded");
  Require(image.Size() != 0 && image.Size() <= emu::kMaxPeImageSize, "SizeOfImage outside the cap");
  Require(image.Base() != image.PreferredBase(), "mapped at the preferred base: relocations not exercised");
  Require(image.EntryRva() != 0 && image.EntryRva() < image.Size(), "entry point outside the image");
  Require(image.Machine() == kMachineX64, "accepted a machine other than x64");
  Require(image.Subsystem() == kSubsystemBootServiceDriver, "accepted a subsystem other than a boot-service driver");
  const emu::PeSection *entry = image.SectionAt(image.EntryRva());
  Require(entry != nullptr && (entry->characteristics & kSectionExecutable) != 0,
          "entry point outside every executable section");
  std::vector<emu::PeSection> by_rva;
  for (const emu::PeSection &section : image.Sections()) {
    Require(section.rva <= image.Size() && section.size <= image.Size() - section.rva, "section outside the image");
    Require(section.name.size() <= 8, "section name longer than 8 characters");
    if (section.size != 0) {
      by_rva.push_back(section);
    }
  }
  std::sort(by_rva.begin(), by_rva.end(), [](const auto &a, const auto &b) { return a.rva < b.rva; });
  for (size_t i = 1; i < by_rva.size(); i++) {
    Require(uint64_t{by_rva[i - 1].rva} + by_rva[i - 1].size <= by_rva[i].rva, "two sections overlap");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const emu::PeLoadResult result = emu::LoadPeImageFromBytes(std::span<const uint8_t>(data, size));
  if (!result) {
    Require(!result.error.empty(), "refused without a reason");
    Require(result.error.find('\n') == std::string::npos, "reason longer than one line");
    return 0;
  }
  Require(result.error.empty(), "accepted with a refusal reason");
  CheckLoaded(*result.image);
  return 0;
}
