// Processor operations and small string helpers the libraries share.
#pragma once

#include "Uefi/UefiBaseType.h"

// Software breakpoint (int3); returns when the debugger resumes.
VOID CpuBreakpoint();
// Pause hint for spin loops.
VOID CpuPause();
// Spins until a debugger writes the loop word; never returns otherwise.
VOID CpuDeadLoop();
// Interrupt flag.
VOID DisableInterrupts();
VOID EnableInterrupts();
BOOLEAN GetInterruptState();
// Disables interrupts and returns whether they were enabled, for a short
// section that SetInterruptState then closes.
BOOLEAN SaveAndDisableInterrupts();
BOOLEAN SetInterruptState(BOOLEAN InterruptState);
// Time-stamp counter.
UINT64 AsmReadTsc();

UINTN AsciiStrSize(const CHAR8 *String);  // length + 1
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
