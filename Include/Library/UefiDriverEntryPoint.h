// Entry point of a boot-service driver image and its unload handler, and the
// order in which the module's libraries start and stop.
#pragma once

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

// The module's constructors and destructors, in the order of its step
// tables (LibrarySteps.cpp). A failing step is reported as a status
// assertion at its line of mLibraryStepSource, and the order goes on.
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
