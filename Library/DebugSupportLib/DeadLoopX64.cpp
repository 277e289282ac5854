// The dead loop of the image.
//
// One of the few firmware sources allowed volatile
// (scripts/check-hardware-access): the loop word lives on this stack frame
// and is changed by no code at all, only by a debugger writing memory, so
// every pass must load it afresh.
#include "Library/BaseLib.h"
#include "Library/DebugSupportLib/DeadLoopInternal.h"

VOID DeadLoopSpin() {
  volatile UINTN Index = 0;
  while (Index == 0) {
    CpuPause();
  }
}
