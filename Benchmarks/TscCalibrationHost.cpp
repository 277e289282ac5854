// The host build's TSC calibration on the real clock against the host's TSC
// rate: the same code as the image's, with every port read going to the
// device model as a function call instead of a trapped instruction.
//
//   bench_tsc_host [N]    N calibrations (default 31)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Benchmarks/TscReference.h"
#include "Emulator/Platform/Platform.h"
#include "Guid/Guids.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/TscTimerLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Porting/ModuleStateReset.h"

namespace {

using bench::ReferenceTscHz;

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 31;
  double reference = ReferenceTscHz(2.0);
  std::printf("reference TSC rate over 2 s against CLOCK_MONOTONIC_RAW: %.0f Hz\n", reference);
  std::vector<double> ppm;
  for (int i = 0; i < (runs > 0 ? runs : 31); i++) {
    ResetModuleStateForTest();                            // nothing kept from the last run's platform
    emu::Platform platform(emu::LegacyInterruptBoard());  // real clock
    gBS = platform.SystemTable()->BootServices;
    gST = platform.SystemTable();
    // A fresh platform has no rate published: the constructor measures one.
    (void)DxeTscTimerLibConstructor(nullptr, gST);  // always success; the table says what it measured
    UINT64 *published = nullptr;
    uint64_t hz = 0;  // none published: the timer did not count
    if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gTscFrequencyGuid, reinterpret_cast<VOID **>(&published)))) {
      hz = *published;
    }
    ppm.push_back((static_cast<double>(hz) / reference - 1) * 1e6);
  }
  std::sort(ppm.begin(), ppm.end());
  std::printf("host build, %zu runs: median error %+.0f ppm (min %+.0f, max %+.0f)\n", ppm.size(), ppm[ppm.size() / 2],
              ppm.front(), ppm.back());
  return 0;
}
