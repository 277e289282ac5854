// The module a library test runs its libraries in, in place of the driver.
//
// Every library names the module it is built into (its file GUID is the
// caller of its status codes, its base name is in its messages), and the
// fixture starts and resets the module. A library test links the libraries
// it tests and this module, not the driver: the module carries the driver's
// identity, since what the libraries report is written for the module they
// ship in, and the driver's start-up order, since that is the order the
// libraries are built to start in.
//
// Built into each library test (li_add_test TEST_MODULE), which says which
// libraries it links (LI_LINKS_<Library>): only their steps and resets are
// listed, so that naming one here never pulls it into the link. The driver's
// own tests link the driver, whose AutoGen.cpp and AutoGenHost.cpp hold the
// real tables.
#include "Guid/Guids.h"
#include "Library/DebugPrintErrorLevelLib.h"
#include "Library/HobLib.h"
#include "Library/S3BootScriptLib.h"
#include "Library/TscTimerLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "ModuleIdentity.h"
#include "Porting/ModuleStateReset.h"

const EFI_GUID gModuleFileGuid = gLegacyInterruptFileGuid;
const CHAR8 gModuleBaseName[] = "LegacyInterrupt";

const CHAR8 mLibraryStepSource[] = "Tests/Support/TestModule";

namespace {
// A step that succeeds, so that no table is empty.
EFI_STATUS NoStep(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
VOID NoReset() {}
}  // namespace

// The driver's order (LegacyInterrupt/Dxe/AutoGen.cpp); a failing step
// reports its line here.
const LIBRARY_STEP mLibraryConstructors[] = {
#if LI_LINKS_UefiRuntimeServicesTableLib
    {UefiRuntimeServicesTableLibConstructor, __LINE__},
#endif
#if LI_LINKS_UefiBootServicesTableLib
    {UefiBootServicesTableLibConstructor, __LINE__},
#endif
#if LI_LINKS_DxeHobLib
    {HobLibConstructor, __LINE__},
#endif
#if LI_LINKS_DebugSupportLib
    {DebugLevelConstructor, __LINE__},
#endif
#if LI_LINKS_TscTimerLib
    {DxeTscTimerLibConstructor, __LINE__},
#endif
#if LI_LINKS_PiDxeS3BootScriptLib
    {S3BootScriptLibInitialize, __LINE__},
#endif
    {NoStep, __LINE__},
};
const UINTN mLibraryConstructorCount = sizeof(mLibraryConstructors) / sizeof(mLibraryConstructors[0]);

const LIBRARY_STEP mLibraryDestructors[] = {
#if LI_LINKS_PiDxeS3BootScriptLib
    {S3BootScriptLibDeinitialize, __LINE__},
#endif
#if LI_LINKS_DebugSupportLib
    {DebugLevelDestructor, __LINE__},
#endif
    {NoStep, __LINE__},
};
const UINTN mLibraryDestructorCount = sizeof(mLibraryDestructors) / sizeof(mLibraryDestructors[0]);

// The module has no routines of its own: a library test starts its library,
// not a driver.
EFI_STATUS ProcessModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
EFI_STATUS ProcessModuleUnloadList(EFI_HANDLE ImageHandle) { return EFI_SUCCESS; }

namespace {
typedef VOID (*MODULE_STATE_RESET)();

const MODULE_STATE_RESET mModuleStateResets[] = {
#if LI_LINKS_UefiRuntimeServicesTableLib
    UefiRuntimeServicesTableLibResetForTest,
#endif
#if LI_LINKS_UefiBootServicesTableLib
    UefiBootServicesTableLibResetForTest,
#endif
#if LI_LINKS_DxeHobLib
    HobLibResetForTest,
#endif
#if LI_LINKS_DebugSupportLib
    DebugLevelResetForTest,
    ReportStatusCodeLibResetForTest,
#endif
#if LI_LINKS_DxePcdLib
    DxePcdLibResetForTest,
#endif
#if LI_LINKS_PiDxeS3BootScriptLib
    S3BootScriptLibResetForTest,
#endif
#if LI_LINKS_PeiDxeSmmPchInfoLib
    PchInfoLibResetForTest,
#endif
    NoReset,
};
}  // namespace

VOID ResetModuleStateForTest() {
  for (MODULE_STATE_RESET Reset : mModuleStateResets) {
    Reset();
  }
}
