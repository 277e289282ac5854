// A build with an unload handler.
#include "Guid/Guids.h"
#include "Library/DebugSupportLib/DebugLevelInternal.h"
#include "Protocol/DebugMask.h"
#include "Protocol/LoadedImage.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

class UnloadVariantTest : public test::FirmwareTest {};

TEST_F(UnloadVariantTest, EntryInstallsTheUnloadHandler) {
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(P().LoadedImage(image_handle_)->Unload, &DriverImageUnload);
  EXPECT_EQ(DriverImageUnload(image_handle_), EFI_SUCCESS);
}

// Unloading runs the library destructors: the debug level control takes its
// debug mask protocol off the image handle again.
TEST_F(UnloadVariantTest, UnloadRunsTheLibraryDestructors) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_EQ(Dxe().FindProtocol(image_handle_, gDebugMaskProtocolGuid), &mDebugMaskProtocol);
  EXPECT_EQ(P().LoadedImage(image_handle_)->Unload(image_handle_), EFI_SUCCESS);
  EXPECT_EQ(Dxe().FindProtocol(image_handle_, gDebugMaskProtocolGuid), nullptr);
  EXPECT_EQ(Dxe().Log().CountOf("UninstallMultipleProtocolInterfaces", gDebugMaskProtocolGuid), 1u);
  EXPECT_EQ(Assertions(), std::vector<test::Assertion>{});
}

// A destructor that fails is reported at its place in the order, and the
// unload still succeeds: there is nothing the image could do about it.
TEST_F(UnloadVariantTest, FailingDestructorOnUnloadIsAStatusAssertion) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  Dxe().Faults().FailCallsWithGuid("UninstallMultipleProtocolInterfaces", gDebugMaskProtocolGuid, EFI_ACCESS_DENIED);
  EXPECT_EQ(DriverImageUnload(image_handle_), EFI_SUCCESS);
  EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{
                              {"LegacyInterrupt/Dxe/LegacyInterrupt/DEBUG/AutoGen", 447, "!EFI_ERROR (Status)"}}));
  EXPECT_EQ(Dxe().FindProtocol(image_handle_, gDebugMaskProtocolGuid), &mDebugMaskProtocol);
}

TEST_F(UnloadVariantTest, MissingLoadedImageProtocolIsAStatusAssertion) {
  Dxe().Faults().FailCallsWithGuid("HandleProtocol", gEfiLoadedImageProtocolGuid, EFI_UNSUPPORTED);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(P().LoadedImage(image_handle_)->Unload, nullptr);
  EXPECT_EQ(
      Assertions(),
      (std::vector<test::Assertion>{{"Library/UefiDriverEntryPoint/DriverEntryPoint", 126, "!EFI_ERROR (Status)"}}));
  EXPECT_EQ(LegacyInterruptProtocols(P()).size(), 1u);
}

}  // namespace
