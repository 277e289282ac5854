// PCR access through the PCH's private configuration window.
#include "Library/PchPcrLib.h"

#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/PeiDxeSmmPchPcrLib/PchPcrLibSites.h"

namespace {
// The window decodes 1-, 2- and 4-byte accesses at offsets aligned to their
// size; anything else is refused before the bus sees it.
bool IsValidAccess(UINT16 Offset, UINTN Size) {
  return (Size == 1 || Size == 2 || Size == 4) && (Offset & (Size - 1)) == 0;
}
}  // namespace

EFI_STATUS PchPcrRead(UINT8 Pid, UINT16 Offset, UINTN Size, VOID *OutData) {
  if (!IsValidAccess(Offset, Size)) {
    DEBUG(DEBUG_ERROR, "PchPcrRead error. Invalid Offset: %x Size: %x", (UINT32)Offset, (UINT32)Size);
    ASSERT_FAIL(kPchPcrLibSiteInvalidRead);
    return EFI_INVALID_PARAMETER;
  }

  UINTN Address = PchPcrAddress(Pid, Offset);
  switch (Size) {
    case 4: {
      UINT32 Value = MmioRead32(Address);
      __builtin_memcpy(OutData, &Value, sizeof(Value));  // the caller's buffer need not be aligned
      break;
    }
    case 2: {
      UINT16 Value = MmioRead16(Address);
      __builtin_memcpy(OutData, &Value, sizeof(Value));
      break;
    }
    default:
      *(UINT8 *)OutData = MmioRead8(Address);
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PchPcrWrite(UINT8 Pid, UINT16 Offset, UINTN Size, UINT32 InData) {
  if (!IsValidAccess(Offset, Size)) {
    DEBUG(DEBUG_ERROR, "PchPcrWrite error. Invalid Offset: %x Size: %x", (UINT32)Offset, (UINT32)Size);
    ASSERT_FAIL(kPchPcrLibSiteInvalidWrite);
    return EFI_INVALID_PARAMETER;
  }
  if (DebugCodeEnabled() && !PchPcrWriteAllowed(Pid, Offset)) {
    DEBUG(DEBUG_ERROR, "PchPcrWrite error. Pid: %x Offset: %x should access through SBI interface", (UINT32)Pid,
          (UINT32)Offset);
    ASSERT_FAIL(kPchPcrLibSiteWriteThroughSbi);
    return EFI_INVALID_PARAMETER;
  }

  UINTN Address = PchPcrAddress(Pid, Offset);
  switch (Size) {
    case 4:
      MmioWrite32(Address, InData);
      break;
    case 2:
      MmioWrite16(Address, (UINT16)InData);
      break;
    default:
      MmioWrite8(Address, (UINT8)InData);
      break;
  }

  // Writes to the window are posted. Reading a register back makes the PCH
  // complete the write before the caller goes on; the value is of no use.
  (VOID) MmioRead32(PchPcrAddress(PCR_READ_BACK_PID, PCR_READ_BACK_OFFSET));
  return EFI_SUCCESS;
}

EFI_STATUS PchPcrReadByte(UINT8 Pid, UINT16 Offset, UINT8 *OutData) { return PchPcrRead(Pid, Offset, 1, OutData); }

EFI_STATUS PchPcrWriteByte(UINT8 Pid, UINT16 Offset, UINT8 InData) { return PchPcrWrite(Pid, Offset, 1, InData); }
