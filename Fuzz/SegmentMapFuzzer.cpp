// libFuzzer target: the PCI Express segment map lookup (GetMmcfgSegmentBase)
// and the first-use fill behind it, on arbitrary shared maps, and the lookup
// in a caller's own map.
//
// Input layout: u16 segment number (little-endian), then the bytes the
// platform setting holds (at most its 272-byte room; more are cut), set as
// the entry's content and current size before the lookup. Every module of
// the boot may have written the map, so any bytes are possible.
//
// The same bytes are first looked up as a caller's own map (a record's
// MmcfgTableAddr), placed at the end of a page below 4 GiB whose next page
// is closed: the 272 bytes that a map of 16 segments spans, the input's map
// padded with garbage. A caller's map is used as it is, so a segment that
// passes both checks must answer its entry whatever Length says, a refused
// one 0; a read past the 272 bytes faults on the closed page. The shared map
// must be left as it was.
//
// Beyond sanitizer findings it aborts when the answer differs from the entry
// the map holds: the shared map is used as found, so a segment that passes
// both checks answers its entry whatever Length says, while a refused
// segment, or one whose entry lies past the setting's current size, must
// answer 0, never bytes behind the setting (which the room's unused tail
// would otherwise supply). After a fill the map's Length must not claim more
// than the setting holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Library/PcieAddressLib.h"
#include "Library/UefiDriverEntryPoint.h"

namespace {

emu::Platform *gPlatform = nullptr;
// The most a map can be looked up in: the header and 16 entries, as the
// valid map has bits for no more segments.
constexpr size_t kCallerMapSize = 16 + 16 * 16;
static_assert(emu::kMmcfgTableEntrySize <= kCallerMapSize, "an input's map fits the caller's map");
uint8_t *gCallerMap = nullptr;  // the last kCallerMapSize bytes of a page, a closed page behind

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_segment_map: %s\n", what);
    std::abort();
  }
}

uint64_t Read(const uint8_t *at, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, at, n);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gPlatform = new emu::Platform(emu::LegacyInterruptBoard());  // lives as long as the process
  // Assertions travel through gBS to the platform's status code protocol.
  RunLibraryConstructors(gPlatform->CreateImageHandle(nullptr, 0), gPlatform->SystemTable());
  // Two pages of the core's arena (below 4 GiB, as MmcfgTableAddr is 32
  // bits); the core closes the upper one when it is freed.
  EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
  Require(gPlatform->Dxe().Mem().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &at) == EFI_SUCCESS,
          "caller map pages");
  Require(gPlatform->Dxe().Mem().FreePages(at + EFI_PAGE_SIZE, 1) == EFI_SUCCESS, "guard page");
  gCallerMap = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(at + EFI_PAGE_SIZE - kCallerMapSize));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const auto seg = static_cast<uint16_t>(Read(data, 2));
  UINTN map_size = size - 2 > emu::kMmcfgTableEntrySize ? emu::kMmcfgTableEntrySize : size - 2;
  emu::PcdDatabase &pcd = gPlatform->Pcd();
  // Garbage in the room past the map, so that a read beyond it shows.
  std::vector<uint8_t> room(emu::kMmcfgTableEntrySize, 0xA5);
  UINTN full = room.size();
  Require(pcd.SetPtr(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken, &full, room.data()) == EFI_SUCCESS, "fill");
  Require(pcd.SetPtr(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken, &map_size, data + 2) == EFI_SUCCESS, "set");
  gPlatform->StatusCode().Clear();
  // The core logs every PCD call; the log is cleared per input so that it
  // does not grow for the whole run (and the leak check at each input's end
  // does not scan an ever larger heap).
  gPlatform->Dxe().Log().Clear();

  const auto *map = static_cast<const uint8_t *>(pcd.GetPtr(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken));
  const std::vector<uint8_t> shared_before(map, map + map_size);

  // The caller's map: the input's bytes, garbage after them.
  std::memset(gCallerMap, 0xA5, kCallerMapSize);
  std::memcpy(gCallerMap, data + 2, map_size);
  KOVA_ADDRESS own{};
  own.Pcie.Seg = seg;
  own.MmcfgTableAddr = static_cast<UINT32>(reinterpret_cast<uintptr_t>(gCallerMap));
  const UINT64 own_base = GetMmcfgSegmentBase(&own);
  const bool own_allowed = seg < gCallerMap[9] && seg < 16 && ((Read(gCallerMap + 10, 2) >> seg) & 1) != 0;
  Require(own_base == (own_allowed ? Read(gCallerMap + 16 + 16 * static_cast<size_t>(seg), 8) : 0),
          "a caller's map answered another base than its entry");
  Require(std::vector<uint8_t>(map, map + map_size) == shared_before,
          "a lookup in a caller's map changed the shared map");

  const bool filled_before = map_size >= 16 && Read(map + 4, 4) != 0;
  KOVA_ADDRESS address{};
  address.Pcie.Seg = seg;
  const UINT64 base = GetMmcfgSegmentBase(&address);

  if (map_size < 8) {
    Require(base == 0, "a setting without a header answered a base");
    return 0;
  }
  const uint64_t length = Read(map + 4, 4);
  if (!filled_before) {
    Require(length != 0 && length <= map_size, "the fill left a Length the setting does not hold");
  }
  if (map_size < 16) {
    Require(base == 0, "a setting without a whole header answered a base");
    return 0;
  }
  const uint8_t seg_max = map[9];
  const auto valid = static_cast<uint16_t>(Read(map + 10, 2));
  const uint64_t entry_end = 16 + 16 * (static_cast<uint64_t>(seg) + 1);
  const bool held = seg < seg_max && seg < 16 && ((valid >> seg) & 1) != 0 && entry_end <= map_size;
  const uint64_t want = held ? Read(map + entry_end - 16, 8) : 0;
  Require(base == want, "the lookup answered another base than the map's entry");
  return 0;
}
