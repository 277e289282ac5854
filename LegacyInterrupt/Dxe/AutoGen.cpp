// Module identity and the order in which the linked libraries start and stop.
//
// Constructors run before the driver's own entry routine, in dependency
// order: the runtime and boot services pointers first (everything else calls
// through them), then the HOB list, then the debug level control (which
// falls back on the HOB list), then the TSC calibration, then the boot
// script library (which calls boot services and reads the PCD protocol). A
// failing constructor or destructor is reported as a status assertion and
// the order goes on.
#include "Guid/Guids.h"
#include "LegacyInterrupt/Dxe/LegacyInterrupt.h"
#include "LegacyInterrupt/Dxe/LegacyInterruptSites.h"
#include "Library/DebugPrintErrorLevelLib.h"
#include "Library/HobLib.h"
#include "Library/S3BootScriptLib.h"
#include "Library/TscTimerLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "ModuleIdentity.h"

const EFI_GUID gModuleFileGuid = gLegacyInterruptFileGuid;
const CHAR8 gModuleBaseName[] = "LegacyInterrupt";

// The file every step's status assertion names (LegacyInterruptSites.h):
// a reported name of this module's interface, not this file's.
const CHAR8 mLibraryStepSource[] = "LegacyInterrupt/Dxe/LegacyInterrupt/DEBUG/AutoGen";

const LIBRARY_STEP mLibraryConstructors[] = {
    {UefiRuntimeServicesTableLibConstructor, kAutoGenLineRuntimeServicesTable},
    {UefiBootServicesTableLibConstructor, kAutoGenLineBootServicesTable},
    {HobLibConstructor, kAutoGenLineHobLib},
    {DebugLevelConstructor, kAutoGenLineDebugLevel},
    {DxeTscTimerLibConstructor, kAutoGenLineTscTimer},
    {S3BootScriptLibInitialize, kAutoGenLineBootScriptInitialize},
};
const UINTN mLibraryConstructorCount = sizeof(mLibraryConstructors) / sizeof(mLibraryConstructors[0]);

// The reverse of the constructors, for those that hold something.
const LIBRARY_STEP mLibraryDestructors[] = {
    {S3BootScriptLibDeinitialize, kAutoGenLineBootScriptDeinitialize},
    {DebugLevelDestructor, kAutoGenLineDebugLevelDestructor},
};
const UINTN mLibraryDestructorCount = sizeof(mLibraryDestructors) / sizeof(mLibraryDestructors[0]);

EFI_STATUS ProcessModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return LegacyInterruptInstall(ImageHandle, SystemTable);
}

EFI_STATUS ProcessModuleUnloadList(EFI_HANDLE ImageHandle) {
  // The module has no unload routines of its own: nothing to do is success.
  return EFI_SUCCESS;
}
