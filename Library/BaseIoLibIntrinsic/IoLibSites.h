// The assertion sites of the I/O layer: the source name, line and condition
// text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kIoLibFile[] = "Library/BaseIoLibIntrinsic/IoLib";

inline constexpr DEBUG_ASSERT_SITE kIoLibSiteMmioRead16 = {kIoLibFile, 169, "(Address & 1) == 0"};
inline constexpr DEBUG_ASSERT_SITE kIoLibSiteMmioWrite16 = {kIoLibFile, 198, "(Address & 1) == 0"};
inline constexpr DEBUG_ASSERT_SITE kIoLibSiteMmioRead32 = {kIoLibFile, 227, "(Address & 3) == 0"};
inline constexpr DEBUG_ASSERT_SITE kIoLibSiteMmioWrite32 = {kIoLibFile, 256, "(Address & 3) == 0"};
inline constexpr DEBUG_ASSERT_SITE kIoLibSiteMmioRead64 = {kIoLibFile, 285, "(Address & 7) == 0"};
inline constexpr DEBUG_ASSERT_SITE kIoLibSiteMmioWrite64 = {kIoLibFile, 314, "(Address & 7) == 0"};
