// Entry point of a boot-service driver image and its unload handler.
#pragma once

#include "Uefi/UefiSystemTable.h"

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle);

// Provided by the module's start-up code (AutoGen).
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ProcessModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ProcessModuleUnloadList(EFI_HANDLE ImageHandle);

// Host build only (the module's AutoGenHost.cpp): every linked library's and
// the driver's module state put back as a freshly loaded image has it, so
// that tests can start the module many times in one process.
VOID ResetModuleStateForTest();
