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
// Every HOB starts on an 8-byte boundary of the list.
constexpr UINT16 HOB_ALIGNMENT = 8;
constexpr UINTN MAX_ADDRESS = ~(UINTN)0;
}  // namespace

EFI_STATUS HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
  ASSERT_EFI_ERROR(Status, kSource, 49);
  ASSERT(mHobList != nullptr, "mHobList != ((void *) 0)", kSource, 50);
  return Status;
}

// The list has no length of its own: the end-of-list HOB is its only end.
// A HobLength the producer cannot have written is taken as that end, since
// stepping over it would read whatever follows as HOBs: one shorter than the
// generic header (0 would never move on), one that is not a multiple of 8
// (every HOB keeps the list 8-byte aligned, so the list is broken there), and
// one that would carry the walk past the top of the address space. A GUID
// HOB too short to hold its name is passed over, never matched.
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
    UINT16 Length = Header->HobLength;
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || (Length % HOB_ALIGNMENT) != 0 ||
        (UINTN)Hob > MAX_ADDRESS - Length) {
      return nullptr;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(((const EFI_HOB_GUID_TYPE *)Hob)->Name, *Guid)) {
      return (VOID *)Hob;
    }
    Hob += Length;
  }
}

VOID *GetFirstGuidHob(const EFI_GUID *Guid) { return GetNextGuidHob(Guid, mHobList); }
