// Dynamic-ex platform settings through the platform's PCD protocol, named by
// a token-space GUID and a token number and shared by every image.
//
// The protocol is looked up on first use and kept. Without one the lookup is
// reported as an assertion (and tried again on the next call): gets then read
// 0 (null, size 0) and sets are refused with EFI_NOT_FOUND.
#pragma once

#include "Uefi/UefiBaseType.h"

UINT64 LibPcdGetEx64(const EFI_GUID *Guid, UINTN TokenNumber);
EFI_STATUS LibPcdSetEx64S(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
// The pointer entry's buffer as the platform keeps it, and its current size.
VOID *LibPcdGetExPtr(const EFI_GUID *Guid, UINTN TokenNumber);
UINTN LibPcdGetExSize(const EFI_GUID *Guid, UINTN TokenNumber);
// *SizeOfBuffer: in, the bytes at Buffer; out, as the protocol answers (the
// entry's maximum size when Buffer is larger, with EFI_INVALID_PARAMETER).
EFI_STATUS LibPcdSetExPtrS(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
