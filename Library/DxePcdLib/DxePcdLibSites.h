// The assertion sites of the PCD library: the source name, line and condition
// text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kDxePcdLibFile[] = "Library/DxePcdLib/DxePcdLib";

inline constexpr DEBUG_ASSERT_SITE kDxePcdLibSiteLocate = {kDxePcdLibFile, 43, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kDxePcdLibSiteProtocolFound = {kDxePcdLibFile, 44, "mPcd != ((void *) 0)"};
