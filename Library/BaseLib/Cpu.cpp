// Processor operations built on the build's primitives (CpuX64.cpp in the
// image, CpuHost.cpp in the host build).
#include "Library/BaseLib.h"

BOOLEAN SaveAndDisableInterrupts() {
  BOOLEAN InterruptState = GetInterruptState();
  DisableInterrupts();
  return InterruptState;
}

BOOLEAN SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  return InterruptState;
}
