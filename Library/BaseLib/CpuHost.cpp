// Processor operations of the host build: the emulated processor
// (Porting/HostCpuIo.h) counts breakpoints and pauses, keeps the interrupt
// flag and answers the time-stamp counter from its clock.
#include "Library/BaseLib.h"
#include "Porting/HostCpuIo.h"

VOID CpuBreakpoint() { HostCpuBreakpoint(); }
VOID CpuPause() { HostCpuPause(); }
VOID DisableInterrupts() { HostSetInterruptState(FALSE); }
VOID EnableInterrupts() { HostSetInterruptState(TRUE); }
BOOLEAN GetInterruptState() { return HostGetInterruptState(); }
UINT64 AsmReadTsc() { return HostReadTsc(); }
