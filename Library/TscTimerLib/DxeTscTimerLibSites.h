// The assertion sites of the TSC timer library: the source name, line and
// condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kDxeTscTimerLibFile[] = "Library/TscTimerLib/DxeTscTimerLib";

inline constexpr DEBUG_ASSERT_SITE kDxeTscTimerLibSiteRecordFound = {kDxeTscTimerLibFile, 68,
                                                                     "TscFrequency != ((void *) 0)"};
inline constexpr DEBUG_ASSERT_SITE kDxeTscTimerLibSiteAllocateRecord = {kDxeTscTimerLibFile, 78, ASSERT_EFI_ERROR_TEXT};
