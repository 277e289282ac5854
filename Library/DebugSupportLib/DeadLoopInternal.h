// The dead-loop module locator, visible to its tests, and the loop itself.
#pragma once

#include "Uefi/UefiBaseType.h"

// Search window below the caller address, and the name buffer.
constexpr UINTN DEAD_LOOP_SEARCH_STEP = 16;
constexpr UINTN DEAD_LOOP_SEARCH_LIMIT = 0x200000;  // 2 MiB
constexpr UINTN DEAD_LOOP_NAME_BUFFER_SIZE = 256;

// Finds the image that holds Address and names it in a debug message.
VOID ReportCallerModule(UINTN Address);

// Writes "<file name up to its first dot>.efi" of the image's debug database
// into Buffer. EFI_INVALID_PARAMETER, EFI_NOT_FOUND (no path, or no dot
// within the limit), EFI_SUCCESS.
EFI_STATUS GetModuleName(UINTN ImageBase, CHAR8 *Buffer, UINTN BufferSize);

// The loop itself: spins until a debugger writes its loop word non-zero. The
// build's variant file: DeadLoopX64.cpp in the image, DeadLoopHost.cpp in the
// host build, where the emulated platform plays the debugger.
VOID DeadLoopSpin();
