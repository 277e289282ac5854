// Lock box client: copies of data kept by the lock box handler inside SMM,
// where code outside SMM cannot change them, each named by a GUID.
//
// Every operation sends one message through the SMM communication protocol
// (looked up anew on each call) and returns the status the handler wrote,
// EFI_INVALID_PARAMETER for arguments it refuses itself, or EFI_NOT_STARTED
// when the platform has no SMM communication protocol. Nothing is kept
// between calls, so there is no state to reset.
#pragma once

#include "Guid/SmmLockBox.h"

// Keeps Length bytes at Buffer under Guid, remembering Buffer as the address
// the data came from. Refused: no Guid, Buffer null, Length 0.
EFI_STATUS SaveLockBox(const EFI_GUID *Guid, const VOID *Buffer, UINTN Length);

// Records Attributes for the lock box Guid. Only
// LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE may be set. Refused: no Guid, any
// other bit.
EFI_STATUS SetLockBoxAttributes(const EFI_GUID *Guid, UINT64 Attributes);

// Writes Length bytes from Buffer into the kept copy at Offset (the handler
// judges Offset). Refused: no Guid, Buffer null, Length 0.
EFI_STATUS UpdateLockBox(const EFI_GUID *Guid, UINTN Offset, const VOID *Buffer, UINTN Length);

// With Buffer and Length: copies the kept data to Buffer, which has *Length
// bytes of room, and sets *Length to the kept data's length (also when the
// room is short). With neither: writes the kept data back to the address it
// was saved from (restore-in-place lock boxes only). Refused: no Guid, or
// exactly one of Buffer and Length given.
EFI_STATUS RestoreLockBox(const EFI_GUID *Guid, VOID *Buffer, UINTN *Length);
