// Start-up of the real image on several platforms.
#include "Guid/Guids.h"
#include "Tests/Integration/ImageFixture.h"

namespace {

class ImageStartupTest : public test::ImageTest {};

TEST_F(ImageStartupTest, ImageIsARelocatedBootServiceDriver) {
  Boot();
  emu::HostedImage &image = Load();
  EXPECT_EQ(image.image.Machine(), 0x8664);
  EXPECT_EQ(image.image.Subsystem(), 0xB);
  EXPECT_NE(image.image.Base(), image.image.PreferredBase());
  EXPECT_GT(image.image.RelocationsApplied(), 0u);
  const std::string &pdb = image.image.PdbPath();
  ASSERT_GE(pdb.size(), 19u);
  EXPECT_EQ(pdb.substr(pdb.size() - 19), "LegacyInterrupt.pdb");
}

TEST_F(ImageStartupTest, DefaultPlatform) {
  Boot();
  emu::HostedImage &image = Load();
  EXPECT_EQ(Start(image), EFI_SUCCESS);
  EXPECT_EQ(Console(), "LegacyInterruptInstall() Start\nLegacyInterruptInstall() End\n");
  ASSERT_EQ(platform_->LegacyInterruptProtocols().size(), 1u);
  // The protocol instance is the image's own static data.
  EXPECT_TRUE(image.image.Contains(reinterpret_cast<uintptr_t>(platform_->LegacyInterruptProtocols()[0])));
  // Every record carries the image's file GUID as its caller.
  for (const emu::StatusCodeRecord &record : platform_->StatusCode().Records()) {
    ASSERT_TRUE(record.caller.has_value());
    EXPECT_TRUE(CompareGuid(*record.caller, gLegacyInterruptFileGuid));
  }
  EXPECT_EQ(platform_->LoadedImage(image.handle)->Unload, nullptr);
  EXPECT_TRUE(platform_->Dxe().Log().Unsupported().empty());
}

TEST_F(ImageStartupTest, MissingHobListGivesThreeAssertionsAndStillInstalls) {
  Boot({.hob_list = false});
  EXPECT_EQ(Start(Load()), EFI_SUCCESS);
  EXPECT_EQ(Console(),
            "\nASSERT_EFI_ERROR (Status = Not Found)\n"
            "ASSERT [LegacyInterrupt] Library/DxeHobLib/HobLib(49): !EFI_ERROR (Status)\n"
            "ASSERT [LegacyInterrupt] Library/DxeHobLib/HobLib(50): mHobList != ((void *) 0)\n"
            "\nASSERT_EFI_ERROR (Status = Not Found)\n"
            "ASSERT [LegacyInterrupt] LegacyInterrupt/Dxe/LegacyInterrupt/DEBUG/AutoGen(405): !EFI_ERROR (Status)\n"
            "LegacyInterruptInstall() Start\n"
            "LegacyInterruptInstall() End\n");
  EXPECT_EQ(platform_->LegacyInterruptProtocols().size(), 1u);
}

TEST_F(ImageStartupTest, InstallFailureIsReturnedAndLeavesNothingInstalled) {
  Boot();
  emu::HostedImage &image = Load();
  platform_->Dxe().Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", gEfiLegacyInterruptProtocolGuid,
                                              EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(image), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform_->LegacyInterruptProtocols().empty());
  EXPECT_EQ(Console(),
            "LegacyInterruptInstall() Start\n"
            "\nASSERT_EFI_ERROR (Status = Out of Resources)\n"
            "ASSERT [LegacyInterrupt] LegacyInterrupt/Dxe/LegacyInterrupt(189): !EFI_ERROR (Status)\n"
            "LegacyInterruptInstall() End\n");
  // Reporting borrowed pool and gave it all back; what stays is the TSC
  // frequency record, which outlives the image by design.
  EXPECT_EQ(platform_->Dxe().Mem().PoolBlocksHeld(), 1u);
  EXPECT_TRUE(platform_->PublishedTscFrequency().has_value());
}

TEST_F(ImageStartupTest, SecondInstanceHasItsOwnStateAndSaysTheProtocolExists) {
  Boot();
  emu::HostedImage &first = Load();
  emu::HostedImage &second = Load();
  EXPECT_NE(first.image.Base(), second.image.Base());
  EXPECT_EQ(Start(first), EFI_SUCCESS);
  platform_->StatusCode().Clear();
  EXPECT_EQ(Start(second), EFI_SUCCESS);
  EXPECT_EQ(Console(),
            "LegacyInterruptInstall() Start\n"
            "ASSERT [LegacyInterrupt] LegacyInterrupt/Dxe/LegacyInterrupt(178): &gEfiLegacyInterruptProtocolGuid "
            "already installed in database\n"
            "LegacyInterruptInstall() End\n");
  auto protocols = platform_->LegacyInterruptProtocols();
  ASSERT_EQ(protocols.size(), 2u);
  EXPECT_TRUE(first.image.Contains(reinterpret_cast<uintptr_t>(protocols[0])));
  EXPECT_TRUE(second.image.Contains(reinterpret_cast<uintptr_t>(protocols[1])));
}

TEST_F(ImageStartupTest, WithoutAStatusCodeProtocolReportsAreDroppedAndLookedForEachTime) {
  Boot({.hob_list = false, .status_code_protocol = false});
  EXPECT_EQ(Start(Load()), EFI_SUCCESS);
  EXPECT_TRUE(platform_->StatusCode().Records().empty());
  // 3 assertions with 2 status messages, then Start and End: 7 lookups.
  EXPECT_EQ(platform_->Dxe().Log().CountOf("LocateProtocol", gEfiStatusCodeRuntimeProtocolGuid), 7u);
}

TEST_F(ImageStartupTest, BreakpointVariantReportsEachInt3AndCarriesOn) {
  Boot({.hob_list = false});
  emu::HostedImage &image = Load(LI_IMAGE_MASK17_PATH);
  EXPECT_EQ(Start(image), EFI_SUCCESS);
  ASSERT_EQ(host_->Breakpoints().size(), 3u);
  for (const std::string &where : host_->Breakpoints()) {
    EXPECT_EQ(where.rfind("LegacyInterrupt.efi+0x", 0), 0u) << where;
  }
  EXPECT_EQ(platform_->LegacyInterruptProtocols().size(), 1u);
}

}  // namespace
