// The dead loop of the host build: the emulated platform plays the debugger.
//
// It is told where the loop word is and writes it, on this thread, either at
// once or from a later pause. The word's address has left this function and
// each pass calls out to the platform, so every pass loads the word again.
#include "Library/BaseLib.h"
#include "Library/DebugSupportLib/DeadLoopInternal.h"
#include "Porting/HostCpuIo.h"

VOID DeadLoopSpin() {
  UINTN Index = 0;
  HostDeadLoopEntered(&Index);
  while (Index == 0) {
    CpuPause();
  }
}
