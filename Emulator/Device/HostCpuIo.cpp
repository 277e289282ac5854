// The host build's processor and bus layer (Porting/HostCpuIo.h):
// every bus and processor call goes to the current emu::DeviceModel, which
// logs it; calling one with no current model aborts with a message (a test
// forgot to construct one). HostReadMemory needs no model: it reads this
// process's own memory.
#include "Porting/HostCpuIo.h"

#include <algorithm>
#include <cstring>

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Device/DeviceModel.h"

using emu::DeviceModel;

UINT64 HostMmioRead(UINTN address, UINT32 width) { return DeviceModel::Current().MmioRead(address, width); }

VOID HostMmioWrite(UINTN address, UINT32 width, UINT64 value) {
  DeviceModel::Current().MmioWrite(address, width, value);
}

UINT32 HostPortRead(UINT16 port, UINT32 width) { return DeviceModel::Current().PortRead(port, width); }

VOID HostPortWrite(UINT16 port, UINT32 width, UINT32 value) { DeviceModel::Current().PortWrite(port, width, value); }

VOID HostCpuBreakpoint() { DeviceModel::Current().Cpu().Breakpoint(); }

VOID HostCpuPause() { DeviceModel::Current().Cpu().Pause(); }

VOID HostSetInterruptState(BOOLEAN enabled) { DeviceModel::Current().SetInterruptFlag(enabled != FALSE); }

BOOLEAN HostGetInterruptState() { return DeviceModel::Current().Cpu().InterruptsEnabled() ? TRUE : FALSE; }

UINT64 HostReadTsc() { return DeviceModel::Current().Cpu().ReadTsc(); }

VOID HostDeadLoopEntered(volatile UINTN *loop_word) { DeviceModel::Current().Cpu().DeadLoopEntered(loop_word); }

// Memory that is not mapped reads as 0 instead of faulting; page by page,
// so a readable part after an unmapped one is still read.
VOID HostReadMemory(UINTN address, VOID *buffer, UINTN size) {
  std::memset(buffer, 0, size);
  uint8_t *out = static_cast<uint8_t *>(buffer);
  constexpr UINTN kPage = 4096;
  UINTN done = 0;
  while (done < size) {
    UINTN at = address + done;
    UINTN chunk = std::min<UINTN>(size - done, kPage - (at % kPage));
    (void)emu::ReadSelfMemory(at, out + done, chunk);  // what cannot be read stays 0
    done += chunk;
  }
}
