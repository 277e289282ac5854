// The assertion sites of the UEFI library: the source name, line and condition
// text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kUefiLibFile[] = "Library/UefiLib/UefiLib";

inline constexpr DEBUG_ASSERT_SITE kUefiLibSiteCreateEvent = {kUefiLibFile, 62, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kUefiLibSiteRegisterNotify = {kUefiLibFile, 68, ASSERT_EFI_ERROR_TEXT};
