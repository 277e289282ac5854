// The S3 boot script: register writes the platform repeats when it resumes
// from S3, recorded into the table every image of the boot shares, and its
// life cycle across the DXE SMM ready-to-lock, SMM ready-to-lock and SMM
// runtime notifications.
#pragma once

#include "Guid/S3BootScriptTable.h"
#include "Pi/PiSmmCis.h"

// Records a memory write of Count values of the width code Width (1 << (Width
// & 3) bytes each) at Address, from Buffer. EFI_OUT_OF_RESOURCES when no
// place is found for the entry (no record, no memory, no room after the lock,
// the lock outside SMM, or more data than one entry can hold: 236 bytes).
EFI_STATUS S3BootScriptRecordMemWrite(UINT32 Width, UINT64 Address, UINT64 Count, const VOID *Buffer);

// The place for a new entry of EntryLength bytes in the current phase, or
// null; the caller writes the entry there.
UINT8 *S3BootScriptReserveEntry(UINT8 EntryLength);
// Writes the terminator behind the used bytes and sets the header's
// TableLength; UsedLength stays. The table's address, or null with no table.
UINT8 *S3BootScriptAppendTerminator();
// After the lock inside SMM: copies a just-written entry and the terminator
// behind it into the data lock box.
VOID S3BootScriptSyncEntryToLockBox(const UINT8 *Entry);
// After a resume: the table back to its boot-time part.
VOID S3BootScriptRestoreBootTimePart();

// Library constructor and destructor (start-up order).
EFI_STATUS S3BootScriptLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS S3BootScriptLibDeinitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Notification functions.
VOID EFIAPI S3BootScriptOnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI S3BootScriptOnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI S3BootScriptOnSmmRuntime(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// The saves of the notifications.
VOID S3BootScriptSaveTableToLockBoxes();
VOID S3BootScriptSaveBootTimePart();
VOID S3BootScriptSaveSmmControl();
