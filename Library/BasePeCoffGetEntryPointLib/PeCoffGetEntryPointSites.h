// The assertion sites of the PE/COFF debug path library: the source name, line
// and condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kPeCoffGetEntryPointFile[] = "Library/BasePeCoffGetEntryPointLib/PeCoffGetEntryPoint";

inline constexpr DEBUG_ASSERT_SITE kPeCoffGetEntryPointSiteNullImage = {kPeCoffGetEntryPointFile, 176,
                                                                        "Pe32Data != ((void *) 0)"};
