// The boot script library's module variables, visible to its host variant
// file and its tests.
#pragma once

#include "Library/S3BootScriptLib.h"
#include "Protocol/SmmAccess2.h"

extern BOOT_SCRIPT_TABLE_CONTROL *mS3BootScriptTablePtr;    // the record in use
extern BOOT_SCRIPT_TABLE_CONTROL *mS3BootScriptSmmCopyPtr;  // the SMM copy (inside SMM only)
extern EFI_EVENT mEventDxeSmmReadyToLock;                   // only in the image that created the record
extern BOOLEAN mS3BootScriptControlCreated;
extern BOOLEAN mS3BootScriptSmmCopyCreated;
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;  // null outside SMM
extern VOID *mSmmExitBootServicesRegistration;
extern VOID *mSmmLegacyBootRegistration;
extern VOID *mSmmReadyToLockRegistration;

// SMRAM as the SMM access protocol described it to this image's SMM
// constructor; none known outside SMM, or when the protocol did not answer.
inline constexpr UINTN kMaxSmramRanges = 8;
extern EFI_SMRAM_DESCRIPTOR mSmramRanges[kMaxSmramRanges];
extern UINTN mSmramRangeCount;
extern BOOLEAN mSmramRangesKnown;

// Inside SMM: may SMM write through, or save into a lock box, the Length
// bytes at Address (outside SMRAM, ending at or below 4 GiB, not wrapping;
// Address 0 is no table and passes)? A refusal is reported. Outside SMM,
// always.
BOOLEAN S3BootScriptSmmRangeIsSafe(UINT64 Address, UINT64 Length);
// Reports a range SMM refuses; FALSE.
BOOLEAN S3BootScriptSmmRefuseRange(UINT64 Address, UINT64 Length);
