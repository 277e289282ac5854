// The board set-up over the general platform: what the driver finds in the
// PCH, what the console names, and that a configuration's own presets win.
#include <gtest/gtest.h>

#include "Guid/Guids.h"
#include "Harness/Board/LegacyInterruptBoard.h"

namespace {

using emu::LegacyInterruptBoard;
using emu::PirqRoutes;
using emu::Platform;
using emu::PlatformConfig;
using Routes = std::array<uint8_t, emu::kPirqCount>;

// The default board: 0:31.0 answers a first-series LPC bridge, PIRQA..H
// hold the routes early code left (PID 0xC4, 0x3100..), and assertion lines
// name the driver.
TEST(LegacyInterruptBoard, PresetsTheBridgeTheRoutesAndTheModuleName) {
  Platform platform(LegacyInterruptBoard());
  EXPECT_EQ(platform.Device().PeekWord(emu::PciConfigAddress(0, 31, 0, 0)), 0x8086);
  EXPECT_EQ(platform.Device().PeekWord(emu::PciConfigAddress(0, 31, 0, 2)), 0xA1C1);
  for (size_t pirq = 0; pirq < 8; pirq++) {
    EXPECT_EQ(platform.Device().PeekByte(0xFDC43100 + pirq),
              (Routes{0x0B, 0x0A, 0x8B, 0x0A, 0x0B, 0x80, 0x05, 0x8A}[pirq]))
        << "PIRQ" << static_cast<char>('A' + pirq);
  }
  EXPECT_EQ(platform.StatusCode().Modules().NameOf(&gLegacyInterruptFileGuid), "LegacyInterrupt");
}

// What a configuration brings lands over the board's defaults, on the
// platform and in what the description reads back; set up twice, nothing
// the platform sees changes.
TEST(LegacyInterruptBoard, TheConfigurationsOwnSettingsWinAndSettingUpTwiceChangesNothing) {
  PlatformConfig config{.lpc_device_id = 0x9D43};
  emu::SetPirqRoutes(config, {0x01, 0x02, 0x03, 0x04, 0x85, 0x06, 0x07, 0xFF});
  config.mmio_presets.push_back({0xFDC43106, 2, 0x0C0D});  // PIRQG and H in one word
  const Routes expected = {0x01, 0x02, 0x03, 0x04, 0x85, 0x06, 0x0D, 0x0C};
  for (const PlatformConfig &board :
       {LegacyInterruptBoard(config), LegacyInterruptBoard(LegacyInterruptBoard(config))}) {
    EXPECT_EQ(PirqRoutes(board), expected);
    EXPECT_EQ(board.modules.size(), 1u);
    Platform platform(board);
    EXPECT_EQ(PirqRoutes(platform), expected);
    EXPECT_EQ(platform.Device().PeekWord(emu::PciConfigAddress(0, 31, 0, 2)), 0x9D43);
  }
}

}  // namespace
