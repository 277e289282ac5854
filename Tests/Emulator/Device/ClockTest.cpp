// The clocks: exact tick arithmetic, what each emulated operation costs the
// virtual clock, and that the device model's processor and ports reach the
// clock installed.
#include <gtest/gtest.h>

#include "Emulator/Device/Clock.h"
#include "Emulator/Device/DeviceModel.h"

namespace emu {
namespace {

TEST(Clock, TicksAreFlooredExactlyWithoutOverflow) {
  struct Case {
    uint64_t ns;
    uint64_t hz;
    uint64_t ticks;
  } cases[] = {
      {1'000'000'000, 3'579'545, 3'579'545},
      {279, 3'579'545, 0},  // 0.9987 of a timer tick
      {280, 3'579'545, 1},
      {1'000'127, 3'579'545, 3579},  // 3580 ticks take 1000127.2 ns
      {1'000'128, 3'579'545, 3580},
      {999'999'999, 1'000'000'000, 999'999'999},
      {1, 2'400'000'000, 2},
      {417, 2'400'000'000, 1000},
      // ns x hz overflows 64 bits long before the result does.
      {4'000'000'000'000'000'000ull, 3'579'545, 14'318'180'000'000'000ull},
      {10'000'000'000'000'000ull, 2'400'000'000, 24'000'000'000'000'000ull},
      // Past 2^64 ticks the result keeps its low 64 bits, as the counter wraps.
      {UINT64_MAX, 2'400'000'000, 7'378'697'629'483'820'644ull},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TicksAfter(c.ns, c.hz), c.ticks) << c.ns << " ns at " << c.hz << " Hz";
  }
}

TEST(Clock, VirtualTimeMovesOnlyByTheCostOfEachOperation) {
  VirtualClock clock;
  EXPECT_EQ(clock.Nanoseconds(), 0u);
  clock.PortAccess();
  EXPECT_EQ(clock.Nanoseconds(), 1000u);
  EXPECT_EQ(clock.ReadTsc(), 2'400'000'000ull * 1020 / 1'000'000'000) << "costed, then read";
  clock.Pause();
  EXPECT_EQ(clock.Nanoseconds(), 1030u);
  EXPECT_EQ(clock.Tsc(), 2472u) << "looking costs nothing";
  EXPECT_EQ(clock.Nanoseconds(), 1030u);

  clock.SetPortAccessCost(7);
  clock.SetTscReadCost(0);
  clock.SetPauseCost(3);
  clock.SetTscHz(1'000'000'000);  // one tick per nanosecond
  clock.PortAccess();
  clock.Pause();
  EXPECT_EQ(clock.ReadTsc(), 1040u);
  EXPECT_EQ(clock.ReadTsc(), 1040u) << "a free read does not move time";
  clock.Advance(60);
  EXPECT_EQ(clock.Nanoseconds(), 1100u);
  EXPECT_EQ(VirtualClock(3'000'000'000).ReadTsc(), 60u) << "the rate given at construction";
}

TEST(Clock, ModelRoutesPortsTscAndPauseToTheInstalledClock) {
  DeviceModel model;
  EXPECT_EQ(model.Time().Kind(), ClockKind::Real) << "the host's time unless told otherwise";
  auto owned = std::make_unique<VirtualClock>(1'000'000'000);
  VirtualClock &clock = *owned;
  model.SetClock(std::move(owned));

  (void)model.PortRead(0x80, 1);  // undecoded: costs the same; the value does not matter here
  model.PortWrite(0xCF8, 4, 0);
  EXPECT_EQ(clock.Nanoseconds(), 2000u);
  EXPECT_EQ(model.Cpu().ReadTsc(), 2020u);
  model.Cpu().Pause();
  EXPECT_EQ(clock.Nanoseconds(), 2030u);
  EXPECT_EQ(model.Cpu().Pauses(), 1u);
  model.MmioWrite(0xFD000000, 4, 0);  // memory accesses are not timed
  EXPECT_EQ(clock.Nanoseconds(), 2030u);

  model.Cpu().SetTscSource([] { return 7u; });
  EXPECT_EQ(model.Cpu().ReadTsc(), 7u) << "a test's source answers instead";
  EXPECT_EQ(clock.Nanoseconds(), 2030u);
  model.Cpu().SetTscSource(nullptr);
  EXPECT_EQ(model.Cpu().ReadTsc(), 2050u) << "and gives the clock back, not the host counter";
}

TEST(Clock, RealClockStartsAtZeroAndNeverGoesBack) {
  RealClock clock;
  uint64_t last = clock.Nanoseconds();
  EXPECT_LT(last, 1'000'000'000u) << "counted from construction";
  const uint64_t first_tsc = clock.ReadTsc();
  for (int i = 0; i < 1000; i++) {
    const uint64_t now = clock.Nanoseconds();
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_GT(clock.ReadTsc(), first_tsc);
}

}  // namespace
}  // namespace emu
