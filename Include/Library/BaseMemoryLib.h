// Memory copy and fill. The image also provides memcpy and memset, which the
// compiler may emit calls to.
#pragma once

#include "Uefi/UefiBaseType.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);

// Copies Length bytes from a physical address: memory that belongs to no one
// in particular, such as the headers of another image. The host build reads
// its own process memory this way, and bytes that are not mapped read as 0.
VOID ReadPhysicalMemory(UINTN Address, VOID *Buffer, UINTN Length);

template <typename T>
inline T ReadPhysical(UINTN Address) {
  T Value;
  ReadPhysicalMemory(Address, &Value, sizeof(Value));
  return Value;
}
