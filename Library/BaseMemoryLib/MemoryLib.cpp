// Memory copy and fill used by the libraries. ReadPhysicalMemory differs
// between the builds: PhysicalMemoryX64.cpp, PhysicalMemoryHost.cpp.
#include "Library/BaseMemoryLib.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *Dst = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  if (Dst == Src || Length == 0) {
    return Destination;
  }
  // Overlapping moves toward higher addresses copy from the top down.
  if (Dst > Src && Dst < Src + Length) {
    while (Length-- != 0) {
      Dst[Length] = Src[Length];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      Dst[Index] = Src[Index];
    }
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  volatile UINT8 *Dst = (volatile UINT8 *)Buffer;  // volatile: keep this a loop, not a call to memset
  for (UINTN Index = 0; Index < Length; Index++) {
    Dst[Index] = Value;
  }
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  CopyMem(Destination, Source, sizeof(EFI_GUID));
  return Destination;
}
