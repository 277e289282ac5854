// Memory-mapped and port I/O of the image: the bus accesses themselves.
//
// One of the few firmware sources allowed volatile and inline assembly
// (scripts/check-hardware-access): a volatile load or store of exactly the
// register's width, between compiler barriers so that the optimiser neither
// merges it with a neighbour nor moves other memory accesses across it, and
// the in/out instructions.
#include "Library/IoLib.h"

namespace {

#define IOLIB_BARRIER() __asm__ __volatile__("" ::: "memory")

template <typename T>
inline T MmioReadOnce(UINTN Address) {
  IOLIB_BARRIER();
  T Value = *(volatile T *)Address;
  IOLIB_BARRIER();
  return Value;
}

template <typename T>
inline VOID MmioWriteOnce(UINTN Address, T Value) {
  IOLIB_BARRIER();
  *(volatile T *)Address = Value;
  IOLIB_BARRIER();
}

}  // namespace

UINT8 IoLibMmioRead8(UINTN Address) { return MmioReadOnce<UINT8>(Address); }
UINT16 IoLibMmioRead16(UINTN Address) { return MmioReadOnce<UINT16>(Address); }
UINT32 IoLibMmioRead32(UINTN Address) { return MmioReadOnce<UINT32>(Address); }
UINT64 IoLibMmioRead64(UINTN Address) { return MmioReadOnce<UINT64>(Address); }
VOID IoLibMmioWrite8(UINTN Address, UINT8 Value) { MmioWriteOnce<UINT8>(Address, Value); }
VOID IoLibMmioWrite16(UINTN Address, UINT16 Value) { MmioWriteOnce<UINT16>(Address, Value); }
VOID IoLibMmioWrite32(UINTN Address, UINT32 Value) { MmioWriteOnce<UINT32>(Address, Value); }
VOID IoLibMmioWrite64(UINTN Address, UINT64 Value) { MmioWriteOnce<UINT64>(Address, Value); }

// The runner, a user-mode host of the image, traps these and emulates them.
UINT8 IoRead8(UINTN Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}
UINT16 IoRead16(UINTN Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}
UINT32 IoRead32(UINTN Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}
UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}
UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}
UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}
