// The assertion sites of the runtime services table library: the source name,
// line and condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kUefiRuntimeServicesTableLibFile[] =
    "Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib";

inline constexpr DEBUG_ASSERT_SITE kUefiRuntimeServicesTableLibSiteGrt = {kUefiRuntimeServicesTableLibFile, 47,
                                                                          "gRT != ((void *) 0)"};
