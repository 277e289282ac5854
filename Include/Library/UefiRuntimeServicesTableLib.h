// Module-wide runtime services pointer set by its constructor.
#pragma once

#include "Uefi/UefiSystemTable.h"

extern EFI_RUNTIME_SERVICES *gRT;

EFI_STATUS UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
