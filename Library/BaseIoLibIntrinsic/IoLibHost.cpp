// Memory-mapped and port I/O of the host build: every access goes to the
// emulated device model (Porting/HostCpuIo.h), which logs it, with its width.
#include "Library/IoLib.h"
#include "Porting/HostCpuIo.h"

// Forwards each fixed-width access as one call to the emulated device model, with the width passed
// in bytes (1, 2, 4 or 8) so that the model can tell a byte access from a wider one at the same
// address.
UINT8 IoLibMmioRead8(UINTN Address) { return (UINT8)HostMmioRead(Address, 1); }
UINT16 IoLibMmioRead16(UINTN Address) { return (UINT16)HostMmioRead(Address, 2); }
UINT32 IoLibMmioRead32(UINTN Address) { return (UINT32)HostMmioRead(Address, 4); }
UINT64 IoLibMmioRead64(UINTN Address) { return HostMmioRead(Address, 8); }
VOID IoLibMmioWrite8(UINTN Address, UINT8 Value) { HostMmioWrite(Address, 1, Value); }
VOID IoLibMmioWrite16(UINTN Address, UINT16 Value) { HostMmioWrite(Address, 2, Value); }
VOID IoLibMmioWrite32(UINTN Address, UINT32 Value) { HostMmioWrite(Address, 4, Value); }
VOID IoLibMmioWrite64(UINTN Address, UINT64 Value) { HostMmioWrite(Address, 8, Value); }

UINT8 IoRead8(UINTN Port) { return (UINT8)HostPortRead((UINT16)Port, 1); }
UINT16 IoRead16(UINTN Port) { return (UINT16)HostPortRead((UINT16)Port, 2); }
UINT32 IoRead32(UINTN Port) { return HostPortRead((UINT16)Port, 4); }
UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  HostPortWrite((UINT16)Port, 1, Value);
  return Value;
}
UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  HostPortWrite((UINT16)Port, 2, Value);
  return Value;
}
UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  HostPortWrite((UINT16)Port, 4, Value);
  return Value;
}
