// The current debug level. Until the level control is started it is the
// build default.
#include "Library/DebugPrintErrorLevelLib.h"

#include "BuildSettings.h"

UINT32 GetDebugPrintErrorLevel() { return PcdDebugPrintErrorLevel; }
