// Debug mask protocol: lets other drivers read and replace this image's
// current debug level.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gDebugMaskProtocolGuid = {
    0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};

constexpr UINT64 DEBUG_MASK_PROTOCOL_REVISION = 0x0000000000010000ULL;

struct DEBUG_MASK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *DEBUG_MASK_GET)(DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
typedef EFI_STATUS(EFIAPI *DEBUG_MASK_SET)(DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);

struct DEBUG_MASK_PROTOCOL {
  UINT64 Revision;
  DEBUG_MASK_GET GetDebugMask;
  DEBUG_MASK_SET SetDebugMask;
};
static_assert(sizeof(DEBUG_MASK_PROTOCOL) == 24, "DEBUG_MASK_PROTOCOL");
