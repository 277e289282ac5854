// The assertion sites of the HOB library: the source name, line and condition
// text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kHobLibFile[] = "Library/DxeHobLib/HobLib";

inline constexpr DEBUG_ASSERT_SITE kHobLibSiteLookup = {kHobLibFile, 49, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kHobLibSiteListFound = {kHobLibFile, 50, "mHobList != ((void *) 0)"};
