// Memory copy and fill. The image also provides memcpy and memset, which the
// compiler may emit calls to.
#pragma once

#include "Uefi/UefiBaseType.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
