// The host build's processor and bus layer (Include/Library/HostCpuIo.h):
// every bus and processor call goes to the current emu::DeviceModel, which
// logs it; calling one with no current model aborts with a message (a test
// forgot to construct one). HostReadMemory needs no model: it reads this
// process's own memory.
#include <algorithm>
#include <cstring>

#include "Porting/HostCpuIo.h"

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Device/DeviceModel.h"

using emu::DeviceModel;

UINT64 HostMmioRead(UINTN Address, UINT32 Width) { return DeviceModel::Current().MmioRead(Address, Width); }

VOID HostMmioWrite(UINTN Address, UINT32 Width, UINT64 Value) {
  DeviceModel::Current().MmioWrite(Address, Width, Value);
}

UINT32 HostPortRead(UINT16 Port, UINT32 Width) { return DeviceModel::Current().PortRead(Port, Width); }

VOID HostPortWrite(UINT16 Port, UINT32 Width, UINT32 Value) { DeviceModel::Current().PortWrite(Port, Width, Value); }

VOID HostCpuBreakpoint() { DeviceModel::Current().Cpu().Breakpoint(); }

VOID HostCpuPause() { DeviceModel::Current().Cpu().Pause(); }

VOID HostSetInterruptState(BOOLEAN Enabled) { DeviceModel::Current().SetInterruptFlag(Enabled != FALSE); }

BOOLEAN HostGetInterruptState() { return DeviceModel::Current().Cpu().InterruptsEnabled() ? TRUE : FALSE; }

UINT64 HostReadTsc() { return DeviceModel::Current().Cpu().ReadTsc(); }

VOID HostDeadLoopEntered(volatile UINTN *LoopWord) { DeviceModel::Current().Cpu().DeadLoopEntered(LoopWord); }

// Memory that is not mapped reads as 0 instead of faulting; page by page,
// so a readable part after an unmapped one is still read.
VOID HostReadMemory(UINTN Address, VOID *Buffer, UINTN Size) {
  std::memset(Buffer, 0, Size);
  uint8_t *out = static_cast<uint8_t *>(Buffer);
  constexpr UINTN kPage = 4096;
  UINTN done = 0;
  while (done < Size) {
    UINTN at = Address + done;
    UINTN chunk = std::min<UINTN>(Size - done, kPage - (at % kPage));
    (void)emu::ReadSelfMemory(at, out + done, chunk);  // what cannot be read stays 0
    done += chunk;
  }
}
