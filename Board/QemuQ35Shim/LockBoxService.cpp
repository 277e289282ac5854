// The lock box service of a board without SMM: the messages of
// Guid/SmmLockBox.h answered as the platform's SMM handler answers them,
// with the copies kept in the shim's reserved memory instead of SMRAM.
//
// Nothing protects that memory: this machine has no SMM, so any code of the
// boot could change a copy. The service still refuses what the SMM handler
// refuses - data ranges that touch its own memory included - so that the
// driver's side of every exchange is the one it has on a real board.
//
// The body is read once into a snapshot, never past the size given, and only
// ReturnStatus (and a restore's Length) is written back.
#include "Board/QemuQ35Shim/BoardShimInternal.h"
#include "Guid/SmmLockBox.h"
#include "Library/BaseMemoryLib.h"

namespace {

constexpr UINTN kMaxLockBoxes = 16;
constexpr UINTN kMaxMessages = 64;
constexpr UINTN kReturnStatusOffset = offsetof(LOCK_BOX_PARAMETER_HEADER, ReturnStatus);
constexpr UINTN kRestoreLengthOffset = offsetof(LOCK_BOX_RESTORE_PARAMETERS, Length);
static_assert(sizeof(LOCK_BOX_UPDATE_PARAMETERS) == BOARD_SHIM_MESSAGE_BYTES, "the update's block is the longest");

SHIM_REGION *mRegion = nullptr;
BOARD_SHIM_PROTOCOL *mReport = nullptr;
BOARD_SHIM_LOCK_BOX *mLockBoxes = nullptr;
BOARD_SHIM_MESSAGE *mMessages = nullptr;

struct ANSWER {
  EFI_STATUS Status;
  BOOLEAN HasLength;
  UINT64 Length;
};

constexpr ANSWER Refuse(EFI_STATUS Status) { return {Status, FALSE, 0}; }

// Whether [Address, +Length) touches the service's own memory.
BOOLEAN OverlapsOwnMemory(UINT64 Address, UINT64 Length) {
  const UINT64 End = Address + Length;
  return Length != 0 && Address < mRegion->Base + mRegion->Size && mRegion->Base < End;
}

// A data range the caller named: within 2^64 and clear of the service's memory.
BOOLEAN CheckRange(UINT64 Address, UINT64 Length, ANSWER *Refusal) {
  if (Address + Length < Address) {
    *Refusal = Refuse(EFI_INVALID_PARAMETER);
    return FALSE;
  }
  if (OverlapsOwnMemory(Address, Length)) {
    *Refusal = Refuse(EFI_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOARD_SHIM_LOCK_BOX *Find(const EFI_GUID &Guid) {
  for (UINTN Index = 0; Index < mReport->LockBoxCount; Index++) {
    if (CompareGuid(mLockBoxes[Index].Guid, Guid)) {
      return &mLockBoxes[Index];
    }
  }
  return nullptr;
}

ANSWER Save(const UINT8 *Body) {
  LOCK_BOX_SAVE_PARAMETERS P;
  CopyMem(&P, Body, sizeof(P));
  ANSWER Refusal;
  if (P.Buffer == 0 || P.Length == 0) {
    return Refuse(EFI_INVALID_PARAMETER);
  }
  if (!CheckRange(P.Buffer, P.Length, &Refusal)) {
    return Refusal;
  }
  if (Find(P.Guid) != nullptr) {
    return Refuse(EFI_ALREADY_STARTED);
  }
  if (mReport->LockBoxCount == kMaxLockBoxes || P.Length > mRegion->Size - mRegion->Used) {
    return Refuse(EFI_OUT_OF_RESOURCES);
  }
  VOID *Kept = ShimRegionTake(mRegion, P.Length);
  if (Kept == nullptr) {  // the alignment took the last bytes
    return Refuse(EFI_OUT_OF_RESOURCES);
  }
  CopyMem(Kept, (const VOID *)(UINTN)P.Buffer, (UINTN)P.Length);
  BOARD_SHIM_LOCK_BOX &Box = mLockBoxes[mReport->LockBoxCount];
  Box.Guid = P.Guid;
  Box.Length = P.Length;
  Box.Attributes = 0;
  Box.SavedFrom = P.Buffer;
  Box.Data = (UINT64)(UINTN)Kept;
  mReport->LockBoxCount++;
  return {EFI_SUCCESS, FALSE, 0};
}

ANSWER SetAttributes(const UINT8 *Body) {
  LOCK_BOX_SET_ATTRIBUTES_PARAMETERS P;
  CopyMem(&P, Body, sizeof(P));
  if ((P.Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
    return Refuse(EFI_INVALID_PARAMETER);
  }
  BOARD_SHIM_LOCK_BOX *Box = Find(P.Guid);
  if (Box == nullptr) {
    return Refuse(EFI_NOT_FOUND);
  }
  Box->Attributes = P.Attributes;
  return {EFI_SUCCESS, FALSE, 0};
}

ANSWER Update(const UINT8 *Body) {
  LOCK_BOX_UPDATE_PARAMETERS P;
  CopyMem(&P, Body, sizeof(P));
  ANSWER Refusal;
  if (P.Buffer == 0 || P.Length == 0) {
    return Refuse(EFI_INVALID_PARAMETER);
  }
  if (!CheckRange(P.Buffer, P.Length, &Refusal)) {
    return Refusal;
  }
  if (P.Offset + P.Length < P.Offset) {
    return Refuse(EFI_INVALID_PARAMETER);
  }
  BOARD_SHIM_LOCK_BOX *Box = Find(P.Guid);
  if (Box == nullptr) {
    return Refuse(EFI_NOT_FOUND);
  }
  // The kept copy never grows: what lies past it was never saved.
  if (P.Offset + P.Length > Box->Length) {
    return Refuse(EFI_BUFFER_TOO_SMALL);
  }
  CopyMem((UINT8 *)(UINTN)Box->Data + P.Offset, (const VOID *)(UINTN)P.Buffer, (UINTN)P.Length);
  return {EFI_SUCCESS, FALSE, 0};
}

ANSWER Restore(const UINT8 *Body) {
  LOCK_BOX_RESTORE_PARAMETERS P;
  CopyMem(&P, Body, sizeof(P));
  ANSWER Refusal;
  if (P.Buffer == 0 && P.Length != 0) {
    return Refuse(EFI_INVALID_PARAMETER);
  }
  if (!CheckRange(P.Buffer, P.Length, &Refusal)) {
    return Refusal;
  }
  const BOARD_SHIM_LOCK_BOX *Box = Find(P.Guid);
  if (Box == nullptr) {
    return Refuse(EFI_NOT_FOUND);
  }
  if (P.Buffer == 0) {
    if ((Box->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) {
      return Refuse(EFI_WRITE_PROTECTED);
    }
    if (!CheckRange(Box->SavedFrom, Box->Length, &Refusal)) {
      return Refusal;
    }
    CopyMem((VOID *)(UINTN)Box->SavedFrom, (const VOID *)(UINTN)Box->Data, (UINTN)Box->Length);
    return {EFI_SUCCESS, FALSE, 0};
  }
  if (P.Length < Box->Length) {
    return {EFI_BUFFER_TOO_SMALL, TRUE, Box->Length};
  }
  CopyMem((VOID *)(UINTN)P.Buffer, (const VOID *)(UINTN)Box->Data, (UINTN)Box->Length);
  return {EFI_SUCCESS, TRUE, Box->Length};
}

// One message body: EFI_SUCCESS once it is answered, or why it gets no answer.
EFI_STATUS Handle(UINT8 *Body, UINT64 Size) {
  if (OverlapsOwnMemory((UINT64)(UINTN)Body, Size)) {
    return EFI_ACCESS_DENIED;
  }
  if (Size < sizeof(LOCK_BOX_PARAMETER_HEADER)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT8 Snapshot[BOARD_SHIM_MESSAGE_BYTES];
  ZeroMem(Snapshot, sizeof(Snapshot));
  CopyMem(Snapshot, Body, (UINTN)(Size < sizeof(Snapshot) ? Size : sizeof(Snapshot)));
  LOCK_BOX_PARAMETER_HEADER Head;
  CopyMem(&Head, Snapshot, sizeof(Head));

  ANSWER Answer = {EFI_SUCCESS, FALSE, 0};
  const UINTN Needed = LockBoxParametersSize(Head.Command);
  if (Needed == 0) {
    Answer = Refuse(EFI_UNSUPPORTED);
  } else if (Size < Needed || Head.DataLength != Size) {
    Answer = Refuse(EFI_BAD_BUFFER_SIZE);
  } else if (Head.Command == LOCK_BOX_COMMAND_SAVE) {
    Answer = Save(Snapshot);
  } else if (Head.Command == LOCK_BOX_COMMAND_UPDATE) {
    Answer = Update(Snapshot);
  } else if (Head.Command == LOCK_BOX_COMMAND_RESTORE) {
    Answer = Restore(Snapshot);
  } else {
    Answer = SetAttributes(Snapshot);
  }
  CopyMem(Body + kReturnStatusOffset, &Answer.Status, sizeof(Answer.Status));
  if (Answer.HasLength) {
    CopyMem(Body + kRestoreLengthOffset, &Answer.Length, sizeof(Answer.Length));
  }
  return EFI_SUCCESS;
}

// The body as sent, then what the service made of it.
VOID LogMessage(const UINT8 *Body, UINT64 Size, BOARD_SHIM_MESSAGE **Logged) {
  *Logged = nullptr;
  if (mReport->MessageCount == kMaxMessages) {
    mReport->MessagesLost++;
    return;
  }
  BOARD_SHIM_MESSAGE &Message = mMessages[mReport->MessageCount++];
  ZeroMem(&Message, sizeof(Message));
  Message.Size = Size;
  CopyMem(Message.Body, Body, (UINTN)(Size < sizeof(Message.Body) ? Size : sizeof(Message.Body)));
  Message.ReturnStatus = LOCK_BOX_RETURN_STATUS_UNANSWERED;
  *Logged = &Message;
}

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
  if (CommBuffer == nullptr || CommSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Size = *CommSize;
  if (Size < sizeof(EFI_SMM_COMMUNICATE_HEADER)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  EFI_SMM_COMMUNICATE_HEADER Head;
  CopyMem(&Head, CommBuffer, sizeof(Head));
  if (Head.MessageLength > Size - sizeof(Head)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (!CompareGuid(Head.HeaderGuid, gLockBoxCommunicationGuid)) {
    return EFI_NOT_FOUND;
  }
  UINT8 *Body = (UINT8 *)CommBuffer + sizeof(Head);
  BOARD_SHIM_MESSAGE *Logged = nullptr;
  LogMessage(Body, Head.MessageLength, &Logged);
  const EFI_STATUS Status = Handle(Body, Head.MessageLength);
  if (Logged != nullptr) {
    Logged->Handled = Status;
    if (Status == EFI_SUCCESS) {
      CopyMem(&Logged->ReturnStatus, Body + kReturnStatusOffset, sizeof(Logged->ReturnStatus));
      if (Head.MessageLength >= sizeof(LOCK_BOX_RESTORE_PARAMETERS)) {
        CopyMem(&Logged->RestoreLength, Body + kRestoreLengthOffset, sizeof(Logged->RestoreLength));
      }
    }
  }
  return Status;
}

EFI_SMM_COMMUNICATION_PROTOCOL mCommunication = {Communicate};

}  // namespace

EFI_STATUS LockBoxServiceInit(SHIM_REGION *Region, BOARD_SHIM_PROTOCOL *Report) {
  mRegion = Region;
  mReport = Report;
  mLockBoxes = (BOARD_SHIM_LOCK_BOX *)ShimRegionTake(Region, sizeof(BOARD_SHIM_LOCK_BOX) * kMaxLockBoxes);
  mMessages = (BOARD_SHIM_MESSAGE *)ShimRegionTake(Region, sizeof(BOARD_SHIM_MESSAGE) * kMaxMessages);
  if (mLockBoxes == nullptr || mMessages == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Report->LockBoxes = mLockBoxes;
  Report->LockBoxCount = 0;
  Report->Messages = mMessages;
  Report->MessageCount = 0;
  Report->MessagesLost = 0;
  return EFI_SUCCESS;
}

EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxServiceProtocol() { return &mCommunication; }
