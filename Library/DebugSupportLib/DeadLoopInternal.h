// The dead-loop module locator, visible to its tests, and the loop itself.
#pragma once

#include "Library/ModuleNameLib.h"
#include "Uefi/UefiBaseType.h"

// Search window below the caller address.
constexpr UINTN DEAD_LOOP_SEARCH_STEP = 16;
constexpr UINTN DEAD_LOOP_SEARCH_LIMIT = 0x200000;  // 2 MiB

// Finds the image that holds Address and names it in a debug message.
VOID ReportCallerModule(UINTN Address);

// The loop itself: spins until a debugger writes its loop word non-zero. The
// build's variant file: DeadLoopX64.cpp in the image, DeadLoopHost.cpp in the
// host build, where the emulated platform plays the debugger.
VOID DeadLoopSpin();
