// The module's library start-up and shut-down: its step tables, in order.
#include "Library/UefiDriverEntryPoint.h"

VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLibrarySteps(mLibraryConstructors, mLibraryConstructorCount, mLibraryStepSource, ImageHandle, SystemTable);
}

VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLibrarySteps(mLibraryDestructors, mLibraryDestructorCount, mLibraryStepSource, ImageHandle, SystemTable);
}
