// Identity of the module being built: its file GUID (the caller id of its
// status codes) and its base name. Defined by the module's start-up code.
#pragma once

#include "Uefi/UefiBaseType.h"

extern const EFI_GUID gModuleFileGuid;
extern const CHAR8 gModuleBaseName[];
