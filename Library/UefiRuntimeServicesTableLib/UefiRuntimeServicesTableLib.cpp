// Module-wide runtime services pointer.
#include "Library/UefiRuntimeServicesTableLib.h"

#include "Library/DebugLib.h"
#include "Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLibSites.h"

// Holds the runtime services pointer the constructor takes from the system table; it is null
// before that and again after the test reset.
EFI_RUNTIME_SERVICES *gRT = nullptr;

VOID UefiRuntimeServicesTableLibResetForTest() { gRT = nullptr; }

EFI_STATUS UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gRT = SystemTable->RuntimeServices;
  ASSERT(gRT != nullptr, kUefiRuntimeServicesTableLibSiteGrt);
  return EFI_SUCCESS;
}
