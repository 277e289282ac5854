// Processor operations of the image: the instructions themselves.
//
// One of the few firmware sources allowed inline assembly
// (scripts/check-hardware-access). In the runner, a user-mode host of the
// image, cli and sti are trapped and emulated, int3 is reported and
// continued, and rdtsc is trapped on the virtual clock.
#include "Library/BaseLib.h"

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
