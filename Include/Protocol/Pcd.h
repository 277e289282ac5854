// PCD protocol of PI platform initialisation: the platform's dynamic-ex
// settings, named by a token-space GUID and a token number and shared by every
// image of the boot. Gets of an unknown token answer 0 (or null, or size 0).
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiPcdProtocolGuid = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};

typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                                UINTN TokenDataSize);

struct EFI_PCD_PROTOCOL {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  UINT8(EFIAPI *Get8)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(const EFI_GUID *Guid, UINTN TokenNumber);
  VOID *(EFIAPI *GetPtr)(const EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(const EFI_GUID *Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI *Set8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  // SizeOfValue: in, the bytes at Buffer; out, the bytes taken (the entry's
  // maximum size when Buffer is larger: then EFI_INVALID_PARAMETER).
  EFI_STATUS(EFIAPI *SetPtr)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *CallbackOnSet)
  (const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)
  (const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *GetNextToken)(const EFI_GUID *Guid, UINTN *TokenNumber);
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(const EFI_GUID **Guid);
};
static_assert(offsetof(EFI_PCD_PROTOCOL, Get64) == 32, "Get64");
static_assert(offsetof(EFI_PCD_PROTOCOL, GetPtr) == 40, "GetPtr");
static_assert(offsetof(EFI_PCD_PROTOCOL, GetSize) == 56, "GetSize");
static_assert(offsetof(EFI_PCD_PROTOCOL, Set64) == 88, "Set64");
static_assert(offsetof(EFI_PCD_PROTOCOL, SetPtr) == 96, "SetPtr");
static_assert(sizeof(EFI_PCD_PROTOCOL) == 144, "eighteen operations");
