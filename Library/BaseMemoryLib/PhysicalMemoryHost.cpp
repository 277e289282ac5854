// Physical memory in the host build: the process's own memory, read through
// the platform so that an address nothing is mapped at reads as 0 instead of
// faulting (the dead-loop locator walks down from a code address).
#include "Library/BaseMemoryLib.h"
#include "Porting/HostCpuIo.h"

VOID ReadPhysicalMemory(UINTN Address, VOID *Buffer, UINTN Length) { HostReadMemory(Address, Buffer, Length); }
