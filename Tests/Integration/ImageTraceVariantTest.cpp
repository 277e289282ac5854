// The image variant with the register access trace built in. It starts like
// the shipped one: start-up makes no traced access, so even with every trace
// bit set the control port is not read and the serial port stays silent.
// The first WritePirq resolves the LPC function's address through the KOVA
// table for the write gate, and that resolution is traced.
#include <algorithm>

#include "Emulator/Device/Uart16550.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

class ImageTraceVariantTest : public test::ImageTest {
 protected:
  EFI_LEGACY_INTERRUPT_PROTOCOL *StartTraceImage(uint8_t control) {
    Boot({.trace_control = control});
    EXPECT_EQ(Start(Load(LI_IMAGE_TRACE_PATH)), EFI_SUCCESS);
    EXPECT_EQ(platform_->LegacyInterruptProtocols().size(), 1u);
    return platform_->LegacyInterruptProtocols().at(0);
  }
  // Port accesses of the trace: the control byte and the serial port.
  std::vector<emu::Access> TracePortAccesses() {
    std::vector<emu::Access> out;
    for (const emu::Access &access : emu::WithoutSites(platform_->Device().Log())) {
      if (access.space == emu::AccessSpace::Port && (access.address == 0x81 || access.address >= 0x3F8) &&
          access.address <= 0x3FF) {
        out.push_back(access);
      }
    }
    return out;
  }
};

TEST_F(ImageTraceVariantTest, StartsWithTheTraceBuiltIn) {
  StartTraceImage(0xFD);
  EXPECT_EQ(Console(), test::expect::kStartupConsole);
  EXPECT_TRUE(TracePortAccesses().empty());
  EXPECT_EQ(platform_->Device().Uart().Output(), "");
}

// The gate's address resolution prints one GetAddr line; the control byte
// is read for it, and once the series is kept later writes trace nothing.
TEST_F(ImageTraceVariantTest, FirstWriteTracesTheLpcFunctionsAddress) {
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = StartTraceImage(0xFD);
  platform_->Device().ClearLog();
  EXPECT_EQ(Guarded([&] { return protocol->WritePirq(protocol, 1, 0x0A); }), EFI_SUCCESS);
  EXPECT_EQ(Guarded([&] { return protocol->WritePirq(protocol, 2, 0x0B); }), EFI_SUCCESS);
  const std::string line =
      "[KOVA TRACE] GetAddr DWord Seg:0  Bus:0  Dev:1f  Func:0  Offset:0 Physical Address: 0x800f8000 \n";
  EXPECT_EQ(platform_->Device().Uart().Output(), line);
  std::vector<emu::Access> ports = TracePortAccesses();
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports.front(), emu::Access::PortRead(0x81, 1, 0xFD));
  EXPECT_EQ(std::count(ports.begin(), ports.end(), emu::Access::PortRead(0x81, 1, 0xFD)), 1);
  EXPECT_EQ(platform_->PirqRoutes()[1], 0x0A);
  EXPECT_EQ(platform_->PirqRoutes()[2], 0x0B);
}

// Control byte 0: the byte is read, nothing is printed.
TEST_F(ImageTraceVariantTest, ControlByteZeroPrintsNothing) {
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = StartTraceImage(0x00);
  platform_->Device().ClearLog();
  EXPECT_EQ(Guarded([&] { return protocol->WritePirq(protocol, 1, 0x0A); }), EFI_SUCCESS);
  EXPECT_EQ(TracePortAccesses(), std::vector<emu::Access>{emu::Access::PortRead(0x81, 1, 0x00)});
  EXPECT_EQ(platform_->Device().Uart().Output(), "");
}

}  // namespace
