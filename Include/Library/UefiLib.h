// Helpers over the UEFI system table.
#pragma once

#include "Uefi/UefiSystemTable.h"

// Walks the system configuration table for TableGuid.
// EFI_NOT_FOUND (and *Table null) when there is no such entry.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);
