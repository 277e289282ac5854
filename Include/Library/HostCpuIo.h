// The processor and bus layer of the host build.
//
// In the image, memory-mapped and port I/O are single instructions (see
// IoLib.h) and the processor operations are intrinsics. In the host build the
// same library sources call these functions instead; the emulated platform
// (Emulator/) implements them with its device model.
#pragma once

#include "Uefi/UefiBaseType.h"

#if defined(HOST_BUILD)
UINT64  HostMmioRead(UINTN Address, UINT32 Width);                 // Width in bytes: 1, 2, 4, 8
VOID    HostMmioWrite(UINTN Address, UINT32 Width, UINT64 Value);
UINT32  HostPortRead(UINT16 Port, UINT32 Width);                   // Width in bytes: 1, 2, 4
VOID    HostPortWrite(UINT16 Port, UINT32 Width, UINT32 Value);
VOID    HostCpuBreakpoint();
VOID    HostCpuPause();
VOID    HostSetInterruptState(BOOLEAN Enabled);
BOOLEAN HostGetInterruptState();
UINT64  HostReadTsc();
// Reads ordinary memory of the host process as the firmware would read
// physical memory; bytes that are not mapped read as 0 instead of faulting.
// The dead-loop locator walks memory below a code address with it.
VOID    HostReadMemory(UINTN Address, VOID *Buffer, UINTN Size);
// Called once when the image enters its dead loop, with the loop word; a
// simulated debugger may write it non-zero to let the loop end.
VOID    HostDeadLoopEntered(volatile UINTN *LoopWord);
#endif
