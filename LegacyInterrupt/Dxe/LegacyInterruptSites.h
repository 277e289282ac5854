// The assertion sites of the driver (the source name, line and condition
// text each assertion reports), and the lines its start-up order reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kLegacyInterruptFile[] = "LegacyInterrupt/Dxe/LegacyInterrupt";

inline constexpr DEBUG_ASSERT_SITE kLegacyInterruptSiteAlreadyInstalled = {
    kLegacyInterruptFile, 178, "&gEfiLegacyInterruptProtocolGuid already installed in database"};
inline constexpr DEBUG_ASSERT_SITE kLegacyInterruptSiteInstall = {kLegacyInterruptFile, 189, ASSERT_EFI_ERROR_TEXT};

// The line of each library constructor's and destructor's status
// assertion, in the file the start-up order names (mLibraryStepSource,
// AutoGen.cpp); the step table holds them, RunLibraryConstructors and
// RunLibraryDestructors report them with the status assertion's text.
inline constexpr UINT32 kAutoGenLineRuntimeServicesTable = 396;
inline constexpr UINT32 kAutoGenLineBootServicesTable = 399;
inline constexpr UINT32 kAutoGenLineHobLib = 405;
inline constexpr UINT32 kAutoGenLineDebugLevel = 408;
inline constexpr UINT32 kAutoGenLineTscTimer = 411;
inline constexpr UINT32 kAutoGenLineBootScriptInitialize = 414;
inline constexpr UINT32 kAutoGenLineBootScriptDeinitialize = 444;
inline constexpr UINT32 kAutoGenLineDebugLevelDestructor = 447;
