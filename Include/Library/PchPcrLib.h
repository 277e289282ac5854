// PCH private configuration register (PCR) access through the fixed window.
//
// A register is a port identifier (PID), selecting a 64 KiB slice of the
// window, and a 16-bit offset in it. Accesses are 1, 2 or 4 bytes, aligned to
// their size; every write is followed by a 32-bit read-back that makes the
// PCH complete the posted write before the caller goes on.
#pragma once

#include "Uefi/UefiBaseType.h"

constexpr UINTN PCR_WINDOW_BASE = 0xFD000000;
constexpr UINTN PCR_WINDOW_SIZE = 0x01000000;  // 256 PIDs x 64 KiB
constexpr UINT8 PCR_READ_BACK_PID = 0xC7;
constexpr UINT16 PCR_READ_BACK_OFFSET = 0x3418;

constexpr UINTN PchPcrAddress(UINT8 Pid, UINT16 Offset) { return PCR_WINDOW_BASE + ((UINTN)Pid << 16) + Offset; }
static_assert(PchPcrAddress(PCR_READ_BACK_PID, PCR_READ_BACK_OFFSET) == 0xFDC73418, "read-back register");

// The write gate: FALSE for a register that must be written through the
// sideband interface instead of the window (which ones depends on the PCH
// series). Always TRUE without debug-only code; PchPcrWrite asks it before
// every write while debug-only code runs.
BOOLEAN PchPcrWriteAllowed(UINT8 Pid, UINT16 Offset);

EFI_STATUS PchPcrRead(UINT8 Pid, UINT16 Offset, UINTN Size, VOID *OutData);
EFI_STATUS PchPcrWrite(UINT8 Pid, UINT16 Offset, UINTN Size, UINT32 InData);
EFI_STATUS PchPcrReadByte(UINT8 Pid, UINT16 Offset, UINT8 *OutData);
EFI_STATUS PchPcrWriteByte(UINT8 Pid, UINT16 Offset, UINT8 InData);
