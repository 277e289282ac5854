// The image variant with the register access trace built in starts like the
// shipped one. No code in the image makes a traced access yet, so even with
// every trace bit set the control port is not read and the serial port
// stays silent.
#include "Emulator/Device/Uart16550.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

class ImageTraceVariantTest : public test::ImageTest {};

TEST_F(ImageTraceVariantTest, StartsWithTheTraceBuiltIn) {
  Boot({.trace_control = 0xFD});
  emu::HostedImage &image = Load(LI_IMAGE_TRACE_PATH);
  EXPECT_EQ(Start(image), EFI_SUCCESS);
  EXPECT_EQ(Console(), test::expect::kStartupConsole);
  ASSERT_EQ(platform_->LegacyInterruptProtocols().size(), 1u);
  for (const emu::Access &access : platform_->Device().Log()) {
    EXPECT_FALSE(access.space == emu::AccessSpace::Port && access.address == 0x81) << access;
  }
  EXPECT_EQ(platform_->Device().Uart().Output(), "");
}

}  // namespace
