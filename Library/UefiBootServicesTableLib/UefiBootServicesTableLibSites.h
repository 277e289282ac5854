// The assertion sites of the boot services table library: the source name, line
// and condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kUefiBootServicesTableLibFile[] = "Library/UefiBootServicesTableLib/UefiBootServicesTableLib";

inline constexpr DEBUG_ASSERT_SITE kUefiBootServicesTableLibSiteImageHandle = {kUefiBootServicesTableLibFile, 51,
                                                                               "gImageHandle != ((void *) 0)"};
inline constexpr DEBUG_ASSERT_SITE kUefiBootServicesTableLibSiteGst = {kUefiBootServicesTableLibFile, 57,
                                                                       "gST != ((void *) 0)"};
inline constexpr DEBUG_ASSERT_SITE kUefiBootServicesTableLibSiteGbs = {kUefiBootServicesTableLibFile, 63,
                                                                       "gBS != ((void *) 0)"};
