// The assertion sites of the driver and its start-up order: the source name,
// line and condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kLegacyInterruptFile[] = "LegacyInterrupt/Dxe/LegacyInterrupt";
inline constexpr CHAR8 kAutoGenFile[] = "LegacyInterrupt/Dxe/LegacyInterrupt/DEBUG/AutoGen";

inline constexpr DEBUG_ASSERT_SITE kLegacyInterruptSiteAlreadyInstalled = {
    kLegacyInterruptFile, 178, "&gEfiLegacyInterruptProtocolGuid already installed in database"};
inline constexpr DEBUG_ASSERT_SITE kLegacyInterruptSiteInstall = {kLegacyInterruptFile, 189, ASSERT_EFI_ERROR_TEXT};

// The status assertion of each library constructor and destructor; the
// start-up order's table holds their lines, RunLibrarySteps the file and text.
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteRuntimeServicesTable = {kAutoGenFile, 396, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteBootServicesTable = {kAutoGenFile, 399, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteHobLib = {kAutoGenFile, 405, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteDebugLevel = {kAutoGenFile, 408, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteTscTimer = {kAutoGenFile, 411, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteBootScriptInitialize = {kAutoGenFile, 414, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteBootScriptDeinitialize = {kAutoGenFile, 444, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kAutoGenSiteDebugLevelDestructor = {kAutoGenFile, 447, ASSERT_EFI_ERROR_TEXT};
