// Lock box client for DXE: each operation builds one message in a local
// buffer exactly as long as the size handed to the SMM communication
// protocol, and takes its result from the ReturnStatus the handler writes.
// ReturnStatus goes out as all ones, an error status, so a handler that never
// answers still reads as a failure.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LockBoxLib.h"
#include "Library/SmmLockBoxLib/SmmLockBoxDxeLibSites.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/SmmCommunication.h"

namespace {

// The protocol is looked up on every call: the SMM core may install it after
// this image started, and nothing is kept between calls.
EFI_SMM_COMMUNICATION_PROTOCOL *LocateSmmCommunication() {
  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&SmmCommunication);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return SmmCommunication;
}

// The head and parameter head every message shares; the caller fills the
// command's own fields.
template <typename PARAMETERS>
VOID FillMessageHead(LOCK_BOX_MESSAGE<PARAMETERS> *Message, UINT32 Command, const EFI_GUID *Guid) {
  CopyGuid(&Message->Head.HeaderGuid, &gLockBoxCommunicationGuid);
  Message->Head.MessageLength = sizeof(PARAMETERS);
  Message->Parameters.Header.Command = Command;
  Message->Parameters.Header.DataLength = (UINT32)sizeof(PARAMETERS);
  Message->Parameters.Header.ReturnStatus = LOCK_BOX_RETURN_STATUS_UNANSWERED;
  CopyGuid(&Message->Parameters.Guid, Guid);
}

// Hands the whole message to SMM. A failed exchange is reported; the caller
// still reads ReturnStatus, which then holds what the handler left there (all
// ones if it never ran).
template <typename PARAMETERS>
VOID Communicate(EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication, LOCK_BOX_MESSAGE<PARAMETERS> *Message,
                 const DEBUG_ASSERT_SITE &Site) {
  UINTN CommSize = sizeof(*Message);
  EFI_STATUS Status = SmmCommunication->Communicate(SmmCommunication, Message, &CommSize);
  ASSERT_EFI_ERROR(Status, Site);
}

}  // namespace

EFI_STATUS SaveLockBox(const EFI_GUID *Guid, const VOID *Buffer, UINTN Length) {
  DEBUG(DEBUG_INFO, "SmmLockBoxDxeLib SaveLockBox - Enter\n");
  if (Guid == nullptr || Buffer == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication = LocateSmmCommunication();
  if (SmmCommunication == nullptr) {
    return EFI_NOT_STARTED;
  }

  LOCK_BOX_MESSAGE<LOCK_BOX_SAVE_PARAMETERS> Message;
  FillMessageHead(&Message, LOCK_BOX_COMMAND_SAVE, Guid);
  Message.Parameters.Buffer = (UINT64)(UINTN)Buffer;
  Message.Parameters.Length = Length;
  Communicate(SmmCommunication, &Message, kSmmLockBoxDxeLibSiteSave);

  EFI_STATUS Status = Message.Parameters.Header.ReturnStatus;
  DEBUG(DEBUG_INFO, "SmmLockBoxDxeLib SaveLockBox - Exit (%r)\n", Status);
  return Status;
}

EFI_STATUS SetLockBoxAttributes(const EFI_GUID *Guid, UINT64 Attributes) {
  DEBUG(DEBUG_INFO, "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n");
  if (Guid == nullptr || (Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication = LocateSmmCommunication();
  if (SmmCommunication == nullptr) {
    return EFI_NOT_STARTED;
  }

  LOCK_BOX_MESSAGE<LOCK_BOX_SET_ATTRIBUTES_PARAMETERS> Message;
  FillMessageHead(&Message, LOCK_BOX_COMMAND_SET_ATTRIBUTES, Guid);
  Message.Parameters.Attributes = Attributes;
  Communicate(SmmCommunication, &Message, kSmmLockBoxDxeLibSiteSetAttributes);

  EFI_STATUS Status = Message.Parameters.Header.ReturnStatus;
  DEBUG(DEBUG_INFO, "SmmLockBoxDxeLib SetLockBoxAttributes - Exit (%r)\n", Status);
  return Status;
}

EFI_STATUS UpdateLockBox(const EFI_GUID *Guid, UINTN Offset, const VOID *Buffer, UINTN Length) {
  DEBUG(DEBUG_INFO, "SmmLockBoxDxeLib UpdateLockBox - Enter\n");
  // Offset is the handler's to judge: only it knows the kept length.
  if (Guid == nullptr || Buffer == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication = LocateSmmCommunication();
  if (SmmCommunication == nullptr) {
    return EFI_NOT_STARTED;
  }

  LOCK_BOX_MESSAGE<LOCK_BOX_UPDATE_PARAMETERS> Message;
  FillMessageHead(&Message, LOCK_BOX_COMMAND_UPDATE, Guid);
  Message.Parameters.Offset = Offset;
  Message.Parameters.Buffer = (UINT64)(UINTN)Buffer;
  Message.Parameters.Length = Length;
  Communicate(SmmCommunication, &Message, kSmmLockBoxDxeLibSiteUpdate);

  EFI_STATUS Status = Message.Parameters.Header.ReturnStatus;
  DEBUG(DEBUG_INFO, "SmmLockBoxDxeLib UpdateLockBox - Exit (%r)\n", Status);
  return Status;
}

EFI_STATUS RestoreLockBox(const EFI_GUID *Guid, VOID *Buffer, UINTN *Length) {
  DEBUG(DEBUG_INFO, "SmmLockBoxDxeLib RestoreLockBox - Enter\n");
  // A destination needs its room, and room needs a destination; neither
  // means "back where it was saved from".
  if (Guid == nullptr || (Buffer == nullptr) != (Length == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication = LocateSmmCommunication();
  if (SmmCommunication == nullptr) {
    return EFI_NOT_STARTED;
  }

  LOCK_BOX_MESSAGE<LOCK_BOX_RESTORE_PARAMETERS> Message;
  FillMessageHead(&Message, LOCK_BOX_COMMAND_RESTORE, Guid);
  Message.Parameters.Buffer = (UINT64)(UINTN)Buffer;
  Message.Parameters.Length = (Length != nullptr) ? *Length : 0;
  Communicate(SmmCommunication, &Message, kSmmLockBoxDxeLibSiteRestore);

  // The kept length, also when the room was short; the value as sent if the
  // handler never ran.
  EFI_STATUS Status = Message.Parameters.Header.ReturnStatus;
  if (Length != nullptr) {
    // A success that claims more bytes than there was room for cannot have
    // been a restore into this buffer: the caller must not take Length bytes
    // from it. Answered as the short room it is, with the kept length.
    if (Status == EFI_SUCCESS && Message.Parameters.Length > *Length) {
      Status = EFI_BUFFER_TOO_SMALL;
    }
    *Length = Message.Parameters.Length;
  }
  DEBUG(DEBUG_INFO, "SmmLockBoxDxeLib RestoreLockBox - Exit (%r)\n", Status);
  return Status;
}
