// Entry point of a boot-service driver image and its unload handler, and the
// order in which the module's libraries start and stop.
#pragma once

#include "Library/DebugLib.h"
#include "Uefi/UefiSystemTable.h"

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle);

typedef EFI_STATUS (*LIBRARY_ROUTINE)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// One step of the order: the routine and the line its status assertion
// reports. The table holds the line alone: the file name and text are the
// module's, the same for every step, and a step stays one pointer to
// relocate.
struct LIBRARY_STEP {
  LIBRARY_ROUTINE Routine;
  UINT32 AssertLine;
};

// Runs Count steps in order. A failing step is reported as a status
// assertion at its line of Source (the module's AutoGen file), and the
// order goes on: one library's failure must not keep the others from
// starting or stopping.
inline VOID RunLibrarySteps(const LIBRARY_STEP *Steps, UINTN Count, const CHAR8 *Source, EFI_HANDLE ImageHandle,
                            EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_STATUS Status = Steps[Index].Routine(ImageHandle, SystemTable);
    ASSERT_EFI_ERROR(Status, (DEBUG_ASSERT_SITE{Source, Steps[Index].AssertLine, ASSERT_EFI_ERROR_TEXT}));
  }
}

// The module's constructors and destructors (LibrarySteps.cpp), run through
// the module's step tables.
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Provided by the module's start-up code (AutoGen): its step tables, the
// file their assertions name, and its entry and unload routines.
extern const LIBRARY_STEP mLibraryConstructors[];
extern const UINTN mLibraryConstructorCount;
extern const LIBRARY_STEP mLibraryDestructors[];
extern const UINTN mLibraryDestructorCount;
extern const CHAR8 mLibraryStepSource[];
EFI_STATUS ProcessModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ProcessModuleUnloadList(EFI_HANDLE ImageHandle);
