// The assertion sites of the DXE lock box client: the source name, line and
// condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kSmmLockBoxDxeLibFile[] = "Library/SmmLockBoxLib/SmmLockBoxDxeLib";

// The Communicate assertion of each operation.
inline constexpr DEBUG_ASSERT_SITE kSmmLockBoxDxeLibSiteSave = {kSmmLockBoxDxeLibFile, 118, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kSmmLockBoxDxeLibSiteSetAttributes = {kSmmLockBoxDxeLibFile, 180,
                                                                         ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kSmmLockBoxDxeLibSiteUpdate = {kSmmLockBoxDxeLibFile, 250, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kSmmLockBoxDxeLibSiteRestore = {kSmmLockBoxDxeLibFile, 332, ASSERT_EFI_ERROR_TEXT};
