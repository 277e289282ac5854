// The dead loop entered after an assertion when the build asks for it.
#include "Library/BaseLib.h"
#include "Library/HostCpuIo.h"

VOID CpuDeadLoop() {
  // Read afresh on every pass: a debugger ends the loop by writing it.
  volatile UINTN Index = 0;
#if defined(HOST_BUILD)
  HostDeadLoopEntered(&Index);
#endif
  while (Index == 0) {
    CpuPause();
  }
}
