// The board shim's own protocol: what a board that has no SMM keeps in place
// of it - the messages its lock box service was sent, the lock boxes it holds
// and the status code records it printed - for the probe to show. The
// fields are the shim's live records: the counts grow as messages arrive.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gBoardShimProtocolGuid = {
    0x0C0A262E, 0x4D27, 0x4C59, {0xBA, 0xEB, 0x2B, 0xF3, 0x2D, 0xE2, 0xDF, 0x52}};

constexpr UINT32 BOARD_SHIM_PROTOCOL_REVISION = 1;
// The longest lock box parameter block (an update's): all a message line shows.
constexpr UINTN BOARD_SHIM_MESSAGE_BYTES = 56;

#pragma pack(push, 1)
// One message as it reached the service, and its answer.
struct BOARD_SHIM_MESSAGE {
  UINT64 Size;                           // the body's size, as MessageLength gave it
  UINT8 Body[BOARD_SHIM_MESSAGE_BYTES];  // its first bytes as sent (zero past Size)
  UINT64 ReturnStatus;                   // as the body held it after the service ran
  UINT64 RestoreLength;                  // a restore's Length after the service ran
  UINT64 Handled;                        // the service's own result: EFI_SUCCESS when it answered
};

// One kept lock box; Data is the copy in the shim's reserved memory.
struct BOARD_SHIM_LOCK_BOX {
  EFI_GUID Guid;
  UINT64 Length;
  UINT64 Attributes;
  UINT64 SavedFrom;
  UINT64 Data;
};

struct BOARD_SHIM_PROTOCOL {
  UINT32 Revision;
  UINT32 Reserved;
  const BOARD_SHIM_MESSAGE *Messages;
  UINT64 MessageCount;
  UINT64 MessagesLost;  // arrived after the log was full (still answered)
  const BOARD_SHIM_LOCK_BOX *LockBoxes;
  UINT64 LockBoxCount;
  const CHAR8 *Console;  // every status code record as printed, one after another
  UINT64 ConsoleLength;
  UINT64 RecordCount;
  const UINT8 *SegmentMapAtStart;  // the segment map setting as the shim filled it
  UINT64 SegmentMapSize;
};
#pragma pack(pop)

static_assert(sizeof(BOARD_SHIM_MESSAGE) == 88, "message record");
static_assert(sizeof(BOARD_SHIM_LOCK_BOX) == 48, "lock box record");
static_assert(offsetof(BOARD_SHIM_PROTOCOL, Messages) == 8, "Messages at 8");
static_assert(sizeof(BOARD_SHIM_PROTOCOL) == 88, "board shim protocol");
