// Memory copy and fill used by the libraries. ReadPhysicalMemory differs
// between the builds: PhysicalMemoryX64.cpp, PhysicalMemoryHost.cpp.
#include "Library/BaseMemoryLib.h"

// The image brings its own (CompilerIntrinsics.cpp); the host build has the C library's.
extern "C" void *memmove(void *Destination, const void *Source, size_t Length);

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // Boot script growth copies whole tables through here: one string move
  // (the image's memmove, or the C library's in the host build) instead of
  // a byte loop. memmove takes overlapping ranges in either direction.
  if (Destination == Source || Length == 0) {
    return Destination;
  }
  return memmove(Destination, Source, Length);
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
