// HOB list access: the constructor finds the list through the system
// configuration table; the search helpers walk it.
#pragma once

#include "Pi/PiHob.h"
#include "Uefi/UefiSystemTable.h"

extern VOID *mHobList;

EFI_STATUS HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// First GUID extension HOB named Guid at or after HobStart, or null.
VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);
VOID *GetFirstGuidHob(const EFI_GUID *Guid);
