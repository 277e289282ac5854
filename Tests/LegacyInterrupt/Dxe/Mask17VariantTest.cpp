// A build whose assertions end in a software breakpoint.
#include "Tests/Support/FirmwareTest.h"

namespace {

class Mask17VariantTest : public test::FirmwareTest {};

TEST_F(Mask17VariantTest, EachAssertionBreaksThenReturns) {
  StartPlatform({.hob_list = false});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Assertions().size(), 3u);
  EXPECT_EQ(Device().Cpu().Breakpoints(), 3u);
  EXPECT_EQ(Device().Cpu().DeadLoopEntries(), 0u);
  EXPECT_EQ(LegacyInterruptProtocols(P()).size(), 1u);
}

}  // namespace
