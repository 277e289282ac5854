// Start-up and shut-down order of the libraries linked into the image.
#pragma once

#include "Uefi/UefiSystemTable.h"

typedef EFI_STATUS (*LIBRARY_ROUTINE)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// One step of the order: the routine and the line its status assertion
// reports.
struct LIBRARY_STEP {
  LIBRARY_ROUTINE Routine;
  UINT32 AssertLine;
};

extern const LIBRARY_STEP mLibraryConstructors[];
extern const UINTN mLibraryConstructorCount;
extern const LIBRARY_STEP mLibraryDestructors[];
extern const UINTN mLibraryDestructorCount;
