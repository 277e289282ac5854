// Module-wide image handle, system table and boot services pointers.
#include "Library/UefiBootServicesTableLib.h"

#include "Library/DebugLib.h"
#include "Library/UefiBootServicesTableLib/UefiBootServicesTableLibSites.h"

// The constructor copies its arguments and the table's boot services pointer into globals. Code
// such as EfiGetSystemConfigurationTable dereferences them without a null check, so this
// constructor has to run before such code.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

// Needed because the host build keeps globals across tests in one process.
VOID UefiBootServicesTableLibResetForTest() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
}

EFI_STATUS UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT(gImageHandle != nullptr, kUefiBootServicesTableLibSiteImageHandle);
  gST = SystemTable;
  ASSERT(gST != nullptr, kUefiBootServicesTableLibSiteGst);
  gBS = SystemTable->BootServices;
  ASSERT(gBS != nullptr, kUefiBootServicesTableLibSiteGbs);
  return EFI_SUCCESS;
}
