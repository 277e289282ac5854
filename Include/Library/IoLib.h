// Memory-mapped and port I/O: the one hardware access layer.
//
// Each memory-mapped operation is a single access of exactly its width,
// fenced by compiler barriers so that it is neither merged with a neighbour
// nor moved across other accesses. The wider operations check the natural
// alignment of the address first. The accesses themselves come from the
// build's variant file: Library/BaseIoLibIntrinsic/IoLibX64.cpp puts them on
// the bus in the image, IoLibHost.cpp hands them to the emulated device model
// in the host build. The image is linked with link-time optimisation, so the
// out-of-line accesses still end up inline at every caller.
#pragma once

#include "Library/BaseIoLibIntrinsic/IoLibSites.h"
#include "Library/DebugLib.h"

// One access of the given width, unchecked; the alignment is the wrappers' job.
UINT8 IoLibMmioRead8(UINTN Address);
UINT16 IoLibMmioRead16(UINTN Address);
UINT32 IoLibMmioRead32(UINTN Address);
UINT64 IoLibMmioRead64(UINTN Address);
VOID IoLibMmioWrite8(UINTN Address, UINT8 Value);
VOID IoLibMmioWrite16(UINTN Address, UINT16 Value);
VOID IoLibMmioWrite32(UINTN Address, UINT32 Value);
VOID IoLibMmioWrite64(UINTN Address, UINT64 Value);

inline UINT8 MmioRead8(UINTN Address) { return IoLibMmioRead8(Address); }
inline UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  IoLibMmioWrite8(Address, Value);
  return Value;
}

inline UINT16 MmioRead16(UINTN Address) {
  ASSERT((Address & 1) == 0, kIoLibSiteMmioRead16);
  return IoLibMmioRead16(Address);
}
inline UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  ASSERT((Address & 1) == 0, kIoLibSiteMmioWrite16);
  IoLibMmioWrite16(Address, Value);
  return Value;
}
inline UINT32 MmioRead32(UINTN Address) {
  ASSERT((Address & 3) == 0, kIoLibSiteMmioRead32);
  return IoLibMmioRead32(Address);
}
inline UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  ASSERT((Address & 3) == 0, kIoLibSiteMmioWrite32);
  IoLibMmioWrite32(Address, Value);
  return Value;
}
inline UINT64 MmioRead64(UINTN Address) {
  ASSERT((Address & 7) == 0, kIoLibSiteMmioRead64);
  return IoLibMmioRead64(Address);
}
inline UINT64 MmioWrite64(UINTN Address, UINT64 Value) {
  ASSERT((Address & 7) == 0, kIoLibSiteMmioWrite64);
  IoLibMmioWrite64(Address, Value);
  return Value;
}

// Port I/O. In the image these are in/out instructions; a user-mode host of
// the image (the runner) traps and emulates them.
UINT8 IoRead8(UINTN Port);
UINT16 IoRead16(UINTN Port);
UINT32 IoRead32(UINTN Port);
UINT8 IoWrite8(UINTN Port, UINT8 Value);
UINT16 IoWrite16(UINTN Port, UINT16 Value);
UINT32 IoWrite32(UINTN Port, UINT32 Value);
