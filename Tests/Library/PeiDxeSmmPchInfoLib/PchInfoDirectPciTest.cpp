// A build that addresses PCI through its one configuration window, without
// the segment map: the same address, and the shared map is never touched.
#include "Library/PchInfoLib.h"
#include "Tests/Support/FirmwareTest.h"
#include "Tests/Support/SegmentMap.h"

namespace {

class PchInfoDirectPciTest : public test::FirmwareTest {};

TEST_F(PchInfoDirectPciTest, FunctionBaseIsTheConfigBasePlusTheOffset) {
  static_assert(PcdDirectPciAddressing, "built with direct PCI addressing");
  RunConstructors();
  Device().ClearLog();  // the calibration's accesses
  EXPECT_EQ(PciFunctionBase(0, 31, 0), 0x80000000u + 31 * 0x8000);
  EXPECT_EQ(PciFunctionBase(0xFF, 0x1F, 7), 0x80000000u + 0x0FFFF000);
  EXPECT_EQ(*P().Pcd().Bytes(test::kSegmentMapTokenSpace, test::kSegmentMapToken),
            std::vector<uint8_t>(16 + 16 * 16, 0));
  EXPECT_EQ(QueryPchSeries(), PchSeries1);
  EXPECT_EQ(Device().Log(), std::vector<emu::Access>{emu::Access::Read(0x800F8002, 2, 0xA1C1)});
}

}  // namespace
