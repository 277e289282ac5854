// The assertion sites of the driver and its start-up order: the source name,
// line and condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"
#include "Library/UefiDriverEntryPoint.h"

inline constexpr CHAR8 kLegacyInterruptFile[] = "LegacyInterrupt/Dxe/LegacyInterrupt";

inline constexpr DEBUG_ASSERT_SITE kLegacyInterruptSiteAlreadyInstalled = {
    kLegacyInterruptFile, 178, "&gEfiLegacyInterruptProtocolGuid already installed in database"};
inline constexpr DEBUG_ASSERT_SITE kLegacyInterruptSiteInstall = {kLegacyInterruptFile, 189, ASSERT_EFI_ERROR_TEXT};

// The status assertion of each library constructor and destructor; the
// start-up order's table holds their lines, RunLibrarySteps the file
// (mLibraryStepSource, "LegacyInterrupt/Dxe/LegacyInterrupt/DEBUG/AutoGen",
// defined in AutoGen.cpp) and the text.
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteRuntimeServicesTable = {mLibraryStepSource, 396, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteBootServicesTable = {mLibraryStepSource, 399, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteHobLib = {mLibraryStepSource, 405, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteDebugLevel = {mLibraryStepSource, 408, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteTscTimer = {mLibraryStepSource, 411, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteBootScriptInitialize = {mLibraryStepSource, 414, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteBootScriptDeinitialize = {mLibraryStepSource, 444,
                                                                         ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteDebugLevelDestructor = {mLibraryStepSource, 447, ASSERT_EFI_ERROR_TEXT};
