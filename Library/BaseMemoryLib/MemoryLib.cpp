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
  // The image is built without builtins, so this stays a loop there; the
  // host build's compiler may make it a call to the C library's memset.
  UINT8 *Dst = (UINT8 *)Buffer;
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
