// The PCD protocol with the three dynamic-ex settings of this board. A get
// of anything else answers 0 (null, size 0); a set of an unknown token
// answers EFI_NOT_FOUND, of another kind EFI_INVALID_PARAMETER; a pointer
// value larger than the setting answers EFI_INVALID_PARAMETER with the
// setting's size and changes nothing. The pointer setting's bytes stay at
// one address: callers keep the pointer GetPtr hands out.
#include "Board/QemuQ35Shim/BoardShimInternal.h"
#include "Guid/MmcfgTable.h"
#include "Guid/S3BootScriptTable.h"
#include "Library/BaseMemoryLib.h"

namespace {

enum PCD_KIND { PcdKindUint64, PcdKindPointer };

struct PCD_SETTING {
  const EFI_GUID *TokenSpace;
  UINTN Token;
  PCD_KIND Kind;
  UINT64 Value;
};

UINT8 mSegmentMap[kSegmentMapSettingSize];
UINTN mSegmentMapSize = kSegmentMapSettingSize;

PCD_SETTING mSettings[] = {
    {&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken, PcdKindUint64, 0},
    {&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptSmmControlPtrToken, PcdKindUint64, 0},
    {&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken, PcdKindPointer, 0},
};

PCD_SETTING *Find(const EFI_GUID *Guid, UINTN Token) {
  if (Guid == nullptr) {
    return nullptr;
  }
  for (PCD_SETTING &Setting : mSettings) {
    if (Setting.Token == Token && CompareGuid(*Setting.TokenSpace, *Guid)) {
      return &Setting;
    }
  }
  return nullptr;
}

VOID EFIAPI SetSku(UINTN SkuId) {}
UINT8 EFIAPI Get8(const EFI_GUID *Guid, UINTN Token) { return 0; }
UINT16 EFIAPI Get16(const EFI_GUID *Guid, UINTN Token) { return 0; }
UINT32 EFIAPI Get32(const EFI_GUID *Guid, UINTN Token) { return 0; }
BOOLEAN EFIAPI GetBool(const EFI_GUID *Guid, UINTN Token) { return FALSE; }

UINT64 EFIAPI Get64(const EFI_GUID *Guid, UINTN Token) {
  const PCD_SETTING *Setting = Find(Guid, Token);
  return Setting != nullptr && Setting->Kind == PcdKindUint64 ? Setting->Value : 0;
}

VOID *EFIAPI GetPtr(const EFI_GUID *Guid, UINTN Token) {
  const PCD_SETTING *Setting = Find(Guid, Token);
  return Setting != nullptr && Setting->Kind == PcdKindPointer ? mSegmentMap : nullptr;
}

UINTN EFIAPI GetSize(const EFI_GUID *Guid, UINTN Token) {
  const PCD_SETTING *Setting = Find(Guid, Token);
  if (Setting == nullptr) {
    return 0;
  }
  return Setting->Kind == PcdKindPointer ? mSegmentMapSize : sizeof(UINT64);
}

// A set of a kind no setting of this board has: the token is unknown or of
// another kind.
EFI_STATUS OtherKind(const EFI_GUID *Guid, UINTN Token) {
  return Find(Guid, Token) == nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI Set8(const EFI_GUID *Guid, UINTN Token, UINT8 Value) { return OtherKind(Guid, Token); }
EFI_STATUS EFIAPI Set16(const EFI_GUID *Guid, UINTN Token, UINT16 Value) { return OtherKind(Guid, Token); }
EFI_STATUS EFIAPI Set32(const EFI_GUID *Guid, UINTN Token, UINT32 Value) { return OtherKind(Guid, Token); }
EFI_STATUS EFIAPI SetBool(const EFI_GUID *Guid, UINTN Token, BOOLEAN Value) { return OtherKind(Guid, Token); }

EFI_STATUS EFIAPI Set64(const EFI_GUID *Guid, UINTN Token, UINT64 Value) {
  PCD_SETTING *Setting = Find(Guid, Token);
  if (Setting == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Setting->Kind != PcdKindUint64) {
    return EFI_INVALID_PARAMETER;
  }
  Setting->Value = Value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPtr(const EFI_GUID *Guid, UINTN Token, UINTN *SizeOfValue, VOID *Buffer) {
  PCD_SETTING *Setting = Find(Guid, Token);
  if (Setting == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Setting->Kind != PcdKindPointer || SizeOfValue == nullptr || (Buffer == nullptr && *SizeOfValue != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (*SizeOfValue > kSegmentMapSettingSize) {
    *SizeOfValue = kSegmentMapSettingSize;
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(mSegmentMap, Buffer, *SizeOfValue);
  mSegmentMapSize = *SizeOfValue;
  return EFI_SUCCESS;
}

// No callbacks and no token walk: nothing on this board asks for them.
EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID *Guid, UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Callback) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID *Guid, UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Callback) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetNextToken(const EFI_GUID *Guid, UINTN *Token) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID **Guid) { return EFI_UNSUPPORTED; }

EFI_PCD_PROTOCOL mPcdProtocol = {SetSku,  Get8,    Get16,         Get32,          Get64,        GetPtr,
                                 GetBool, GetSize, Set8,          Set16,          Set32,        Set64,
                                 SetPtr,  SetBool, CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace};

}  // namespace

VOID PcdServiceSetSegmentMap(const UINT8 *SegmentMap) {
  CopyMem(mSegmentMap, SegmentMap, kSegmentMapSettingSize);
  mSegmentMapSize = kSegmentMapSettingSize;
}

EFI_PCD_PROTOCOL *PcdServiceProtocol() { return &mPcdProtocol; }
