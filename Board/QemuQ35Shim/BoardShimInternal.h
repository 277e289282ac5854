// The board shim's parts: what a board's own firmware hands the LegacyInterrupt
// driver, built for a machine whose firmware (U-Boot's UEFI on QEMU's q35)
// has none of it - the PCD service, a HOB list, SMM communication with a lock
// box service, and a status code listener.
#pragma once

#include "Protocol/BoardShim.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/StatusCode.h"
#include "Uefi/UefiSystemTable.h"

// The shim's reserved memory, carved once at start: nothing in it is freed.
struct SHIM_REGION {
  UINT64 Base;
  UINT64 Size;
  UINT64 Used;
};

// Bytes of the region, 8-byte aligned; null when it has no more room.
VOID *ShimRegionTake(SHIM_REGION *Region, UINT64 Size);

// ---- PCD service (PcdService.cpp) -------------------------------------------
// The settings the driver reads and writes: the boot script control record
// and its SMM copy (64-bit, 0 at first), and the segment map (a pointer
// setting of kSegmentMapSettingSize bytes, as SegmentMap gives them).
constexpr UINTN kSegmentMapSettingSize = 16 + 16 * 16;
VOID PcdServiceSetSegmentMap(const UINT8 *SegmentMap);
EFI_PCD_PROTOCOL *PcdServiceProtocol();

// ---- Lock box service (LockBoxService.cpp) ----------------------------------
// Answers the lock box messages as the platform's SMM handler does, keeping
// the copies in Region and every message in Report. Memory of Region stands
// where SMRAM would: data ranges that touch it are refused.
EFI_STATUS LockBoxServiceInit(SHIM_REGION *Region, BOARD_SHIM_PROTOCOL *Report);
EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxServiceProtocol();

// ---- Status code listener (StatusCodeConsole.cpp) ---------------------------
// Decodes every debug message and assertion record into the console text a
// serial debug console shows, kept in Region and counted in Report.
EFI_STATUS StatusCodeConsoleInit(SHIM_REGION *Region, BOARD_SHIM_PROTOCOL *Report);
EFI_STATUS_CODE_PROTOCOL *StatusCodeConsoleProtocol();
