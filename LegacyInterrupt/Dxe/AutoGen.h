// Start-up and shut-down order of the libraries linked into the image.
#pragma once

#include "Library/DebugLib.h"
#include "Uefi/UefiSystemTable.h"

typedef EFI_STATUS (*LIBRARY_ROUTINE)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// One step of the order: the routine and the line its status assertion
// reports. The table holds the line alone: the file name and text are the
// module's, the same for every step, and a step stays one pointer to
// relocate.
struct LIBRARY_STEP {
  LIBRARY_ROUTINE Routine;
  UINT32 AssertLine;
};

extern const LIBRARY_STEP mLibraryConstructors[];
extern const UINTN mLibraryConstructorCount;
extern const LIBRARY_STEP mLibraryDestructors[];
extern const UINTN mLibraryDestructorCount;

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
