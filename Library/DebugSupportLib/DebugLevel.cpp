// The current debug level: the build default until the platform says
// otherwise through the DebugMessageConfig variable, or, while the variable
// service cannot answer yet, through the HOB the earlier boot phase left.
// Other drivers read and replace the level through the debug mask protocol.
#include "BuildSettings.h"
#include "Guid/Guids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugPrintErrorLevelLib.h"
#include "Library/DebugSupportLib/DebugLevelInternal.h"
#include "Library/HobLib.h"

EFI_SYSTEM_TABLE *mSystemTable = nullptr;
UINT32 mCurrentDebugLevel = PcdDebugPrintErrorLevel;
BOOLEAN mDebugLevelSettled = FALSE;

VOID DebugLevelResetForTest() {
  mSystemTable = nullptr;
  mCurrentDebugLevel = PcdDebugPrintErrorLevel;
  mDebugLevelSettled = FALSE;
}

BOOLEAN DebugLevelSettledForTest() { return mDebugLevelSettled; }

DEBUG_MASK_PROTOCOL mDebugMaskProtocol = {DEBUG_MASK_PROTOCOL_REVISION, GetDebugMask, SetDebugMask};

namespace {

// Preset levels, by byte 0 of the record; any other value passes nothing.
constexpr UINT32 kPresetLevels[] = {
    PcdDebugPrintErrorLevel,  // 0: the build default
    0x00000040,               // 1: information
    0x80000000,               // 2: errors
    0x00000002,               // 3: warnings
    0xFFFFFFCF,               // 4: everything but pool and page allocation
};

// Level bit set by each of the flag bytes 5..21.
constexpr UINT8 kLevelFlagBits[17] = {0, 1, 2, 3, 6, 7, 8, 10, 12, 14, 16, 17, 19, 20, 21, 22, 31};

// The variable service's answer, as far as it tells the level.
EFI_STATUS ReadDebugMessageConfig(DEBUG_MESSAGE_CONFIG *Config) {
  ZeroMem(Config, sizeof(*Config));
  EFI_RUNTIME_SERVICES *Runtime = mSystemTable->RuntimeServices;
  if (Runtime == nullptr || Runtime->GetVariable == nullptr) {
    // No variable service at all: it cannot answer yet, as far as we know.
    return EFI_NOT_AVAILABLE_YET;
  }
  UINTN Size = sizeof(*Config);
  EFI_STATUS Status = Runtime->GetVariable(kDebugMessageConfigName, &gDebugMessageConfigGuid, nullptr, &Size, Config);
  if (!EFI_ERROR(Status) && Size < sizeof(*Config)) {
    // A shorter variable: the bytes it does not have count as zero.
    ZeroMem((UINT8 *)Config + Size, sizeof(*Config) - Size);
  }
  return Status;
}

}  // namespace

UINT32 ConvertDebugMessageConfig(const DEBUG_MESSAGE_CONFIG *Config) {
  if (Config->Custom == 0) {
    return Config->Preset < sizeof(kPresetLevels) / sizeof(kPresetLevels[0]) ? kPresetLevels[Config->Preset] : 0;
  }
  UINT32 Level = 0;
  for (UINTN Index = 0; Index < sizeof(kLevelFlagBits); Index++) {
    if (Config->LevelFlags[Index] != 0) {
      Level |= 1u << kLevelFlagBits[Index];
    }
  }
  return Level;
}

UINT32 GetDebugPrintErrorLevel() {
  if (mSystemTable == nullptr) {
    return PcdDebugPrintErrorLevel;
  }
  if (mDebugLevelSettled) {
    return mCurrentDebugLevel;
  }

  // The variable service may only be called at TPL_CALLBACK or below; above
  // it keep the level as it is and try again next time.
  EFI_BOOT_SERVICES *Boot = mSystemTable->BootServices;
  EFI_TPL Tpl = Boot->RaiseTPL(TPL_HIGH_LEVEL);
  Boot->RestoreTPL(Tpl);
  if (Tpl > TPL_CALLBACK) {
    return mCurrentDebugLevel;
  }

  DEBUG_MESSAGE_CONFIG Config;
  EFI_STATUS Status = ReadDebugMessageConfig(&Config);
  if (Status == EFI_NOT_AVAILABLE_YET) {
    // Only the first HOB of the name counts, and only in its one valid size.
    const EFI_HOB_GUID_TYPE *Hob = (const EFI_HOB_GUID_TYPE *)GetFirstGuidHob(&gDebugMessageConfigGuid);
    if (Hob != nullptr && Hob->Header.HobLength == DEBUG_LEVEL_HOB_LENGTH) {
      CopyMem(&mCurrentDebugLevel, Hob + 1, sizeof(mCurrentDebugLevel));
      mDebugLevelSettled = TRUE;
    }
    return mCurrentDebugLevel;
  }

  // Any other answer is final: a missing or unreadable variable keeps the level.
  mDebugLevelSettled = TRUE;
  if (!EFI_ERROR(Status)) {
    mCurrentDebugLevel = ConvertDebugMessageConfig(&Config);
  }
  return mCurrentDebugLevel;
}

EFI_STATUS DebugLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  mCurrentDebugLevel = PcdDebugPrintErrorLevel;
  EFI_STATUS Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gDebugMaskProtocolGuid, &mDebugMaskProtocol, (VOID *)nullptr);
  // Look the level up now, during start-up, whatever the installation did.
  (VOID) GetDebugPrintErrorLevel();
  return Status;
}

EFI_STATUS DebugLevelDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces(ImageHandle, &gDebugMaskProtocolGuid,
                                                                        &mDebugMaskProtocol, (VOID *)nullptr);
}

EFI_STATUS EFIAPI GetDebugMask(DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask) {
  if (CurrentDebugMask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = mCurrentDebugLevel;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask(DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask) {
  mCurrentDebugLevel = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}
