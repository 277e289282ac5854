// The current debug level: the set of level bits DebugPrint lets through.
// Its constructor installs the debug mask protocol on the image handle and
// settles the level; its destructor uninstalls the protocol.
#pragma once

#include "Uefi/UefiSystemTable.h"

UINT32 GetDebugPrintErrorLevel();

EFI_STATUS DebugLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS DebugLevelDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
