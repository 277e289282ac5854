// A build with an unload handler.
#include "Protocol/LoadedImage.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

class UnloadVariantTest : public test::FirmwareTest {};

TEST_F(UnloadVariantTest, EntryInstallsTheUnloadHandler) {
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(P().LoadedImage(image_handle_)->Unload, &DriverImageUnload);
  EXPECT_EQ(DriverImageUnload(image_handle_), EFI_SUCCESS);
}

TEST_F(UnloadVariantTest, MissingLoadedImageProtocolIsAStatusAssertion) {
  Dxe().Faults().FailCallsWithGuid("HandleProtocol", gEfiLoadedImageProtocolGuid, EFI_UNSUPPORTED);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(P().LoadedImage(image_handle_)->Unload, nullptr);
  EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{
                              {"Library/UefiDriverEntryPoint/DriverEntryPoint", 126, "!EFI_ERROR (Status)"}}));
  EXPECT_EQ(P().LegacyInterruptProtocols().size(), 1u);
}

}  // namespace
