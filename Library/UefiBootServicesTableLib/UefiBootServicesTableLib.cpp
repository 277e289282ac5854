// Module-wide image handle, system table and boot services pointers.
#include "Library/UefiBootServicesTableLib.h"

#include "Library/DebugLib.h"

// The constructor fills these three globals from its arguments, taking gBS out of the system
// table; they are null before it runs and after a reset.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

// Restores the state before the constructor, so pointers set by one test do not reach the next.
VOID UefiBootServicesTableLibResetForTest() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
}

namespace {
constexpr CHAR8 kSource[] = "Library/UefiBootServicesTableLib/UefiBootServicesTableLib";
}

EFI_STATUS UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT(gImageHandle != nullptr, "gImageHandle != ((void *) 0)", kSource, 51);
  gST = SystemTable;
  ASSERT(gST != nullptr, "gST != ((void *) 0)", kSource, 57);
  gBS = SystemTable->BootServices;
  ASSERT(gBS != nullptr, "gBS != ((void *) 0)", kSource, 63);
  return EFI_SUCCESS;
}
