// Lock box messages: the buffers a lock box client hands to the SMM
// communication protocol, and the handler inside SMM reads and answers.
//
// Every message is the communicate head (24 bytes), then a parameter block
// that starts with LOCK_BOX_PARAMETER_HEADER and the lock box's GUID. The
// handler writes the operation's status into ReturnStatus (and, for a
// restore, the saved data's length into Length). Packed, little-endian.
#pragma once

#include "Protocol/SmmCommunication.h"

inline constexpr EFI_GUID gLockBoxCommunicationGuid = {
    0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}};

constexpr UINT32 LOCK_BOX_COMMAND_SAVE = 1;
constexpr UINT32 LOCK_BOX_COMMAND_UPDATE = 2;
constexpr UINT32 LOCK_BOX_COMMAND_RESTORE = 3;
constexpr UINT32 LOCK_BOX_COMMAND_SET_ATTRIBUTES = 4;

// The only attribute: the data may be written back to the address it was
// saved from (a restore with no buffer, and the platform's S3 resume path).
constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE = 1;

// What a client sends in ReturnStatus; a handler that never ran leaves it.
constexpr UINT64 LOCK_BOX_RETURN_STATUS_UNANSWERED = 0xFFFFFFFFFFFFFFFFULL;

#pragma pack(push, 1)
struct LOCK_BOX_PARAMETER_HEADER {
  UINT32 Command;
  UINT32 DataLength;  // the parameter block's size, as MessageLength
  UINT64 ReturnStatus;
};
struct LOCK_BOX_SAVE_PARAMETERS {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Buffer;  // address of the data to keep
  UINT64 Length;
};
struct LOCK_BOX_SET_ATTRIBUTES_PARAMETERS {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Attributes;
};
struct LOCK_BOX_UPDATE_PARAMETERS {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Offset;  // into the kept data
  UINT64 Buffer;
  UINT64 Length;
};
struct LOCK_BOX_RESTORE_PARAMETERS {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Buffer;  // destination; 0: back to where the data was saved from
  UINT64 Length;  // in: room at Buffer (or 0); out: the kept data's length
};

// Whole messages, exactly as long as the size passed to Communicate.
template <typename PARAMETERS>
struct LOCK_BOX_MESSAGE {
  EFI_SMM_COMMUNICATE_HEADER Head;
  PARAMETERS Parameters;
};
#pragma pack(pop)

// The parameter block a command's message carries (what MessageLength and
// DataLength say), 0 for a command this message format does not know. One
// table for the client, the handler and whoever reads the messages back.
constexpr UINTN LockBoxParametersSize(UINT32 Command) {
  switch (Command) {
    case LOCK_BOX_COMMAND_SAVE:
      return sizeof(LOCK_BOX_SAVE_PARAMETERS);
    case LOCK_BOX_COMMAND_UPDATE:
      return sizeof(LOCK_BOX_UPDATE_PARAMETERS);
    case LOCK_BOX_COMMAND_RESTORE:
      return sizeof(LOCK_BOX_RESTORE_PARAMETERS);
    case LOCK_BOX_COMMAND_SET_ATTRIBUTES:
      return sizeof(LOCK_BOX_SET_ATTRIBUTES_PARAMETERS);
    default:
      return 0;
  }
}

static_assert(sizeof(LOCK_BOX_PARAMETER_HEADER) == 16, "parameter head");
static_assert(sizeof(LOCK_BOX_SAVE_PARAMETERS) == 48, "save parameters");
static_assert(sizeof(LOCK_BOX_SET_ATTRIBUTES_PARAMETERS) == 40, "set attributes parameters");
static_assert(sizeof(LOCK_BOX_UPDATE_PARAMETERS) == 56, "update parameters");
static_assert(sizeof(LOCK_BOX_RESTORE_PARAMETERS) == 48, "restore parameters");
static_assert(sizeof(LOCK_BOX_MESSAGE<LOCK_BOX_SAVE_PARAMETERS>) == 72, "save message");
static_assert(sizeof(LOCK_BOX_MESSAGE<LOCK_BOX_SET_ATTRIBUTES_PARAMETERS>) == 64, "set attributes message");
static_assert(sizeof(LOCK_BOX_MESSAGE<LOCK_BOX_UPDATE_PARAMETERS>) == 80, "update message");
static_assert(sizeof(LOCK_BOX_MESSAGE<LOCK_BOX_RESTORE_PARAMETERS>) == 72, "restore message");
// Offsets from the start of the buffer.
static_assert(offsetof(LOCK_BOX_MESSAGE<LOCK_BOX_SAVE_PARAMETERS>, Parameters) == 24, "parameters at 24");
static_assert(offsetof(LOCK_BOX_SAVE_PARAMETERS, Header.ReturnStatus) + 24 == 32, "ReturnStatus at 32");
static_assert(offsetof(LOCK_BOX_SAVE_PARAMETERS, Guid) + 24 == 40, "Guid at 40");
static_assert(offsetof(LOCK_BOX_SAVE_PARAMETERS, Buffer) + 24 == 56, "save Buffer at 56");
static_assert(offsetof(LOCK_BOX_SAVE_PARAMETERS, Length) + 24 == 64, "save Length at 64");
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_PARAMETERS, Attributes) + 24 == 56, "Attributes at 56");
static_assert(offsetof(LOCK_BOX_UPDATE_PARAMETERS, Offset) + 24 == 56, "update Offset at 56");
static_assert(offsetof(LOCK_BOX_UPDATE_PARAMETERS, Buffer) + 24 == 64, "update Buffer at 64");
static_assert(offsetof(LOCK_BOX_UPDATE_PARAMETERS, Length) + 24 == 72, "update Length at 72");
static_assert(offsetof(LOCK_BOX_RESTORE_PARAMETERS, Buffer) + 24 == 56, "restore Buffer at 56");
static_assert(offsetof(LOCK_BOX_RESTORE_PARAMETERS, Length) + 24 == 64, "restore Length at 64");
