// The HOB list handed over by the earlier boot phase, found through the
// system configuration table.
#include "Library/HobLib.h"

#include "Guid/Guids.h"
#include "Library/DebugLib.h"
#include "Library/DxeHobLib/HobLibSites.h"
#include "Library/UefiLib.h"

VOID *mHobList = nullptr;

VOID HobLibResetForTest() { mHobList = nullptr; }

namespace {
// Every HOB starts on an 8-byte boundary of the list.
constexpr UINT16 HOB_ALIGNMENT = 8;
constexpr UINTN MAX_ADDRESS = ~(UINTN)0;

// Where the list ends for a walk from HobStart: the end-of-list HOB's
// address as the phase hand-off table at the head of the published list
// gives it. With no list published, a head that is not a whole hand-off
// table (a hand-built list), or a start outside the published list, in
// front of its head or behind its end (another list), only the top of the
// address space bounds the walk.
UINTN ListEnd(const UINT8 *HobStart) {
  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = (const EFI_HOB_HANDOFF_INFO_TABLE *)mHobList;
  if (Phit == nullptr || Phit->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      Phit->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return MAX_ADDRESS;
  }
  UINTN End = (UINTN)Phit->EfiEndOfHobList;
  if ((UINTN)HobStart < (UINTN)Phit || (UINTN)HobStart > End) {
    return MAX_ADDRESS;
  }
  return End;
}
}  // namespace

EFI_STATUS HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
  ASSERT_EFI_ERROR(Status, kHobLibSiteLookup);
  ASSERT(mHobList != nullptr, kHobLibSiteListFound);
  return Status;
}

// The end-of-list HOB ends the list, and the hand-off table at its head
// says where that HOB lies. The producer wrote it right behind the last
// HOB's bytes, so no HOB starts at or behind it or reaches into it: a HOB
// ends where the end-of-list HOB begins at the latest (Hob + HobLength <=
// end; allowing the end HOB's own 8 bytes would let a HOB overlap it). One
// that runs into or past it ends the walk, unmatched, and nothing behind it
// is read: a step over the end would take whatever memory follows for HOBs.
// A HobLength the producer cannot have written also ends the list, with or
// without that table: one shorter than the generic header (0 would never
// move on), and one that is not a multiple of 8 (every HOB keeps the list
// 8-byte aligned, so the list is broken there). Without the table the top
// of the address space is the end. A GUID HOB too short to hold its name is
// passed over, never matched.
VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  const UINT8 *Hob = (const UINT8 *)HobStart;
  if (Hob == nullptr) {
    return nullptr;
  }
  const UINTN End = ListEnd(Hob);
  for (;;) {
    if ((UINTN)Hob >= End) {
      return nullptr;
    }
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    UINT16 Length = Header->HobLength;
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || (Length % HOB_ALIGNMENT) != 0 || Length > End - (UINTN)Hob) {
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
