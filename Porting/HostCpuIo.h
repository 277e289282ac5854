// The porting layer between the firmware and the emulated platform: the
// processor and bus operations of the host build.
//
// This is not a firmware library. In the image, memory-mapped and port I/O
// are single instructions and the processor operations are intrinsics: the
// image variant files (Library/<Name>/<File>X64.cpp). In the host build the
// host variant files (Library/<Name>/<File>Host.cpp) serve the same library
// interfaces by calling these functions instead.
//
// Implemented by the emulated platform: Emulator/Device/HostCpuIo.cpp, with
// its device model. Included only by the host variant files of the firmware
// (and by that implementation, its tests and the benchmark that measures
// it); no common firmware source and no public library header may include
// it, which scripts/check-hardware-access holds.
#pragma once

#include "Uefi/UefiBaseType.h"

UINT64 HostMmioRead(UINTN Address, UINT32 Width);  // Width in bytes: 1, 2, 4, 8
VOID HostMmioWrite(UINTN Address, UINT32 Width, UINT64 Value);
UINT32 HostPortRead(UINT16 Port, UINT32 Width);  // Width in bytes: 1, 2, 4
VOID HostPortWrite(UINT16 Port, UINT32 Width, UINT32 Value);
VOID HostCpuBreakpoint();
VOID HostCpuPause();
VOID HostSetInterruptState(BOOLEAN Enabled);
BOOLEAN HostGetInterruptState();
UINT64 HostReadTsc();
// Reads ordinary memory of the host process as the firmware would read
// physical memory; bytes that are not mapped read as 0 instead of faulting.
// The dead-loop locator walks memory below a code address with it.
VOID HostReadMemory(UINTN Address, VOID *Buffer, UINTN Size);
// Called once when the image enters its dead loop, with the loop word; a
// simulated debugger may write it non-zero to let the loop end.
VOID HostDeadLoopEntered(volatile UINTN *LoopWord);
