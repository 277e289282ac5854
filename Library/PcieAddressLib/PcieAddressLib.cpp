// The PCI Express segment map: the base of a segment's MMCFG window.
//
// The shared map lives in the buffer the platform setting hands out, read and
// written in place (never through a set operation), so that every module of
// the boot sees the one table the first resolution filled. Length only says
// whether the map was filled; a map is not checked beyond the segment's two
// assertions, so one whose SegMax, valid map or bases are wrong answers
// whatever the entry asked for holds, past Length too. For the shared map,
// only the setting's buffer bounds the read: an entry that does not lie
// wholly inside it answers 0. A caller's own map is taken at its word in
// the same way, up to the 16 entries its valid map can name.
#include "Library/PcieAddressLib.h"

#include "BuildSettings.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PcdLib.h"
#include "Library/PcieAddressLib/PcieAddressLibSites.h"

namespace {
// ValidSegMap has one bit per segment.
constexpr UINT32 MMCFG_VALID_SEG_MAP_BITS = 16;

static_assert(PcdPcieSegmentCount <= MMCFG_TEMPLATE_SEGMENT_COUNT, "the template holds every segment the build fills");

constexpr MMCFG_SEGMENT TemplateSegment(UINT16 SegmentNumber) { return {0, SegmentNumber, 0x00, 0xFF, 0}; }
}  // namespace

const MMCFG_TABLE mMmcfgTableTemplate = {
    {MMCFG_TABLE_SIGNATURE, sizeof(MMCFG_TABLE), 1, MMCFG_TEMPLATE_SEGMENT_COUNT, 0x00FF, 0},
    {TemplateSegment(0), TemplateSegment(1), TemplateSegment(2), TemplateSegment(3), TemplateSegment(4),
     TemplateSegment(5), TemplateSegment(6), TemplateSegment(7)},
};

EFI_STATUS InitMmcfgTable(const MMCFG_TABLE *Template, UINT32 SegmentCount) {
  // In 64 bits: no count can wrap the size round to something small.
  UINT64 MmcfgTableSize = sizeof(MMCFG_TABLE_HEADER) + (UINT64)SegmentCount * sizeof(MMCFG_SEGMENT);
  UINT8 *Table = (UINT8 *)LibPcdGetExPtr(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken);
  UINTN BufferSize = LibPcdGetExSize(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken);
  ASSERT(MmcfgTableSize < BufferSize, kPcieAddressLibSiteMapFits);
  if (Table == nullptr) {
    return EFI_SUCCESS;  // no setting to fill; the lookup finds no map either
  }

  // A buffer too small for the whole map takes what fits; the rest of a
  // larger one keeps whatever the platform put there.
  UINTN Placed = MmcfgTableSize < BufferSize ? (UINTN)MmcfgTableSize : BufferSize;
  CopyMem(Table, Template, Placed);
  if (Placed >= offsetof(MMCFG_TABLE_HEADER, Length) + sizeof(UINT32)) {
    // What the buffer really holds, for the modules that read the map after
    // us. Equal to MmcfgTableSize whenever the buffer is big enough.
    UINT32 Length = Placed > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (UINT32)Placed;
    CopyMem(Table + offsetof(MMCFG_TABLE_HEADER, Length), &Length, sizeof(Length));
  }
  if (Placed >= sizeof(MMCFG_TABLE_HEADER) + sizeof(UINT64)) {
    UINT64 BaseAddress;
    CopyMem(&BaseAddress, Table + sizeof(MMCFG_TABLE_HEADER), sizeof(BaseAddress));
    if (BaseAddress == 0) {
      BaseAddress = PcdPcieConfigBase;
      CopyMem(Table + sizeof(MMCFG_TABLE_HEADER), &BaseAddress, sizeof(BaseAddress));
    }
  }
  return EFI_SUCCESS;
}

UINT64 GetMmcfgSegmentBase(const KOVA_ADDRESS *Address) {
  const UINT8 *Table;
  MMCFG_TABLE_HEADER Header;
  // Bytes of the map from its start that may be read. A caller's map is
  // taken to hold every entry its checks let through, and those are at most
  // the 16 that the valid map has bits for; the shared map holds what the
  // setting's buffer does.
  UINT64 Room = sizeof(MMCFG_TABLE_HEADER) + MMCFG_VALID_SEG_MAP_BITS * sizeof(MMCFG_SEGMENT);

  if (Address->MmcfgTableAddr != 0) {
    // The caller's own map, used as it is: never filled, and its Length is
    // not looked at (a caller may hand a map it never gave one).
    Table = (const UINT8 *)(UINTN)Address->MmcfgTableAddr;
    CopyMem(&Header, Table, sizeof(Header));
  } else {
    Table = (const UINT8 *)LibPcdGetExPtr(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken);
    if (Table == nullptr) {
      return 0;  // no setting: no map to look in
    }
    UINTN BufferSize = LibPcdGetExSize(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken);
    if (BufferSize >= sizeof(Header)) {
      CopyMem(&Header, Table, sizeof(Header));
    }
    if (BufferSize < sizeof(Header) || Header.Length == 0) {
      // Status not examined: it is always EFI_SUCCESS.
      InitMmcfgTable(&mMmcfgTableTemplate, PcdPcieSegmentCount);
      if (BufferSize < sizeof(Header)) {
        return 0;  // a buffer that cannot hold the header is no map
      }
      CopyMem(&Header, Table, sizeof(Header));
    }
    // Not Length: the map is used as found, and the buffer's size alone
    // keeps the read inside memory that is the setting's.
    Room = BufferSize;
  }

  UINT32 Seg = Address->Pcie.Seg;
  ASSERT(Seg < Header.SegMax, kPcieAddressLibSiteSegMax);
  BOOLEAN InMap = Seg < MMCFG_VALID_SEG_MAP_BITS && ((1U << Seg) & Header.ValidSegMap) != 0;
  ASSERT(InMap, kPcieAddressLibSiteValidSegMap);
  if (Seg >= Header.SegMax || !InMap) {
    return 0;
  }

  UINT64 EntryOffset = sizeof(MMCFG_TABLE_HEADER) + (UINT64)Seg * sizeof(MMCFG_SEGMENT);
  if (EntryOffset + sizeof(MMCFG_SEGMENT) > Room) {
    return 0;  // the entry would lie past the setting's buffer
  }
  UINT64 BaseAddress;
  CopyMem(&BaseAddress, Table + EntryOffset + offsetof(MMCFG_SEGMENT, BaseAddress), sizeof(BaseAddress));
  return BaseAddress;
}
