// A build that requires system table revision 2.70 (0x00020046).
#include "Tests/Support/FirmwareTest.h"

namespace {

// Starts the image on system tables one revision below, exactly at and well above 0x00020046, and
// checks that the legacy interrupt protocol gets installed from 0x00020046 upwards.
class RevisionVariantTest : public test::FirmwareTest {};

TEST_F(RevisionVariantTest, OlderTableIsRefusedBeforeAnyConstructor) {
  StartPlatform({.system_table_revision = 0x00020045});
  EXPECT_EQ(RunEntry(), EFI_INCOMPATIBLE_VERSION);
  // Null globals and empty logs show that the refusal came before start-up work.
  EXPECT_EQ(gBS, nullptr);
  EXPECT_EQ(gST, nullptr);
  EXPECT_TRUE(Dxe().Log().Calls().empty());
  EXPECT_TRUE(StatusCode().Records().empty());
}

TEST_F(RevisionVariantTest, EqualOrNewerTableStarts) {
  for (uint32_t revision : {0x00020046u, 0x00020064u}) {
    StartPlatform({.system_table_revision = revision});
    EXPECT_EQ(RunEntry(), EFI_SUCCESS) << std::hex << revision;
    EXPECT_EQ(LegacyInterruptProtocols(P()).size(), 1u);
  }
}

}  // namespace
