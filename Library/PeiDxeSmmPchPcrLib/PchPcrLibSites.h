// The assertion sites of the PCR library: the source name, line and condition
// text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kPchPcrLibFile[] = "Library/PeiDxeSmmPchPcrLib/PchPcrLib";

inline constexpr DEBUG_ASSERT_SITE kPchPcrLibSiteInvalidRead = {kPchPcrLibFile, 57, ASSERT_FALSE_TEXT};
inline constexpr DEBUG_ASSERT_SITE kPchPcrLibSiteInvalidWrite = {kPchPcrLibFile, 267, ASSERT_FALSE_TEXT};
inline constexpr DEBUG_ASSERT_SITE kPchPcrLibSiteWriteThroughSbi = {kPchPcrLibFile, 273, ASSERT_FALSE_TEXT};
