// The HOB list handed over by the earlier boot phase, found through the
// system configuration table.
#include "Library/HobLib.h"

#include "Guid/Guids.h"
#include "Library/DebugLib.h"
#include "Library/UefiLib.h"

VOID *mHobList = nullptr;

VOID HobLibResetForTest() { mHobList = nullptr; }

namespace {
constexpr CHAR8 kSource[] = "Library/DxeHobLib/HobLib";
}

EFI_STATUS HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
  ASSERT_EFI_ERROR(Status, kSource, 49);
  ASSERT(mHobList != nullptr, "mHobList != ((void *) 0)", kSource, 50);
  return Status;
}

VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  const UINT8 *Hob = (const UINT8 *)HobStart;
  if (Hob == nullptr) {
    return nullptr;
  }
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        CompareGuid(((const EFI_HOB_GUID_TYPE *)Hob)->Name, *Guid)) {
      return (VOID *)Hob;
    }
    Hob += Header->HobLength;
  }
}

VOID *GetFirstGuidHob(const EFI_GUID *Guid) { return GetNextGuidHob(Guid, mHobList); }
