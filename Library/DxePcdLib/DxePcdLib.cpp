// Dynamic-ex settings through the platform's PCD protocol.
//
// The protocol is found once and kept: every image of the boot reaches the
// same database, and a setting read many times (the boot script's control
// record pointer, the segment map) should not cost a protocol lookup each.
#include "Library/DebugLib.h"
#include "Library/DxePcdLib/DxePcdLibSites.h"
#include "Library/PcdLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/Pcd.h"

namespace {
EFI_PCD_PROTOCOL *mPcd = nullptr;

EFI_PCD_PROTOCOL *GetPcdProtocol() {
  if (mPcd == nullptr) {
    EFI_PCD_PROTOCOL *Pcd = nullptr;
    EFI_STATUS Status = gBS->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, (VOID **)&Pcd);
    ASSERT_EFI_ERROR(Status, kDxePcdLibSiteLocate);
    ASSERT(Pcd != nullptr, kDxePcdLibSiteProtocolFound);
    if (!EFI_ERROR(Status)) {
      mPcd = Pcd;
    }
  }
  return mPcd;
}
}  // namespace

VOID DxePcdLibResetForTest() { mPcd = nullptr; }

UINT64 LibPcdGetEx64(const EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd == nullptr ? 0 : Pcd->Get64(Guid, TokenNumber);
}

EFI_STATUS LibPcdSetEx64S(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  EFI_PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd == nullptr ? EFI_NOT_FOUND : Pcd->Set64(Guid, TokenNumber, Value);
}

VOID *LibPcdGetExPtr(const EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd == nullptr ? nullptr : Pcd->GetPtr(Guid, TokenNumber);
}

UINTN LibPcdGetExSize(const EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd == nullptr ? 0 : Pcd->GetSize(Guid, TokenNumber);
}

EFI_STATUS LibPcdSetExPtrS(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer) {
  EFI_PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd == nullptr ? EFI_NOT_FOUND : Pcd->SetPtr(Guid, TokenNumber, SizeOfBuffer, Buffer);
}
