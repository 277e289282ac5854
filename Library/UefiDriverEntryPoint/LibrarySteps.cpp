// The module's library start-up and shut-down: its step tables, in order.
#include "Library/DebugLib.h"
#include "Library/UefiDriverEntryPoint.h"

namespace {

// Runs Count steps in order. A failing step is reported as a status
// assertion at its line of the module's AutoGen file (mLibraryStepSource),
// and the order goes on: one library's failure must not keep the others
// from starting or stopping.
inline VOID RunLibrarySteps(const LIBRARY_STEP *Steps, UINTN Count, EFI_HANDLE ImageHandle,
                            EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_STATUS Status = Steps[Index].Routine(ImageHandle, SystemTable);
    ASSERT_EFI_ERROR(Status, (DEBUG_ASSERT_SITE{mLibraryStepSource, Steps[Index].AssertLine, ASSERT_EFI_ERROR_TEXT}));
  }
}

}  // namespace

VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLibrarySteps(mLibraryConstructors, mLibraryConstructorCount, ImageHandle, SystemTable);
}

VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLibrarySteps(mLibraryDestructors, mLibraryDestructorCount, ImageHandle, SystemTable);
}
