// A peer driver for the dispatch tests: when started it finds the legacy
// interrupt protocol and reads PIRQA through it, so it can only start once
// the LegacyInterrupt driver has. Its entry returns the read's status, or
// the lookup's when the protocol is not there.
#include "Protocol/LegacyInterrupt.h"
#include "Uefi/UefiSystemTable.h"

// Reached through an absolute pointer, which gives the image the base
// relocation every image this platform loads must have.
static const EFI_GUID *volatile mProtocolGuid = &gEfiLegacyInterruptProtocolGuid;

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LEGACY_INTERRUPT_PROTOCOL *Interrupt = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(mProtocolGuid, nullptr, (VOID **)&Interrupt);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Route = 0;
  return Interrupt->ReadPirq(Interrupt, 0, &Route);
}
