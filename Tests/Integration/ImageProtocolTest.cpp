// The real image's legacy interrupt protocol, its every access to the PCR
// window trapped: the same expectations as the host build's.
#include "Harness/Runner/Consumer.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

// Drives the protocol that the started image installed, calling it under the host's guard, and
// checks both what it answers and which trapped register accesses it makes. Each test gets a fresh
// platform, with start-up's records and accesses cleared before its body runs. TakeLog empties the
// access log as it returns it, so each comparison covers just the calls since the previous one and
// the order of calls matters.
class ImageProtocolTest : public test::ImageTest {
 protected:
  void SetUp() override {
    Boot();
    // A fatal failure here keeps the test body from running, so no test meets a null protocol_.
    ASSERT_EQ(Start(Load()), EFI_SUCCESS);
    protocol_ = LegacyInterruptProtocols(*platform_).at(0);
    platform_->StatusCode().Clear();
    platform_->Device().ClearLog();
  }

  // Usable only until the next Boot or Stop, which destroy the host and platform behind it.
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol_ = nullptr;
};

TEST_F(ImageProtocolTest, CountAndLocation) {
  // Each starting value differs from the right answer (8 PIRQs, bus 0, device 31, function 0), so
  // an output left unwritten fails.
  UINT8 count = 0, bus = 0xFF, device = 0, function = 0xFF;
  EXPECT_EQ(Guarded([&] { return protocol_->GetNumberPirqs(protocol_, &count); }), EFI_SUCCESS);
  EXPECT_EQ(Guarded([&] { return protocol_->GetLocation(protocol_, &bus, &device, &function); }), EFI_SUCCESS);
  EXPECT_EQ(count, test::expect::kPirqCount);
  EXPECT_EQ(bus, test::expect::kRouterBus);
  EXPECT_EQ(device, test::expect::kRouterDevice);
  EXPECT_EQ(function, test::expect::kRouterFunction);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(ImageProtocolTest, ReadsTheWindowWithBit7Cleared) {
  for (UINT8 pirq = 0; pirq < 8; pirq++) {
    UINT8 data = 0xEE;
    EXPECT_EQ(Guarded([&] { return protocol_->ReadPirq(protocol_, pirq, &data); }), EFI_SUCCESS);
    const uint8_t raw = test::expect::kDefaultRoutes[pirq];
    EXPECT_EQ(data, raw & 0x7F) << int(pirq);
    EXPECT_EQ(TakeLog(), test::expect::ReadPirq(pirq, raw)) << int(pirq);
  }
  // The image reads the register itself: a change made behind its back shows.
  platform_->Device().SetPcr(0xC4, 0x3107, 1, 0x8B);
  UINT8 data = 0;
  EXPECT_EQ(Guarded([&] { return protocol_->ReadPirq(protocol_, 7, &data); }), EFI_SUCCESS);
  // 0x8B & 0x7F = 0x0B.
  EXPECT_EQ(data, 0x0B);
}

TEST_F(ImageProtocolTest, OutOfRangePirqsAreRefused) {
  auto before = PirqRoutes(*platform_);
  // 8 is the first number past the last PIRQ, 7, and 255 the largest a UINT8 holds.
  for (UINT8 pirq : {8, 100, 255}) {
    UINT8 data = 0xEE;
    EXPECT_EQ(Guarded([&] { return protocol_->ReadPirq(protocol_, pirq, &data); }), EFI_INVALID_PARAMETER);
    EXPECT_EQ(data, 0xEE);
    EXPECT_EQ(Guarded([&] { return protocol_->WritePirq(protocol_, pirq, 0x03); }), EFI_INVALID_PARAMETER);
  }
  // Comparing the whole table also catches an index that wrapped, such as 8 landing on PIRQ 0.
  EXPECT_EQ(PirqRoutes(*platform_), before);
  // Neighbours of the routing block are untouched as well.
  EXPECT_EQ(platform_->Device().PeekPcr(0xC4, 0x3108, 1), 0u);
  EXPECT_TRUE(platform_->StatusCode().Records().empty());
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(ImageProtocolTest, WriteStoresTheByteUnchangedAndReadsBack) {
  // This must be the first write since Boot, because the next one is expected without the extra
  // accesses.
  EXPECT_EQ(Guarded([&] { return protocol_->WritePirq(protocol_, 0, 0x80); }), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), test::expect::FirstWritePirq(0, 0x80));  // the gate settles the series once
  EXPECT_EQ(Guarded([&] { return protocol_->WritePirq(protocol_, 3, 0x05); }), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), test::expect::WritePirq(3, 0x05));
  auto routes = PirqRoutes(*platform_);
  EXPECT_EQ(routes[0], 0x80);
  EXPECT_EQ(routes[3], 0x05);
  UINT8 data = 0xEE;
  EXPECT_EQ(Guarded([&] { return protocol_->ReadPirq(protocol_, 0, &data); }), EFI_SUCCESS);
  // The register holds 0x80, but a read clears bit 7, leaving 0x00.
  EXPECT_EQ(data, 0x00);
}

TEST_F(ImageProtocolTest, ConsumerReadsAndWritesTheTable) {
  emu::ConsumerResult result = emu::RunConsumer(*host_, *platform_, {{6, 0x0B}, {9, 0x01}});
  // The refused write to PIRQ 9 does not make the consumer's run a failure.
  EXPECT_TRUE(result.ok);
  std::vector<std::string> expected = {
      "GetLocation: Success, router at bus 0 device 31 function 0",
      "GetNumberPirqs: Success, 8 PIRQs",
      "ReadPirq(0) PIRQA: 0x0B (IRQ 11)",
      "ReadPirq(1) PIRQB: 0x0A (IRQ 10)",
      "ReadPirq(2) PIRQC: 0x0B (IRQ 11)",
      "ReadPirq(3) PIRQD: 0x0A (IRQ 10)",
      "ReadPirq(4) PIRQE: 0x0B (IRQ 11)",
      "ReadPirq(5) PIRQF: 0x00 (no IRQ)",
      "ReadPirq(6) PIRQG: 0x05 (IRQ 5)",
      "ReadPirq(7) PIRQH: 0x0A (IRQ 10)",
      "WritePirq(6, 0x0B): Success",
      "WritePirq(9, 0x01): Invalid Parameter",
  };
  ASSERT_GE(result.lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(result.lines.begin(), result.lines.begin() + expected.size()), expected);
  // The 12 lines above fill indexes 0 to 11 and the second read pass starts at 12, so PIRQ 6 is at
  // 18.
  EXPECT_EQ(result.lines.at(expected.size() + 6), "ReadPirq(6) PIRQG after writes: 0x0B (IRQ 11)");
}

}  // namespace
