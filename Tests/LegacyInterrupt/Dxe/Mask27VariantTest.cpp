// A build whose assertions end in the dead loop. The device model plays a
// debugger that releases the loop, so the test sees where it was entered.
#include "Tests/Support/FirmwareTest.h"

namespace {

class Mask27VariantTest : public test::FirmwareTest {};

TEST_F(Mask27VariantTest, AssertionEntersTheDeadLoop) {
  StartPlatform({.hob_list = false});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Device().Cpu().DeadLoopEntries(), 3u);
  EXPECT_EQ(Device().Cpu().Breakpoints(), 0u);
}

TEST_F(Mask27VariantTest, UnreleasedLoopKeepsSpinningOnTheLoopWord) {
  StartPlatform({.hob_list = false});
  Device().Cpu().SetReleaseDeadLoop(false);
  // The debugger steps in after a few thousand passes of each loop.
  Device().Cpu().SetPauseHook([this] {
    if (Device().Cpu().Pauses() % 5000 == 0) {
      Device().Cpu().ReleaseDeadLoop();
    }
  });
  RunConstructors();
  EXPECT_EQ(Device().Cpu().DeadLoopEntries(), 3u);
  EXPECT_GE(Device().Cpu().Pauses(), 15000u);
}

}  // namespace
