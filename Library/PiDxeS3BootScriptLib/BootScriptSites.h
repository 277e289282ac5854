// The assertion sites of the boot script library: the source name, line and
// condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kBootScriptSaveFile[] = "Library/PiDxeS3BootScriptLib/BootScriptSave";

// AllocatePages of a new table
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteCreateTable = {kBootScriptSaveFile, 120, ASSERT_EFI_ERROR_TEXT};
// AllocatePages of a grown table
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteGrowTable = {kBootScriptSaveFile, 150, ASSERT_EFI_ERROR_TEXT};
// UpdateLockBox of a new entry
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSyncEntry = {kBootScriptSaveFile, 200, ASSERT_EFI_ERROR_TEXT};
// RestoreLockBox of the boot-time part
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteRestoreBootTime = {kBootScriptSaveFile, 230, ASSERT_EFI_ERROR_TEXT};
// UpdateLockBox of the data lock box from 0
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteRestoreUpdate = {kBootScriptSaveFile, 233, ASSERT_EFI_ERROR_TEXT};
// AllocatePages of the shared record
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteControlAllocate = {kBootScriptSaveFile, 300, ASSERT_EFI_ERROR_TEXT};
// PcdS3BootScriptControlPtr set
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteControlPublish = {kBootScriptSaveFile, 304, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteEventCreated = {kBootScriptSaveFile, 309,
                                                                  "mEventDxeSmmReadyToLock != ((void *) 0)"};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteTablePtrFound = {kBootScriptSaveFile, 315,
                                                                   "mS3BootScriptTablePtr != ((void *) 0)"};
// GetCapabilities of the SMM access protocol: SMRAM's ranges
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmramRanges = {kBootScriptSaveFile, 320, ASSERT_EFI_ERROR_TEXT};
// SmmAllocatePool of the SMM copy
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmmCopyAllocate = {kBootScriptSaveFile, 330, ASSERT_EFI_ERROR_TEXT};
// PcdS3BootScriptSmmControlPtr set
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmmCopyPublish = {kBootScriptSaveFile, 334, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteRegisterExitBoot = {kBootScriptSaveFile, 338, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteRegisterLegacyBoot = {kBootScriptSaveFile, 341,
                                                                        ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteRegisterReadyToLock = {kBootScriptSaveFile, 346,
                                                                         ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteCloseEvent = {kBootScriptSaveFile, 370, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteCancelExitBoot = {kBootScriptSaveFile, 376, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteCancelLegacyBoot = {kBootScriptSaveFile, 379, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteCancelReadyToLock = {kBootScriptSaveFile, 382, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteControlFree = {kBootScriptSaveFile, 388, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteControlClear = {kBootScriptSaveFile, 390, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmmCopyFree = {kBootScriptSaveFile, 395, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmmCopyClear = {kBootScriptSaveFile, 397, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSaveData = {kBootScriptSaveFile, 420, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteDataAttributes = {kBootScriptSaveFile, 422, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSaveHeader = {kBootScriptSaveFile, 424, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteHeaderAttributes = {kBootScriptSaveFile, 426, ASSERT_EFI_ERROR_TEXT};
// RestoreLockBox of the table address into SMM
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmmRestoreHeader = {kBootScriptSaveFile, 436, ASSERT_EFI_ERROR_TEXT};
// RestoreLockBox of the table for the SMM copy
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmmRestoreData = {kBootScriptSaveFile, 440, ASSERT_EFI_ERROR_TEXT};
// A table or record range SMM refused: inside SMRAM, above 4 GiB or wrapping
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmmRange = {kBootScriptSaveFile, 445, ASSERT_FALSE_TEXT};
// RestoreLockBox of the data lock box in place
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteRestoreData = {kBootScriptSaveFile, 450, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSaveBootTime = {kBootScriptSaveFile, 453, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSaveSmmControl = {kBootScriptSaveFile, 470, ASSERT_EFI_ERROR_TEXT};
inline constexpr DEBUG_ASSERT_SITE kBootScriptSiteSmmControlAttributes = {kBootScriptSaveFile, 472,
                                                                          ASSERT_EFI_ERROR_TEXT};
