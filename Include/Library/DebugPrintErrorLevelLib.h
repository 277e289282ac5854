// The current debug level: the set of level bits DebugPrint lets through.
#pragma once

#include "Uefi/UefiBaseType.h"

UINT32 GetDebugPrintErrorLevel();
