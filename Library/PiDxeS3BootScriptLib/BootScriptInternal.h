// The boot script library's module variables and assertion lines, visible to
// its host variant file and its tests.
#pragma once

#include "Library/S3BootScriptLib.h"

extern BOOT_SCRIPT_TABLE_CONTROL *mS3BootScriptTablePtr;    // the record in use
extern BOOT_SCRIPT_TABLE_CONTROL *mS3BootScriptSmmCopyPtr;  // the SMM copy (inside SMM only)
extern EFI_EVENT mEventDxeSmmReadyToLock;                   // only in the image that created the record
extern BOOLEAN mS3BootScriptControlCreated;
extern BOOLEAN mS3BootScriptSmmCopyCreated;
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;  // null outside SMM
extern VOID *mSmmExitBootServicesRegistration;
extern VOID *mSmmLegacyBootRegistration;
extern VOID *mSmmReadyToLockRegistration;

// Assertion lines of "Library/PiDxeS3BootScriptLib/BootScriptSave", the one
// place they are chosen.
constexpr UINT32 BOOT_SCRIPT_LINE_CREATE_TABLE = 120;       // AllocatePages of a new table
constexpr UINT32 BOOT_SCRIPT_LINE_GROW_TABLE = 150;         // AllocatePages of a grown table
constexpr UINT32 BOOT_SCRIPT_LINE_SYNC_ENTRY = 200;         // UpdateLockBox of a new entry
constexpr UINT32 BOOT_SCRIPT_LINE_RESTORE_BOOT_TIME = 230;  // RestoreLockBox of the boot-time part
constexpr UINT32 BOOT_SCRIPT_LINE_RESTORE_UPDATE = 233;     // UpdateLockBox of the data lock box from 0
constexpr UINT32 BOOT_SCRIPT_LINE_CONTROL_ALLOCATE = 300;   // AllocatePages of the shared record
constexpr UINT32 BOOT_SCRIPT_LINE_CONTROL_PUBLISH = 304;    // PcdS3BootScriptControlPtr set
constexpr UINT32 BOOT_SCRIPT_LINE_EVENT = 309;              // mEventDxeSmmReadyToLock != null
constexpr UINT32 BOOT_SCRIPT_LINE_TABLE_PTR = 315;          // mS3BootScriptTablePtr != null
constexpr UINT32 BOOT_SCRIPT_LINE_SMM_COPY_ALLOCATE = 330;  // SmmAllocatePool of the SMM copy
constexpr UINT32 BOOT_SCRIPT_LINE_SMM_COPY_PUBLISH = 334;   // PcdS3BootScriptSmmControlPtr set
constexpr UINT32 BOOT_SCRIPT_LINE_REGISTER_EXIT_BOOT = 338;
constexpr UINT32 BOOT_SCRIPT_LINE_REGISTER_LEGACY_BOOT = 341;
constexpr UINT32 BOOT_SCRIPT_LINE_REGISTER_READY_TO_LOCK = 346;
constexpr UINT32 BOOT_SCRIPT_LINE_CLOSE_EVENT = 370;
constexpr UINT32 BOOT_SCRIPT_LINE_CANCEL_EXIT_BOOT = 376;
constexpr UINT32 BOOT_SCRIPT_LINE_CANCEL_LEGACY_BOOT = 379;
constexpr UINT32 BOOT_SCRIPT_LINE_CANCEL_READY_TO_LOCK = 382;
constexpr UINT32 BOOT_SCRIPT_LINE_CONTROL_FREE = 388;
constexpr UINT32 BOOT_SCRIPT_LINE_CONTROL_CLEAR = 390;
constexpr UINT32 BOOT_SCRIPT_LINE_SMM_COPY_FREE = 395;
constexpr UINT32 BOOT_SCRIPT_LINE_SMM_COPY_CLEAR = 397;
constexpr UINT32 BOOT_SCRIPT_LINE_SAVE_DATA = 420;
constexpr UINT32 BOOT_SCRIPT_LINE_DATA_ATTRIBUTES = 422;
constexpr UINT32 BOOT_SCRIPT_LINE_SAVE_HEADER = 424;
constexpr UINT32 BOOT_SCRIPT_LINE_HEADER_ATTRIBUTES = 426;
constexpr UINT32 BOOT_SCRIPT_LINE_SMM_RESTORE_HEADER = 436;  // RestoreLockBox of the table address into SMM
constexpr UINT32 BOOT_SCRIPT_LINE_SMM_RESTORE_DATA = 440;    // RestoreLockBox of the table for the SMM copy
constexpr UINT32 BOOT_SCRIPT_LINE_RESTORE_DATA = 450;  // RestoreLockBox of the data lock box in place
constexpr UINT32 BOOT_SCRIPT_LINE_SAVE_BOOT_TIME = 453;
constexpr UINT32 BOOT_SCRIPT_LINE_SAVE_SMM_CONTROL = 470;
constexpr UINT32 BOOT_SCRIPT_LINE_SMM_CONTROL_ATTRIBUTES = 472;
