// The debug level control: module state and the protocol instance, visible
// to its tests.
#pragma once

#include "Library/DebugPrintErrorLevelLib.h"
#include "Protocol/DebugMask.h"
#include "Uefi/UefiSystemTable.h"

// The DebugMessageConfig variable's record: every field one byte.
constexpr UINTN DEBUG_MESSAGE_CONFIG_SIZE = 22;
struct DEBUG_MESSAGE_CONFIG {
  UINT8 Preset;  // used when Custom is zero
  UINT8 NotRead[3];
  UINT8 Custom;          // non-zero: the level is built from LevelFlags
  UINT8 LevelFlags[17];  // each non-zero byte sets one level bit
};
static_assert(sizeof(DEBUG_MESSAGE_CONFIG) == DEBUG_MESSAGE_CONFIG_SIZE, "22-byte record");
static_assert(offsetof(DEBUG_MESSAGE_CONFIG, Custom) == 4, "custom flag at 4");
static_assert(offsetof(DEBUG_MESSAGE_CONFIG, LevelFlags) == 5, "flags from 5");

// The debug-level HOB: a GUID extension HOB with 8 data bytes, the level first.
constexpr UINT16 DEBUG_LEVEL_HOB_LENGTH = 32;

inline constexpr CHAR16 kDebugMessageConfigName[] = u"DebugMessageConfig";

extern EFI_SYSTEM_TABLE *mSystemTable;
extern UINT32 mCurrentDebugLevel;
extern BOOLEAN mDebugLevelSettled;
extern DEBUG_MASK_PROTOCOL mDebugMaskProtocol;

UINT32 ConvertDebugMessageConfig(const DEBUG_MESSAGE_CONFIG *Config);

EFI_STATUS EFIAPI GetDebugMask(DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
EFI_STATUS EFIAPI SetDebugMask(DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);
