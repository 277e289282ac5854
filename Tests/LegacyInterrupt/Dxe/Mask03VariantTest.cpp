// A build without debug-only code: the driver behaves the same, and its
// writes pass no gate, so the PCH series is never read.
#include "LegacyInterrupt/Dxe/LegacyInterrupt.h"
#include "Tests/Support/Expectations.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

class Mask03VariantTest : public test::FirmwareTest {};

TEST_F(Mask03VariantTest, StartsAndWritesWithoutDebugOnlyCode) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  auto *protocol = LegacyInterruptProtocols(P()).at(0);
  Device().ClearLog();
  EXPECT_EQ(protocol->WritePirq(protocol, 2, 0x85), EFI_SUCCESS);
  EXPECT_EQ(Device().Log(), test::expect::WritePirq(2, 0x85));
  EXPECT_EQ(Console(), test::expect::kStartupConsole);
}

}  // namespace
