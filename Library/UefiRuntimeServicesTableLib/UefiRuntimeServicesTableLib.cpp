// Module-wide runtime services pointer.
#include "Library/UefiRuntimeServicesTableLib.h"

#include "Library/DebugLib.h"

// The constructor copies this pointer out of the system table; it is null before that and again
// after the reset used between tests.
EFI_RUNTIME_SERVICES *gRT = nullptr;

VOID UefiRuntimeServicesTableLibResetForTest() { gRT = nullptr; }

EFI_STATUS UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gRT = SystemTable->RuntimeServices;
  ASSERT(gRT != nullptr, "gRT != ((void *) 0)", "Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib", 47);
  return EFI_SUCCESS;
}
