// TSC calibration in the real image: the virtual clock makes it exact, the
// second instance takes the first one's table, a dead timer is survived.
#include <vector>

#include "Guid/Guids.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

class ImageTscTest : public test::ImageTest {};

TEST_F(ImageTscTest, VirtualClockIsWhatTheImageMeasures) {
  // A rate far from the host's own: the image's rdtsc must come from the platform.
  for (uint64_t hz : {1000000000ull, 3700000000ull}) {
    Boot({.clock = emu::ClockKind::Virtual, .tsc_hz = hz});
    ASSERT_EQ(Start(Load()), EFI_SUCCESS);
    auto published = platform_->PublishedTscFrequency();
    ASSERT_TRUE(published.has_value());
    EXPECT_GE(*published, hz / 1000000 * 999848) << hz;  // 3579 to 3580 ticks, plus one read
    EXPECT_LE(*published, hz / 1000 * 1003) << hz;
  }
}

// Interrupts off around each section, the latch saved and restored, then
// the timer wait: the host build's expectations, met by the image.
TEST_F(ImageTscTest, DecodingOffIsProgrammedExactlyThenMeasured) {
  Boot({.clock = emu::ClockKind::Virtual, .acpi_decoding = false});
  emu::HostedImage &image = Load();
  platform_->Device().PortWrite(0xCF8, 4, test::expect::kEarlierLatch);
  platform_->Device().ClearLog();
  ASSERT_EQ(Start(image), EFI_SUCCESS);
  test::expect::ExpectCalibration(platform_->Device().Log(),
                                  test::expect::CalibrationDecodingOff(test::expect::kEarlierLatch));
  EXPECT_TRUE(platform_->Device().Cpu().InterruptsEnabled());
}

TEST_F(ImageTscTest, SecondInstanceTakesThePublishedValue) {
  Boot({.clock = emu::ClockKind::Virtual, .acpi_decoding = false});
  emu::HostedImage &first = Load();
  emu::HostedImage &second = Load();
  ASSERT_EQ(Start(first), EFI_SUCCESS);
  auto published = platform_->PublishedTscFrequency();
  ASSERT_TRUE(published.has_value());
  // The first instance turned decoding on.
  EXPECT_EQ(platform_->Device().PeekPciConfig(0, 31, 0, 0x44, 1) & 0x80, 0x80u);
  EXPECT_EQ(platform_->Device().PeekPciConfig(0, 31, 0, 0x40, 2), 0x0500u);
  platform_->Device().ClearLog();
  platform_->Dxe().Log().Clear();
  ASSERT_EQ(Start(second), EFI_SUCCESS);
  for (const emu::Access &access : platform_->Device().Log()) {
    EXPECT_NE(access.space, emu::AccessSpace::Port) << access;
  }
  EXPECT_EQ(platform_->Dxe().Log().CountOf("InstallConfigurationTable"), 0u);
  EXPECT_EQ(platform_->PublishedTscFrequency(), published);
}

TEST_F(ImageTscTest, DeadTimerIsReportedAndStartUpGoesOn) {
  Boot({.clock = emu::ClockKind::Virtual, .pm_timer_frozen = true});
  ASSERT_EQ(Start(Load()), EFI_SUCCESS);
  EXPECT_FALSE(platform_->PublishedTscFrequency().has_value());
  EXPECT_EQ(Console(), test::expect::kDeadTimerConsole);
  EXPECT_EQ(platform_->Dxe().Mem().PoolBlocksHeld(), 0u);
}

// On the host's real clock the 1 ms wait is the host's: a process that is
// preempted between the wait's last timer read and its TSC read measures the
// preemption too. A loaded machine may do that once, not three boots in a
// row, while a wrong calculation is wrong every time.
TEST_F(ImageTscTest, RealClockMeasuresTheHostsCounterRoughly) {
  std::vector<uint64_t> measured;
  for (int boot = 0; boot < 3; boot++) {
    Boot();
    ASSERT_EQ(Start(Load()), EFI_SUCCESS);
    auto published = platform_->PublishedTscFrequency();
    ASSERT_TRUE(published.has_value());
    measured.push_back(*published);
    // Anything a running x86 processor could plausibly have.
    if (*published > 100000000u && *published < 10000000000u) {
      return;
    }
  }
  ADD_FAILURE() << "no plausible frequency in three boots: " << testing::PrintToString(measured);
}

}  // namespace
