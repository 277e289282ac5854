// Start-up of the real image on several platforms.
#include "Guid/Guids.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

// Runs the driver's entry point against an emulated platform and judges it by what it leaves
// behind: the returned status, the console text, the device access log and the protocol database.
// Boot comes first, and its options decide what the platform offers; Load then gives a
// HostedImage, which Start runs. Results are read back through platform_ and host_, so a test that
// starts two images sees the traces of both unless it clears them in between.
class ImageStartupTest : public test::ImageTest {};

TEST_F(ImageStartupTest, ImageIsARelocatedBootServiceDriver) {
  Boot();
  emu::HostedImage &image = Load();
  EXPECT_EQ(image.image.Machine(), 0x8664);
  EXPECT_EQ(image.image.Subsystem(), 0xB);
  // The bases must differ for the relocation count to mean anything: an image at its preferred
  // base needs no fixups.
  EXPECT_NE(image.image.Base(), image.image.PreferredBase());
  EXPECT_GT(image.image.RelocationsApplied(), 0u);
  const std::string &pdb = image.image.PdbPath();
  // The expected name is 19 characters, 15 plus the extension's 4. With a shorter path, size() -
  // 19 would wrap to a huge position and substr would throw, so the test stops here first.
  ASSERT_GE(pdb.size(), 19u);
  EXPECT_EQ(pdb.substr(pdb.size() - 19), "LegacyInterrupt.pdb");
}

TEST_F(ImageStartupTest, DefaultPlatform) {
  Boot();
  emu::HostedImage &image = Load();
  EXPECT_EQ(Start(image), EFI_SUCCESS);
  EXPECT_EQ(Console(), test::expect::kStartupConsole);
  // The same accesses as the host build's, every one made by the image itself.
  test::expect::ExpectCalibration(platform_->Device().Log(), test::expect::CalibrationDecodingOn(0));
  for (const emu::Access &access : platform_->Device().Log()) {
    ASSERT_NE(access.site.image, nullptr) << access;
    EXPECT_STREQ(access.site.image, "LegacyInterrupt.efi");
    EXPECT_LT(access.site.offset, image.image.Size()) << access;
  }
  ASSERT_EQ(LegacyInterruptProtocols(*platform_).size(), 1u);
  // The protocol instance is the image's own static data.
  EXPECT_TRUE(image.image.Contains(reinterpret_cast<uintptr_t>(LegacyInterruptProtocols(*platform_)[0])));
  // Every record carries the image's file GUID as its caller.
  for (const emu::StatusCodeRecord &record : platform_->StatusCode().Records()) {
    ASSERT_TRUE(record.caller.has_value());
    EXPECT_TRUE(CompareGuid(*record.caller, gLegacyInterruptFileGuid));
  }
  EXPECT_EQ(platform_->LoadedImage(image.handle)->Unload, nullptr);
  EXPECT_TRUE(platform_->Dxe().Log().Unsupported().empty());
}

TEST_F(ImageStartupTest, VirtualClockPlatformStartsTheSame) {
  Boot({.clock = emu::ClockKind::Virtual});
  EXPECT_EQ(Start(Load()), EFI_SUCCESS);
  EXPECT_EQ(Console(), test::expect::kStartupConsole);
  test::expect::ExpectCalibration(platform_->Device().Log(), test::expect::CalibrationDecodingOn(0));
}

TEST_F(ImageStartupTest, MissingHobListGivesThreeAssertionsAndStillInstalls) {
  Boot({.hob_list = false});
  EXPECT_EQ(Start(Load()), EFI_SUCCESS);
  EXPECT_EQ(Console(), test::expect::kNoHobListConsole);
  EXPECT_EQ(LegacyInterruptProtocols(*platform_).size(), 1u);
}

TEST_F(ImageStartupTest, InstallFailureIsReturnedAndLeavesNothingInstalled) {
  Boot();
  emu::HostedImage &image = Load();
  platform_->Dxe().Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", gEfiLegacyInterruptProtocolGuid,
                                              EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(image), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(LegacyInterruptProtocols(*platform_).empty());
  EXPECT_EQ(Console(), test::expect::kInstallFailureConsole);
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
  auto protocols = LegacyInterruptProtocols(*platform_);
  ASSERT_EQ(protocols.size(), 2u);
  EXPECT_TRUE(first.image.Contains(reinterpret_cast<uintptr_t>(protocols[0])));
  EXPECT_TRUE(second.image.Contains(reinterpret_cast<uintptr_t>(protocols[1])));
}

TEST_F(ImageStartupTest, WithoutAStatusCodeProtocolReportsAreDroppedAndLookedForEachTime) {
  // Leaving out the HOB list as well gives the driver more to report than Start and End. If it
  // remembered the first failed lookup, the count below would be 1.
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
  EXPECT_EQ(LegacyInterruptProtocols(*platform_).size(), 1u);
}

}  // namespace
