// The PCR write gate: registers that must be written through the sideband
// interface (SBI), never through the window.
//
// Which ones depends on the PCH series. PIDs 0xAC to 0xAF carry runs of
// 32-bit registers at 0x60 on the first series and at 0xA0 on the second;
// PID 0x90 takes no window writes at all. The gate is a debug build's check:
// without debug-only code it answers yes without asking anything.
#include "Library/DebugLib.h"
#include "Library/PchInfoLib.h"
#include "Library/PchPcrLib.h"

namespace {
constexpr UINT8 kPidNoWindowWrites = 0x90;
// The PIDs with SBI-only register runs.
constexpr UINT8 kFirstSbiOnlyPid = 0xAC;
constexpr UINT8 kLastSbiOnlyPid = 0xAF;

// One PID's refused run: Count consecutive 32-bit registers from First.
struct SBI_ONLY_RUN {
  UINT8 Pid;
  UINT16 Series1First;
  UINT8 Series1Count;
  UINT16 Series2First;
  UINT8 Series2Count;
};

const SBI_ONLY_RUN mSbiOnlyRuns[] = {
    {0xAF, 0x60, 4, 0xA0, 4},
    {0xAE, 0x60, 6, 0xA0, 6},
    {0xAD, 0x60, 2, 0xA0, 2},
    {0xAC, 0x60, 2, 0xA0, 4},
};

bool InRun(UINT16 Offset, UINT16 First, UINT8 Count) {
  // Only the registers' own offsets are refused, not bytes inside them.
  return Offset >= First && Offset < First + 4 * Count && (Offset - First) % 4 == 0;
}
}  // namespace

BOOLEAN PchPcrWriteAllowed(UINT8 Pid, UINT16 Offset) {
  if (!DebugCodeEnabled()) {
    return TRUE;
  }
  // Asked for every PID: the answer is cached once known, and an unknown
  // series must still let the gate refuse PID 0x90.
  PCH_SERIES_KIND Series = QueryPchSeries();
  if (Pid == kPidNoWindowWrites) {
    return FALSE;
  }
  if (Pid < kFirstSbiOnlyPid || Pid > kLastSbiOnlyPid) {
    return TRUE;  // no register of this PID is SBI-only
  }
  for (const SBI_ONLY_RUN &Run : mSbiOnlyRuns) {
    if (Run.Pid != Pid) {
      continue;
    }
    if (Series == PchSeries1 && InRun(Offset, Run.Series1First, Run.Series1Count)) {
      return FALSE;
    }
    if (Series == PchSeries2 && InRun(Offset, Run.Series2First, Run.Series2Count)) {
      return FALSE;
    }
  }
  return TRUE;
}
