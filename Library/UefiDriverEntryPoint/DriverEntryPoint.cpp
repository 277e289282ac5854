// Entry point of the driver image: the core calls DriverImageEntry once with
// the image handle and the system table.
#include "Library/DebugLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Library/UefiDriverEntryPoint/DriverEntryPointSites.h"
#include "Protocol/LoadedImage.h"

// Starts the driver: library constructors, then the unload hook, then the module's own entry
// point. Constructors come first because gBS, used for the hook, is null until one sets it.
extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A required revision of 0 accepts any firmware; a refusal here precedes the constructors, so
  // nothing needs undoing.
  if (RequiredUefiRevision != 0 && SystemTable->Hdr.Revision < RequiredUefiRevision) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  RunLibraryConstructors(ImageHandle, SystemTable);

  if (UnloadHandlerCount != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
    ASSERT_EFI_ERROR(Status, kDriverEntryPointSiteLoadedImage);
    if (!EFI_ERROR(Status)) {
      LoadedImage->Unload = DriverImageUnload;
    }
  }

  EFI_STATUS Status = ProcessModuleEntryPoint(ImageHandle, SystemTable);
  // After a successful start the libraries stay up until DriverImageUnload.
  if (EFI_ERROR(Status)) {
    RunLibraryDestructors(ImageHandle, SystemTable);
  }
  return Status;
}

// If the unload list reports an error, the destructors are skipped, so a driver that stays loaded
// keeps working libraries.
EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = ProcessModuleUnloadList(ImageHandle);
  if (!EFI_ERROR(Status)) {
    RunLibraryDestructors(ImageHandle, gST);
  }
  return Status;
}
