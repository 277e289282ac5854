// libFuzzer target: the firmware volume and file reader, the drivers' depex
// checks and the dispatch order, on arbitrary file contents.
//
// efi-run hands ReadVolumeDrivers whatever volume or file it was told to
// run, so every header, block map, file, section and dependency expression
// that does not fit must end in a one-line refusal, never in a read outside
// the bytes. What it accepts is checked against what FirmwareVolume.h
// promises (every section and image inside the input), and its drivers are
// dispatched against a platform where every other protocol is installed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "Emulator/Volume/Dispatcher.h"
#include "Emulator/Volume/VolumeDrivers.h"

namespace {

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_volume: %s\n", what);
    std::abort();
  }
}

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  emu::VolumeRead read = emu::ReadVolumeDrivers(bytes);
  if (!read) {
    Require(!read.error.empty() && read.error.find('\n') == std::string::npos, "refusal is not one line");
    return 0;
  }
  std::vector<emu::DispatchDriver> drivers;
  for (const emu::VolumeDriver &driver : read.contents->drivers) {
    Require(Inside(driver.pe32, bytes), "PE32 image outside the input");
    if (driver.dispatch.depex) {
      (void)emu::DescribeDepex(*driver.dispatch.depex);
    }
    drivers.push_back(driver.dispatch);
  }
  size_t starts = 0;
  const emu::DispatchReport report = emu::Dispatch(
      drivers, [](const EFI_GUID &guid) { return (guid.Data1 & 1) != 0; }, [&](size_t) { starts++; });
  Require(starts == report.order.size(), "a start not in the order");
  Require(report.order.size() + report.not_started.size() == drivers.size(), "a driver neither started nor waiting");
  return 0;
}
