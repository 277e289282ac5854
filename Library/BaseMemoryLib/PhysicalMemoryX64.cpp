// Physical memory in the image: the image runs identity-mapped, so a
// physical address is a pointer.
#include "Library/BaseMemoryLib.h"

VOID ReadPhysicalMemory(UINTN Address, VOID *Buffer, UINTN Length) { CopyMem(Buffer, (const VOID *)Address, Length); }
