// The ACPI PM timer: where and when it answers (decided from the LPC bridge
// and PMC registers on every access), its value against the clock, the
// 24-bit mask, the offset and a frozen timer.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "Emulator/Device/AcpiPmTimer.h"
#include "Emulator/Device/DeviceModel.h"

namespace emu {
namespace {

constexpr uint16_t kBase = 0x1800;
constexpr uint16_t kTimer = 0x1808;  // the timer is the block's register at 8
// Where the PCH keeps the ACPI block's settings: the LPC bridge 0:31.0 and
// the PMC 0:31.2, base at offset 0x40, decode enable bit 7 of 0x44 (LPC).
constexpr uint8_t kDevice31 = 31;
constexpr uint8_t kLpc = 0;
constexpr uint8_t kPmc = 2;
constexpr uint16_t kAcpiBase = 0x40;
constexpr uint16_t kAcpiControl = 0x44;
constexpr uint8_t kDecodeEnable = 0x80;

// A model on a virtual clock with the ACPI block at kBase, decoding on.
class PmTimerTest : public testing::Test {
 protected:
  PmTimerTest() {
    auto owned = std::make_unique<VirtualClock>();
    clock_ = owned.get();
    model_.SetClock(std::move(owned));
    model_.SetPciConfig(0, kDevice31, kPmc, kAcpiBase, 2, kBase | 1);
    model_.SetPciConfig(0, kDevice31, kLpc, kAcpiControl, 1, kDecodeEnable);
  }

  DeviceModel model_;
  VirtualClock *clock_;
};

TEST_F(PmTimerTest, AnswersOnlyWhileTheLpcBridgeDecodesAndWhereThePmcSays) {
  EXPECT_EQ(model_.PmTimer().Port(), kTimer) << "bit 0 of the base (I/O space) is not an address bit";
  EXPECT_TRUE((model_.PortRead(kTimer, 4), model_.Log().back().decoded));

  // Bit 7 clear (other bits of the register do not enable it).
  model_.SetPciConfig(0, kDevice31, kLpc, kAcpiControl, 1, 0x7F);
  EXPECT_EQ(model_.PmTimer().Port(), std::nullopt);
  EXPECT_EQ(model_.PortRead(kTimer, 4), 0xFFFFFFFFu);
  EXPECT_FALSE(model_.Log().back().decoded);

  // The firmware sets it through the data port of the configuration mechanism.
  model_.PortWrite(0xCF8, 4, 0x8000F844);
  model_.PortWrite(0xCFC, 1, 0xFF);
  EXPECT_TRUE((model_.PortRead(kTimer, 4), model_.Log().back().decoded));

  // The PMC's base moves it; the LPC bridge's own copy of the base does not.
  model_.SetPciConfig(0, kDevice31, kPmc, kAcpiBase, 2, 0x0503);
  model_.SetPciConfig(0, kDevice31, kLpc, kAcpiBase, 2, 0x0901);
  EXPECT_EQ(model_.PmTimer().Port(), 0x0508);
  EXPECT_FALSE((model_.PortRead(kTimer, 4), model_.Log().back().decoded));
  EXPECT_TRUE((model_.PortRead(0x0508, 4), model_.Log().back().decoded));
  EXPECT_FALSE((model_.PortRead(0x0908, 4), model_.Log().back().decoded));

  // A base whose block would run past the port space decodes nothing.
  model_.SetPciConfig(0, kDevice31, kPmc, kAcpiBase, 2, 0xFFF8);
  EXPECT_EQ(model_.PmTimer().Port(), std::nullopt);
}

TEST_F(PmTimerTest, EachPortReadAdvancesTheClockByItsCost) {
  const PmTimerSettings settings;
  std::vector<uint32_t> reads, expected;
  for (int i = 1; i <= 600; i++) {
    reads.push_back(model_.PortRead(kTimer, 4));
    expected.push_back(AcpiPmTimer::CounterAt(uint64_t(i) * 1000, settings));  // 3.58 ticks per read
  }
  EXPECT_EQ(reads, expected);
  EXPECT_EQ(reads.back(), 2147u) << "600 us";
  EXPECT_EQ(clock_->Nanoseconds(), 600'000u);
}

TEST_F(PmTimerTest, NarrowReadsGiveTheBytesAtTheirPortAndWritesAreIgnored) {
  const PmTimerSettings settings{32, 0xA1B2C3D4, true};
  model_.PmTimer().Configure(settings);
  struct Case {
    uint16_t port;
    uint32_t width;
    uint32_t value;
  } cases[] = {{kTimer, 4, 0xA1B2C3D4}, {kTimer, 2, 0xC3D4},   {kTimer, 1, 0xD4},      {kTimer + 1, 1, 0xC3},
               {kTimer + 2, 2, 0xA1B2}, {kTimer + 3, 1, 0xA1}, {kTimer + 1, 2, 0xB2C3}};
  for (const Case &c : cases) {
    EXPECT_EQ(model_.PortRead(c.port, c.width), c.value) << std::hex << c.port << "/" << c.width;
  }
  model_.PortWrite(kTimer, 4, 0);
  EXPECT_TRUE(model_.Log().back().decoded) << "the register is there, read-only";
  EXPECT_EQ(model_.PortRead(kTimer, 4), 0xA1B2C3D4u);
  EXPECT_FALSE((model_.PortRead(kTimer + 2, 4), model_.Log().back().decoded)) << "past the register";
  EXPECT_FALSE((model_.PortRead(kTimer - 1, 2), model_.Log().back().decoded));
}

TEST_F(PmTimerTest, OffsetAndMaskPlaceTheCounterAroundItsWrap) {
  struct Case {
    PmTimerSettings settings;
    uint64_t ns;  // of the clock when read
    uint32_t value;
  } cases[] = {
      {{24, 0, false}, 1'000'000'000, 3'579'545},
      {{24, 0xFFFFFD, false}, 0, 0xFFFFFD},
      {{24, 0xFFFFFD, false}, 1000, 0x000000},  // 3 ticks later: wrapped to 0
      {{24, 0xFFFFFD, false}, 2000, 0x000004},
      {{24, 0x12345678, false}, 0, 0x345678},  // the offset is masked too
      {{32, 0x12345678, false}, 0, 0x12345678},
      {{32, 0xFFFFFFFF, false}, 280, 0},
      {{24, 0x0000FF, true}, 5'000'000'000, 0x0000FF},  // frozen: the offset for ever
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.settings.bits << " bits, offset " << std::hex << c.settings.offset << std::dec
                                    << ", " << c.ns << " ns");
    EXPECT_EQ(AcpiPmTimer::CounterAt(c.ns, c.settings), c.value);
  }

  // The same through the port, across the wrap of a 24-bit counter.
  const PmTimerSettings near_wrap{24, 0xFFFFFFu - 10, false};
  model_.PmTimer().Configure(near_wrap);
  std::vector<uint32_t> reads;
  for (int i = 0; i < 5; i++) {
    reads.push_back(model_.PortRead(kTimer, 4));
  }
  // Reads complete at 1, 2, ... 5 us: 3, 7, 10, 14, 17 ticks on.
  EXPECT_EQ(reads, (std::vector<uint32_t>{0xFFFFF8, 0xFFFFFC, 0xFFFFFF, 0x000003, 0x000006}));
}

TEST_F(PmTimerTest, FrozenTimerNeverMovesWhileTimeDoes) {
  model_.PmTimer().Configure({24, 0x4242, true});
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(model_.PortRead(kTimer, 4), 0x4242u);
  }
  EXPECT_EQ(clock_->Nanoseconds(), 100'000u);
}

TEST_F(PmTimerTest, OnlyTwentyFourOrThirtyTwoBits) {
  EXPECT_THROW(model_.PmTimer().Configure({16, 0, false}), std::invalid_argument);
  EXPECT_THROW(model_.PmTimer().Configure({64, 0, false}), std::invalid_argument);
  EXPECT_EQ(model_.PmTimer().Settings().bits, 24u) << "a refused setting changes nothing";
}

TEST(PmTimerRealClock, CountsMonotonically) {
  DeviceModel model;  // the real clock
  model.SetPciConfig(0, kDevice31, kPmc, kAcpiBase, 2, kBase);
  model.SetPciConfig(0, kDevice31, kLpc, kAcpiControl, 1, kDecodeEnable);
  model.PmTimer().Configure({32, 0, false});
  model.SetLogging(false);
  const uint32_t first = model.PortRead(kTimer, 4);
  uint32_t last = first;
  // 3580 ticks is a millisecond of host time: well within a test's budget.
  for (int i = 0; i < 10'000'000 && last - first < 3580; i++) {
    const uint32_t now = model.PortRead(kTimer, 4);
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_GE(last - first, 3580u) << "it advances";
}

}  // namespace
}  // namespace emu
