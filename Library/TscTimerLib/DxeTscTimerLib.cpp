// Measures the TSC rate once per boot against the PCH's ACPI PM timer, whose
// rate ACPI fixes at 3.579545 MHz, and publishes it as a configuration table
// for every later image; an image that finds the table measures nothing.
#include "BuildSettings.h"
#include "Guid/Guids.h"
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/PciCf8Lib.h"
#include "Library/TscTimerLib/DxeTscTimerLibSites.h"
#include "Library/TscTimerLib/TscTimerLibInternal.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"

UINT64 CalculateTscFrequency() {
  // The timer only answers while the LPC bridge decodes the ACPI I/O block.
  if ((PciCf8Read8(PCH_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, R_LPC_ACPI_CONTROL) & B_LPC_ACPI_DECODE_ENABLE) == 0) {
    PciCf8Write16(PCH_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, R_LPC_ACPI_BASE, PcdAcpiIoPortBaseAddress);
    PciCf8Or8(PCH_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, R_LPC_ACPI_CONTROL, B_LPC_ACPI_DECODE_ENABLE);
  }
  UINT16 TimerPort =
      (UINT16)((PciCf8Read16(PCH_BUS, PCH_LPC_DEVICE, PCH_PMC_FUNCTION, R_PMC_ACPI_BASE) & B_ACPI_BASE_ADDRESS_MASK) +
               R_ACPI_PM1_TIMER);

  UINT32 Start = IoRead32(TimerPort);
  UINT64 StartTsc = AsmReadTsc();
  UINT32 Last = Start;
  UINT32 UnchangedReads = 0;
  for (;;) {
    UINT32 Now = IoRead32(TimerPort);
    if (((Start + ACPI_TIMER_WAIT_AHEAD - Now) & ACPI_TIMER_SIGN_BIT) != 0) {
      break;
    }
    // A timer that does not count would hold the boot here for good.
    if (Now == Last) {
      if (++UnchangedReads >= ACPI_TIMER_UNCHANGED_READS_BOUND) {
        return 0;
      }
    } else {
      UnchangedReads = 0;
      Last = Now;
    }
    if (AsmReadTsc() - StartTsc > TSC_WAIT_BOUND) {
      return 0;
    }
    CpuPause();
  }
  UINT64 EndTsc = AsmReadTsc();
  return (EndTsc - StartTsc) * TICKS_PER_MS_TO_HZ;
}

EFI_STATUS DxeTscTimerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Measured once per boot: an earlier image's record is as good as ours.
  UINT64 *TscFrequency = nullptr;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gTscFrequencyGuid, (VOID **)&TscFrequency);
  if (!EFI_ERROR(Status)) {
    ASSERT(TscFrequency != nullptr, kDxeTscTimerLibSiteRecordFound);
    return EFI_SUCCESS;
  }

  Status = gBS->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&TscFrequency);
  ASSERT_EFI_ERROR(Status, kDxeTscTimerLibSiteAllocateRecord);
  if (EFI_ERROR(Status) || TscFrequency == nullptr) {
    return EFI_SUCCESS;  // nowhere to keep a measurement: leave it to a later image
  }

  UINT64 Frequency = CalculateTscFrequency();
  if (Frequency == 0) {
    DEBUG(DEBUG_ERROR,
          "TSC calibration: the ACPI PM timer does not count, or counts too slowly; no frequency published\n");
    (VOID) gBS->FreePool(TscFrequency);  // nothing useful to do if freeing our own record fails
    return EFI_SUCCESS;
  }
  *TscFrequency = Frequency;
  // Not checked: if the table cannot be installed, the next image measures again.
  (VOID) gBS->InstallConfigurationTable(&gTscFrequencyGuid, TscFrequency);
  return EFI_SUCCESS;
}
