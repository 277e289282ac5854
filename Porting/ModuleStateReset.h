// The host build's fresh module state, for tests.
//
// An image starts with its module variables as the loader put them; the host
// build keeps them across tests in one process. Each library that keeps
// state resets it beside that state, and the module's AutoGenHost.cpp runs
// every reset of the libraries it links (ResetModuleStateForTest).
//
// This is not a firmware interface: the image has no use for any of it, so
// no public library header declares these. Included by the host variant
// files that run them, by the tests, benchmarks and fuzzers, and by the
// harness's host-build target (Harness/Sweep/HostBuildTarget.h); no common
// firmware source and no public library header may include it.
#pragma once

#include "Guid/S3BootScriptTable.h"
#include "Pi/PiSmmCis.h"
#include "Uefi/UefiBaseType.h"

// Every linked library's and the driver's module state put back as a freshly
// loaded image has it, so that tests can start the module many times.
VOID ResetModuleStateForTest();

// One library's (or the driver's) module state, each put back as a freshly
// loaded image has it, by the library that keeps it:
VOID UefiRuntimeServicesTableLibResetForTest();  // the pointer null again
VOID UefiBootServicesTableLibResetForTest();     // the pointers null again
VOID HobLibResetForTest();                       // no list found yet
// No system table and the build default level, not settled.
VOID DebugLevelResetForTest();
VOID ReportStatusCodeLibResetForTest();  // the protocol not looked up yet
VOID DxePcdLibResetForTest();            // the protocol forgotten
VOID S3BootScriptLibResetForTest();      // the module variables
VOID PchInfoLibResetForTest();           // the series forgotten
VOID LegacyInterruptResetForTest();      // no handle yet

// Whether the debug level is final and not looked for again: the variable
// service answered, or the earlier phase's HOB held the level.
BOOLEAN DebugLevelSettledForTest();

// One image's set of the boot script library's module variables. The host
// build links the library once, so tests that start it as separate DXE and
// SMM images save one image's set, reset, start the other, and switch between
// them.
struct S3_BOOT_SCRIPT_LIB_INSTANCE {
  BOOT_SCRIPT_TABLE_CONTROL *TablePtr;
  BOOT_SCRIPT_TABLE_CONTROL *SmmCopyPtr;
  EFI_EVENT EventDxeSmmReadyToLock;
  BOOLEAN ControlCreated;
  BOOLEAN SmmCopyCreated;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  VOID *SmmExitBootServicesRegistration;
  VOID *SmmLegacyBootRegistration;
  VOID *SmmReadyToLockRegistration;
};
// Saved and put back by BootScriptInstanceHost.cpp.
VOID S3BootScriptLibSaveInstanceForTest(S3_BOOT_SCRIPT_LIB_INSTANCE *Instance);
VOID S3BootScriptLibRestoreInstanceForTest(const S3_BOOT_SCRIPT_LIB_INSTANCE *Instance);
