// PCH series identification through the LPC function's Device ID.
#include "Library/PchInfoLib.h"

#include "BuildSettings.h"
#include "KovaAddress.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/KovaLib.h"
#include "Library/PeiDxeSmmPchInfoLib/PchInfoLibSites.h"

namespace {
// One row of the identifier table: an inclusive range (First == Last for a
// single identifier). The rows are tried in this order; the single
// first-series identifiers also lie inside its ranges, and are kept as the
// silicon's documentation lists them.
struct PCH_SERIES_ROW {
  UINT16 First;
  UINT16 Last;
  PCH_SERIES_KIND Series;
};

const PCH_SERIES_ROW mPchSeriesTable[] = {
    {0xA1C0, 0xA1CF, PchSeries1}, {0xA243, 0xA243, PchSeries1}, {0xA1C6, 0xA1C6, PchSeries1},
    {0xA1CA, 0xA1CA, PchSeries1}, {0xA240, 0xA24F, PchSeries1}, {0x9D40, 0x9D43, PchSeries2},
    {0x9D46, 0x9D46, PchSeries2}, {0x9D48, 0x9D48, PchSeries2},
};
}  // namespace

// Once a supported answer is in, it is final: the PCH does not change during
// the boot.
PCH_SERIES_KIND mPchSeriesCache = PchSeriesUndetermined;

PCH_SERIES_KIND PchSeriesOfLpcDeviceId(UINT16 LpcDeviceId) {
  for (const PCH_SERIES_ROW &Row : mPchSeriesTable) {
    if (LpcDeviceId >= Row.First && LpcDeviceId <= Row.Last) {
      return Row.Series;
    }
  }
  return PchSeriesUndetermined;
}

namespace {
// The read and its report, out of line: once the series is known every PCR
// write of a debug build asks for it, and that path is one comparison.
__attribute__((noinline)) PCH_SERIES_KIND ReadPchSeries() {
  UINTN LpcBase = PciFunctionBase(PCH_LPC_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION);
  UINT16 LpcDeviceId = MmioRead16(LpcBase + PCI_DEVICE_ID_OFFSET);
  PCH_SERIES_KIND Series = PchSeriesOfLpcDeviceId(LpcDeviceId);
  if (Series == PchSeriesUndetermined) {
    DEBUG(DEBUG_ERROR, "Unsupported PCH SKU, LpcDeviceId: 0x%04x!\n", (UINT32)LpcDeviceId);
    ASSERT_FAIL(kPchInfoLibSiteUnsupportedSku);
  }
  // Undetermined is stored too: it is the "not yet" state, so the next call
  // reads again.
  mPchSeriesCache = Series;
  return Series;
}
}  // namespace

PCH_SERIES_KIND QueryPchSeries() {
  if (mPchSeriesCache != PchSeriesUndetermined) {
    return mPchSeriesCache;
  }
  return ReadPchSeries();
}

UINTN PciFunctionBase(UINT8 Bus, UINT8 Device, UINT8 Function) {
  KOVA_ADDRESS Record = {};
  Record.Pcie.Address = ((UINT32)Bus << KOVA_PCIE_BUS_SHIFT) | ((UINT32)(Device & 0x1F) << KOVA_PCIE_DEV_SHIFT) |
                        ((UINT32)(Function & 7) << KOVA_PCIE_FUNC_SHIFT);
  Record.Pcie.Seg = 0;
  Record.Attribute = KovaAddrTypePcie | (2u << KOVA_ATTRIBUTE_ACCESS_WIDTH_SHIFT);  // 32-bit, not replayed on S3
  Record.MmcfgTableAddr = 0;
  if constexpr (PcdDirectPciAddressing) {
    // The platform's one configuration window, without the segment map.
    return (Record.Pcie.Address & KOVA_PCIE_WINDOW_OFFSET_MASK) + PcdPcieConfigBase;
  }
  return (UINTN)GetRegisterAddress(&Record);
}

VOID PchInfoLibResetForTest() { mPchSeriesCache = PchSeriesUndetermined; }
