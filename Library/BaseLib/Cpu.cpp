// Processor operations: intrinsics in the image, the platform's processor
// model in the host build.
#include "Library/BaseLib.h"
#include "Porting/HostCpuIo.h"

#if defined(HOST_BUILD)

VOID CpuBreakpoint() { HostCpuBreakpoint(); }
VOID CpuPause() { HostCpuPause(); }
VOID DisableInterrupts() { HostSetInterruptState(FALSE); }
VOID EnableInterrupts() { HostSetInterruptState(TRUE); }
BOOLEAN GetInterruptState() { return HostGetInterruptState(); }
UINT64 AsmReadTsc() { return HostReadTsc(); }

#else

VOID CpuBreakpoint() { __asm__ __volatile__("int3"); }
VOID CpuPause() { __asm__ __volatile__("pause"); }
VOID DisableInterrupts() { __asm__ __volatile__("cli" ::: "memory"); }
VOID EnableInterrupts() { __asm__ __volatile__("sti" ::: "memory"); }

BOOLEAN GetInterruptState() {
  UINT64 Flags;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags));
  return (Flags & 0x200) != 0;  // RFLAGS.IF
}

UINT64 AsmReadTsc() {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

#endif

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
