// The host I/O layer (Porting/HostCpuIo.h) as the host build of the firmware
// calls it: each function reaches the current device model.
#include <gtest/gtest.h>

#include <vector>

#include "Emulator/Device/DeviceModel.h"
#include "Porting/HostCpuIo.h"

namespace emu {
namespace {

TEST(HostCpuIo, BusCallsReachTheCurrentModel) {
  DeviceModel model;
  model.SetPcr(0xC4, 0x3102, 1, 0x0B);
  // The handler answers reads with 0x5A instead of the floating 0xFF. The write handler is null,
  // yet the port still counts as decoded, so the write below is expected in the log without the
  // not-decoded mark.
  model.Ports().Register(
      "post", 0x80, 1, [](uint16_t, uint32_t) { return 0x5Au; }, nullptr);

  EXPECT_EQ(HostMmioRead(0xFDC43102, 1), 0x0Bu);
  HostMmioWrite(0xFDC43104, 4, 0x0E0D0C0B);
  EXPECT_EQ(HostPortRead(0x80, 1), 0x5Au);
  HostPortWrite(0x80, 1, 0x01);

  EXPECT_EQ(model.PeekDword(0xFDC43104), 0x0E0D0C0Bu);
  EXPECT_EQ(model.Log(),
            (std::vector<Access>{Access::Read(0xFDC43102, 1, 0x0B), Access::Write(0xFDC43104, 4, 0x0E0D0C0B),
                                 Access::PortRead(0x80, 1, 0x5A), Access::PortWrite(0x80, 1, 0x01)}));
}

TEST(HostCpuIo, ProcessorState) {
  DeviceModel model;
  HostCpuBreakpoint();
  HostCpuBreakpoint();
  // Breakpoints are counted, not raised, so the test process runs on past them.
  EXPECT_EQ(model.Cpu().Breakpoints(), 2u);

  EXPECT_TRUE(HostGetInterruptState()) << "boot services start with interrupts on";
  HostSetInterruptState(FALSE);
  EXPECT_FALSE(model.Cpu().InterruptsEnabled());
  EXPECT_FALSE(HostGetInterruptState());

  HostSetInterruptState(TRUE);
  EXPECT_TRUE(HostGetInterruptState());
  EXPECT_EQ(model.Log(), (std::vector<Access>{Access::InterruptsOff(), Access::InterruptsOn()}));

  model.ClearLog();
  int hook_calls = 0;
  model.Cpu().SetPauseHook([&] { hook_calls++; });
  HostCpuPause();
  (void)HostReadTsc();  // the value is of no interest: only that nothing is logged
  EXPECT_EQ(model.Cpu().Pauses(), 1u);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_TRUE(model.Log().empty()) << "pause and the TSC are not logged";
}

TEST(HostCpuIo, TscIsRealByDefaultAndReplaceable) {
  DeviceModel model;
  const uint64_t first = HostReadTsc();
  EXPECT_GT(HostReadTsc(), first) << "the real counter moves";
  uint64_t fake = 1000;
  // The sum is returned after the addition, so the first read gives 1010 and each read moves the
  // source by 10.
  model.Cpu().SetTscSource([&] { return fake += 10; });
  EXPECT_EQ(HostReadTsc(), 1010u);
  EXPECT_EQ(HostReadTsc(), 1020u);
  model.Cpu().SetTscSource(nullptr);
  EXPECT_GT(HostReadTsc(), 1020u);
}

// The image's dead loop: `while (LoopWord == 0) CpuPause();` after telling the
// platform it entered it.
void DeadLoop(volatile UINTN *word) {
  // Must come before the loop: this call hands the model the word's address, and by default the
  // word is already 1 on return, so the loop body never runs.
  HostDeadLoopEntered(word);
  while (*word == 0) {
    HostCpuPause();
  }
}

TEST(HostCpuIo, DeadLoopIsReleasedByDefault) {
  DeviceModel model;
  volatile UINTN word = 0;
  DeadLoop(&word);
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(model.Cpu().DeadLoopEntries(), 1u);
  EXPECT_EQ(model.Cpu().Pauses(), 0u);
}

TEST(HostCpuIo, DeadLoopHeldUntilTheTestReleasesIt) {
  DeviceModel model;
  model.Cpu().SetReleaseDeadLoop(false);
  model.Cpu().SetPauseHook([&] {
    // The count is raised before the hook runs: on the third pause the hook sees 3, sets the word,
    // and the loop ends with exactly 3 pauses. Without this release the loop would spin forever.
    if (model.Cpu().Pauses() == 3) {
      model.Cpu().ReleaseDeadLoop();
    }
  });
  volatile UINTN word = 0;
  DeadLoop(&word);
  EXPECT_EQ(model.Cpu().Pauses(), 3u) << "the loop spun until released";
  EXPECT_EQ(model.Cpu().DeadLoopWord(), &word);
}

TEST(HostCpuIo, NoCurrentModelFailsLoudly) {
  // No model is alive here, since each test's model is a local that ends with its test.
  EXPECT_DEATH((void)HostMmioRead(0xFDC43102, 1), "no current device model");
}

}  // namespace
}  // namespace emu
