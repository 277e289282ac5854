// The four operations of the legacy interrupt protocol, on the access log:
// the same expectations as the real image's (Tests/Support/Expectations.h).
#include "LegacyInterrupt/Dxe/LegacyInterrupt.h"
#include "Tests/Support/Expectations.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using emu::Access;

class LegacyInterruptTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    auto found = LegacyInterruptProtocols(P());
    ASSERT_EQ(found.size(), 1u);
    protocol_ = found[0];
    Device().ClearLog();
    StatusCode().Clear();
  }
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol_ = nullptr;
};

namespace expect = test::expect;

TEST_F(LegacyInterruptTest, CountAndLocation) {
  // An output the driver left unwritten would keep its starting value.
  UINT8 count = 0, bus = 0xFF, device = 0xFF, function = 0xFF;
  EXPECT_EQ(protocol_->GetNumberPirqs(protocol_, &count), EFI_SUCCESS);
  EXPECT_EQ(protocol_->GetLocation(protocol_, &bus, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(count, expect::kPirqCount);
  EXPECT_EQ(bus, expect::kRouterBus);
  EXPECT_EQ(device, expect::kRouterDevice);
  EXPECT_EQ(function, expect::kRouterFunction);
  EXPECT_TRUE(Device().Log().empty());
}

TEST_F(LegacyInterruptTest, ReadIsOneByteAccessWithBit7Cleared) {
  for (int pirq = 0; pirq < 8; pirq++) {
    // The comparison below is with the whole log, so the previous pirq's read must not remain in
    // it.
    Device().ClearLog();
    UINT8 data = 0xEE;
    EXPECT_EQ(protocol_->ReadPirq(protocol_, (UINT8)pirq, &data), EFI_SUCCESS);
    const uint8_t raw = expect::kDefaultRoutes[pirq];
    // The caller gets the masked value while the log keeps the raw byte.
    EXPECT_EQ(data, raw & 0x7F) << pirq;
    EXPECT_EQ(Device().Log(), expect::ReadPirq(static_cast<uint8_t>(pirq), raw)) << pirq;
  }
  // Bit 7 is set in this route: 0x8B & 0x7F = 0x0B.
  Device().SetPcr(0xC4, 0x3107, 1, 0x8B);
  UINT8 data = 0;
  protocol_->ReadPirq(protocol_, 7, &data);
  EXPECT_EQ(data, 0x0B);
}

TEST_F(LegacyInterruptTest, OutOfRangePirqTouchesNothing) {
  // 8 is the first number past the valid 0 to 7, 255 the largest a UINT8 holds.
  for (UINT8 pirq : {8, 9, 255}) {
    UINT8 data = 0xEE;
    EXPECT_EQ(protocol_->ReadPirq(protocol_, pirq, &data), EFI_INVALID_PARAMETER);
    // A refused read leaves the caller's byte as it was.
    EXPECT_EQ(data, 0xEE);
    EXPECT_EQ(protocol_->WritePirq(protocol_, pirq, 0x05), EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(Device().Log().empty());
  EXPECT_TRUE(StatusCode().Records().empty());
}

TEST_F(LegacyInterruptTest, WriteGoesOutUnchangedAndIsReadBack) {
  EXPECT_EQ(protocol_->WritePirq(protocol_, 0, 0x80), EFI_SUCCESS);
  EXPECT_EQ(protocol_->WritePirq(protocol_, 3, 0x0B), EFI_SUCCESS);
  // The first write settles the PCH series; the second finds it cached.
  std::vector<Access> expected = expect::FirstWritePirq(0, 0x80);
  for (const Access &a : expect::WritePirq(3, 0x0B)) {
    expected.push_back(a);
  }
  EXPECT_EQ(Device().Log(), expected);
  UINT8 data = 0xEE;
  EXPECT_EQ(protocol_->ReadPirq(protocol_, 0, &data), EFI_SUCCESS);
  EXPECT_EQ(data, 0x00);
  EXPECT_EQ(PirqRoutes(P())[0], 0x80);
  EXPECT_EQ(PirqRoutes(P())[3], 0x0B);
  EXPECT_TRUE(StatusCode().Records().empty());
}

}  // namespace
