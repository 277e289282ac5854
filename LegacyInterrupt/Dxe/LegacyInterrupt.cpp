// Publishes the PIRQ routing service of the PCH's interrupt router.
#include "LegacyInterrupt/Dxe/LegacyInterrupt.h"

#include "LegacyInterrupt/Dxe/LegacyInterruptSites.h"
#include "Library/DebugLib.h"
#include "Library/PchPcrLib.h"
#include "Library/UefiBootServicesTableLib.h"

EFI_LEGACY_INTERRUPT_PROTOCOL mInterruptRouterProtocol = {GetNumberPirqs, GetLocation, ReadPirq, WritePirq};
EFI_HANDLE mInterruptRouterHandle = nullptr;

VOID LegacyInterruptResetForTest() { mInterruptRouterHandle = nullptr; }

EFI_STATUS LegacyInterruptInstall(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  DEBUG(DEBUG_INFO, "LegacyInterruptInstall() Start\n");

  // A second router protocol would leave consumers talking to whichever they
  // find first; say so, but install ours regardless.
  if (DebugAssertEnabled()) {
    VOID *Existing = nullptr;
    EFI_STATUS Located = gBS->LocateProtocol(&gEfiLegacyInterruptProtocolGuid, nullptr, &Existing);
    ASSERT(EFI_ERROR(Located), kLegacyInterruptSiteAlreadyInstalled);
  }

  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&mInterruptRouterHandle, &gEfiLegacyInterruptProtocolGuid,
                                                             &mInterruptRouterProtocol, (VOID *)nullptr);
  ASSERT_EFI_ERROR(Status, kLegacyInterruptSiteInstall);

  DEBUG(DEBUG_INFO, "LegacyInterruptInstall() End\n");
  return Status;
}

EFI_STATUS EFIAPI GetNumberPirqs(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 *NumberPirqs) {
  *NumberPirqs = LEGACY_PIRQ_COUNT;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLocation(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 *Bus, UINT8 *Device, UINT8 *Function) {
  *Bus = LEGACY_INTERRUPT_ROUTER_BUS;
  *Device = LEGACY_INTERRUPT_ROUTER_DEVICE;
  *Function = LEGACY_INTERRUPT_ROUTER_FUNCTION;
  return EFI_SUCCESS;
}

// A PIRQ number out of range is the caller's rare mistake: the hints keep the
// register access on the straight path (the protocol's hot calls are these two).
EFI_STATUS EFIAPI ReadPirq(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 PirqNumber, UINT8 *PirqData) {
  if (__builtin_expect(PirqNumber >= LEGACY_PIRQ_COUNT, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Status ignored: a one-byte access is always aligned, so it cannot fail.
  (VOID) PchPcrReadByte(PIRQ_ROUTE_PID, (UINT16)(PIRQ_ROUTE_OFFSET + PirqNumber), PirqData);
  *PirqData &= PIRQ_ROUTE_MASK;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WritePirq(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 PirqNumber, UINT8 PirqData) {
  if (__builtin_expect(PirqNumber >= LEGACY_PIRQ_COUNT, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // The byte goes out unchanged, bit 7 included. Status ignored: the access
  // is aligned and PID 0xC4 is never reserved for sideband writes.
  (VOID) PchPcrWriteByte(PIRQ_ROUTE_PID, (UINT16)(PIRQ_ROUTE_OFFSET + PirqNumber), PirqData);
  return EFI_SUCCESS;
}
