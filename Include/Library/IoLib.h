// Memory-mapped and port I/O: the one hardware access layer.
//
// Each memory-mapped operation is a single access of exactly its width,
// fenced by compiler barriers so that it is neither merged with a neighbour
// nor moved across other accesses. The wider operations check the natural
// alignment of the address first. In the host build the access goes to the
// emulated device model instead of the bus.
#pragma once

#include "Library/DebugLib.h"
#include "Porting/HostCpuIo.h"

inline constexpr CHAR8 kIoLibSource[] = "Library/BaseIoLibIntrinsic/IoLib";

#define IOLIB_BARRIER() __asm__ __volatile__("" ::: "memory")

#if defined(HOST_BUILD)
template <typename T>
inline T IoLibMmioRead(UINTN Address) { return (T)HostMmioRead(Address, sizeof(T)); }
template <typename T>
inline VOID IoLibMmioWrite(UINTN Address, T Value) { HostMmioWrite(Address, sizeof(T), Value); }
#else
template <typename T>
inline T IoLibMmioRead(UINTN Address) {
  IOLIB_BARRIER();
  T Value = *(volatile T *)Address;
  IOLIB_BARRIER();
  return Value;
}
template <typename T>
inline VOID IoLibMmioWrite(UINTN Address, T Value) {
  IOLIB_BARRIER();
  *(volatile T *)Address = Value;
  IOLIB_BARRIER();
}
#endif

inline UINT8 MmioRead8(UINTN Address) { return IoLibMmioRead<UINT8>(Address); }
inline UINT8 MmioWrite8(UINTN Address, UINT8 Value) { IoLibMmioWrite<UINT8>(Address, Value); return Value; }

inline UINT16 MmioRead16(UINTN Address) {
  ASSERT((Address & 1) == 0, "(Address & 1) == 0", kIoLibSource, 169);
  return IoLibMmioRead<UINT16>(Address);
}
inline UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  ASSERT((Address & 1) == 0, "(Address & 1) == 0", kIoLibSource, 198);
  IoLibMmioWrite<UINT16>(Address, Value);
  return Value;
}
inline UINT32 MmioRead32(UINTN Address) {
  ASSERT((Address & 3) == 0, "(Address & 3) == 0", kIoLibSource, 227);
  return IoLibMmioRead<UINT32>(Address);
}
inline UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  ASSERT((Address & 3) == 0, "(Address & 3) == 0", kIoLibSource, 256);
  IoLibMmioWrite<UINT32>(Address, Value);
  return Value;
}
inline UINT64 MmioRead64(UINTN Address) {
  ASSERT((Address & 7) == 0, "(Address & 7) == 0", kIoLibSource, 285);
  return IoLibMmioRead<UINT64>(Address);
}
inline UINT64 MmioWrite64(UINTN Address, UINT64 Value) {
  ASSERT((Address & 7) == 0, "(Address & 7) == 0", kIoLibSource, 314);
  IoLibMmioWrite<UINT64>(Address, Value);
  return Value;
}

// Port I/O. In the image these are in/out instructions; a user-mode host of
// the image (the runner) traps and emulates them.
#if defined(HOST_BUILD)
inline UINT8 IoRead8(UINTN Port) { return (UINT8)HostPortRead((UINT16)Port, 1); }
inline UINT16 IoRead16(UINTN Port) { return (UINT16)HostPortRead((UINT16)Port, 2); }
inline UINT32 IoRead32(UINTN Port) { return HostPortRead((UINT16)Port, 4); }
inline UINT8 IoWrite8(UINTN Port, UINT8 Value) { HostPortWrite((UINT16)Port, 1, Value); return Value; }
inline UINT16 IoWrite16(UINTN Port, UINT16 Value) { HostPortWrite((UINT16)Port, 2, Value); return Value; }
inline UINT32 IoWrite32(UINTN Port, UINT32 Value) { HostPortWrite((UINT16)Port, 4, Value); return Value; }
#else
inline UINT8 IoRead8(UINTN Port) { UINT8 V; __asm__ __volatile__("inb %w1, %b0" : "=a"(V) : "Nd"((UINT16)Port)); return V; }
inline UINT16 IoRead16(UINTN Port) { UINT16 V; __asm__ __volatile__("inw %w1, %w0" : "=a"(V) : "Nd"((UINT16)Port)); return V; }
inline UINT32 IoRead32(UINTN Port) { UINT32 V; __asm__ __volatile__("inl %w1, %0" : "=a"(V) : "Nd"((UINT16)Port)); return V; }
inline UINT8 IoWrite8(UINTN Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)Port)); return Value; }
inline UINT16 IoWrite16(UINTN Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"((UINT16)Port)); return Value; }
inline UINT32 IoWrite32(UINTN Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"((UINT16)Port)); return Value; }
#endif
