// TSC calibration: the PCI programming, the timer port, the wait and what
// is published.
#include <algorithm>

#include "Guid/Guids.h"
#include "Library/TscTimerLib/TscTimerLibInternal.h"
#include "Tests/Support/Expectations.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using emu::Access;

constexpr uint16_t kCf8 = 0xCF8;
constexpr uint16_t kCfc = 0xCFC;
constexpr uint32_t kOldLatch = 0x80001234;  // what some earlier code left in 0xCF8 (as the real image's test)

class TscTimerLibTest : public test::FirmwareTest {
 protected:
  // A virtual clock, so that every run measures the same.
  void StartWith(emu::PlatformConfig config) {
    config.clock = emu::ClockKind::Virtual;
    StartPlatform(config);
    // The constructors before this one set up gST and gBS.
    UefiRuntimeServicesTableLibConstructor(image_handle_, P().SystemTable());
    UefiBootServicesTableLibConstructor(image_handle_, P().SystemTable());
    Device().PortWrite(kCf8, 4, kOldLatch);
    Device().ClearLog();
    Dxe().Log().Clear();
  }
  EFI_STATUS Construct() { return DxeTscTimerLibConstructor(image_handle_, P().SystemTable()); }

  std::vector<Access> PortAccesses(uint16_t first, uint16_t last) {
    std::vector<Access> out;
    for (const Access &a : Device().Log()) {
      if (a.space == emu::AccessSpace::Port && a.address >= first && a.address <= last) {
        out.push_back(a);
      }
    }
    return out;
  }
  std::vector<uint32_t> TimerReads(uint16_t port) {
    std::vector<uint32_t> values;
    for (const Access &a : PortAccesses(port, port)) {
      values.push_back(static_cast<uint32_t>(a.value));
    }
    return values;
  }
};

// Interrupts off around each section, the latch saved and restored, then
// the timer wait: the whole log, as the real image's test sees it.
TEST_F(TscTimerLibTest, DecodingOffIsProgrammedExactlyThenMeasured) {
  StartWith({.acpi_decoding = false});
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  test::expect::ExpectCalibration(Device().Log(), test::expect::CalibrationDecodingOff(kOldLatch));
  EXPECT_EQ(Device().PeekPciConfig(0, 31, 0, 0x40, 2), 0x0500u);
  EXPECT_EQ(Device().PeekPciConfig(0, 31, 0, 0x44, 1), 0x80u);
  EXPECT_TRUE(Device().Cpu().InterruptsEnabled());  // every section gave them back
  EXPECT_TRUE(P().PublishedTscFrequency().has_value());
}

TEST_F(TscTimerLibTest, DecodingOnWritesNothingAndTheTimerPortComesFromFunction2) {
  StartWith({.acpi_decoding = true, .acpi_base = 0x0501});
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  test::expect::ExpectCalibration(Device().Log(), test::expect::CalibrationDecodingOn(kOldLatch));
  for (const Access &a : PortAccesses(kCfc, 0xCFF)) {
    EXPECT_EQ(a.kind, emu::AccessKind::Read) << a;
  }
  // 0x0501 with bits 1:0 cleared, plus 8.
  EXPECT_GE(TimerReads(0x0508).size(), 2u);
  for (const Access &a : Device().Log()) {
    if (a.space == emu::AccessSpace::Port && a.address != 0x0508) {
      EXPECT_GE(a.address, kCf8) << a;  // nothing else but the PCI mechanism
    }
  }
}

TEST_F(TscTimerLibTest, WaitEndsAtTheFirstReading3580TicksOnEvenAcrossA24BitWrap) {
  // Start a few hundred ticks before the 24-bit counter wraps.
  for (uint32_t offset : {0u, 0xFFFFFFu - 300u, 0xFFFFFFu - 3579u}) {
    SCOPED_TRACE(offset);
    StartWith({.pm_timer_bits = 24, .pm_timer_offset = offset});
    ASSERT_EQ(Construct(), EFI_SUCCESS);
    std::vector<uint32_t> reads = TimerReads(0x0508);
    ASSERT_GE(reads.size(), 3u);
    auto elapsed = [&](uint32_t v) { return (v - reads.front()) & 0xFFFFFFu; };
    for (size_t i = 1; i + 1 < reads.size(); i++) {
      EXPECT_LT(elapsed(reads[i]), 3580u) << "read " << i << " should have ended the wait";
    }
    EXPECT_GE(elapsed(reads.back()), 3580u);
  }
}

TEST_F(TscTimerLibTest, FrequencyIsTscTicksOverTheWaitTimesAThousand) {
  StartWith({});
  std::vector<uint64_t> tsc;
  uint64_t counter = 1000;
  Device().Cpu().SetTscSource([&] {
    counter += 977;  // any rate: what matters is the difference
    tsc.push_back(counter);
    return counter;
  });
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  ASSERT_GE(tsc.size(), 2u);
  auto published = P().PublishedTscFrequency();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(*published, (tsc.back() - tsc.front()) * 1000);
  // Published in an 8-byte boot services data record.
  auto *record = static_cast<UINT64 *>(Dxe().FindConfigurationTable(gTscFrequencyGuid));
  EXPECT_EQ(Dxe().Mem().PoolTypeOf(record), EfiBootServicesData);
  EXPECT_EQ(Dxe().Mem().PoolSizeOf(record), 8u);
}

TEST_F(TscTimerLibTest, VirtualClockMeasuresItsOwnRate) {
  StartWith({.tsc_hz = 2400000000});
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  auto published = P().PublishedTscFrequency();
  ASSERT_TRUE(published.has_value());
  // 3580 counts are 1.000127 ms; a counter read just after it stepped makes
  // the wait up to one tick shorter, and the wait overshoots by at most one read.
  EXPECT_GE(*published, 2400000000ull * 999848 / 1000000);
  EXPECT_LE(*published, 2400000000ull * 1003 / 1000);
}

TEST_F(TscTimerLibTest, PublishedTableMeansNoMeasurement) {
  StartWith({.tsc_table = 1234567890});
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_TRUE(Device().Log().empty());
  EXPECT_EQ(Dxe().Log().CountOf("AllocatePool"), 0u);
  EXPECT_EQ(P().PublishedTscFrequency(), 1234567890u);
}

TEST_F(TscTimerLibTest, PublishedNullTableIsAnAssertion) {
  StartWith({});
  // A table entry with a null pointer, as a buggy earlier image might leave.
  EFI_SYSTEM_TABLE *st = P().SystemTable();
  std::vector<EFI_CONFIGURATION_TABLE> tables(st->ConfigurationTable,
                                              st->ConfigurationTable + st->NumberOfTableEntries);
  tables.push_back({gTscFrequencyGuid, nullptr});
  EFI_CONFIGURATION_TABLE *saved = st->ConfigurationTable;
  UINTN saved_count = st->NumberOfTableEntries;
  st->ConfigurationTable = tables.data();
  st->NumberOfTableEntries = tables.size();
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  st->ConfigurationTable = saved;
  st->NumberOfTableEntries = saved_count;
  EXPECT_EQ(Assertions(),
            (std::vector<test::Assertion>{{"Library/TscTimerLib/DxeTscTimerLib", 68, "TscFrequency != ((void *) 0)"}}));
  EXPECT_TRUE(Device().Log().empty());
}

TEST_F(TscTimerLibTest, TimerThatNeverAdvancesEndsTheWaitAndPublishesNothing) {
  {
    StartWith({.pm_timer_frozen = true});
    size_t pool_before = Dxe().Mem().PoolBlocksHeld();
    EXPECT_EQ(Construct(), EFI_SUCCESS);
    EXPECT_FALSE(P().PublishedTscFrequency().has_value());
    EXPECT_EQ(Dxe().Mem().PoolBlocksHeld(), pool_before);
    EXPECT_NE(Console().find(
                  "TSC calibration: the ACPI PM timer does not count, or counts too slowly; no frequency published\n"),
              std::string::npos)
        << Console();
  }
}

TEST_F(TscTimerLibTest, AllocationFailureMeasuresNothing) {
  StartWith({});
  Dxe().Faults().FailNthCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_TRUE(PortAccesses(0, 0xFFFF).empty());
  EXPECT_FALSE(P().PublishedTscFrequency().has_value());
  EXPECT_EQ(Assertions(),
            (std::vector<test::Assertion>{{"Library/TscTimerLib/DxeTscTimerLib", 78, "!EFI_ERROR (Status)"}}));
}

TEST_F(TscTimerLibTest, SecondImageFindsTheFirstOnesTable) {
  StartWith({});
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  auto first = P().PublishedTscFrequency();
  ASSERT_TRUE(first.has_value());
  Device().ClearLog();
  Dxe().Log().Clear();
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_TRUE(Device().Log().empty());
  EXPECT_EQ(Dxe().Log().CountOf("AllocatePool"), 0u);
  EXPECT_EQ(P().PublishedTscFrequency(), first);
}

// The other bound: a timer that counts, but so slowly against the TSC that
// 10^9 TSC ticks pass before its 3580 ticks do (3580 ticks take 1.000127 ms).
// At 0.9 THz the wait costs 9 x 10^8 TSC ticks and is measured; at 1.1 THz
// the bound is reached after 0.909 ms and the wait ends with the message.
TEST_F(TscTimerLibTest, TimerTooSlowForTheTscEndsTheWaitAfter1e9TscTicks) {
  struct Case {
    uint64_t tsc_hz;
    bool published;
  } cases[] = {{900'000'000'000, true}, {1'100'000'000'000, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tsc_hz);
    StartWith({.tsc_hz = c.tsc_hz});
    const size_t pool_before = Dxe().Mem().PoolBlocksHeld();
    ASSERT_EQ(Construct(), EFI_SUCCESS);
    const std::vector<uint32_t> reads = TimerReads(0x0508);
    ASSERT_GE(reads.size(), 2u);
    const uint32_t counted = (reads.back() - reads.front()) & 0xFFFFFFu;
    EXPECT_GT(counted, 0u) << "the timer counted";
    const bool said = Console().find(
                          "TSC calibration: the ACPI PM timer does not count, or counts too slowly; "
                          "no frequency published\n") != std::string::npos;
    if (c.published) {
      EXPECT_GE(counted, 3580u);
      EXPECT_TRUE(P().PublishedTscFrequency().has_value());
      EXPECT_FALSE(said) << Console();
    } else {
      EXPECT_LT(counted, 3580u);
      EXPECT_LT(reads.size(), 10000u) << "ended by the TSC bound, not by unchanged readings";
      EXPECT_FALSE(P().PublishedTscFrequency().has_value());
      EXPECT_EQ(Dxe().Mem().PoolBlocksHeld(), pool_before);
      EXPECT_TRUE(said) << Console();
    }
  }
}

}  // namespace
