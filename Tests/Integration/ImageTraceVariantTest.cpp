// The image variant with the register access trace built in. It starts like
// the shipped one: start-up makes no traced access, so even with every trace
// bit set the control port is not read and the serial port stays silent.
// The first WritePirq resolves the LPC function's address through the KOVA
// table for the write gate, and that resolution is traced.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Device/Uart16550.h"
#include "Tests/Integration/EfiRunProcess.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

class ImageTraceVariantTest : public test::ImageTest {
 protected:
  EFI_LEGACY_INTERRUPT_PROTOCOL *StartTraceImage(uint8_t control, bool serial_stuck = false) {
    Boot({.trace_control = control, .serial_stuck = serial_stuck});
    EXPECT_EQ(Start(Load(LI_IMAGE_TRACE_PATH)), EFI_SUCCESS);
    EXPECT_EQ(LegacyInterruptProtocols(*platform_).size(), 1u);
    return LegacyInterruptProtocols(*platform_).at(0);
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
  EXPECT_EQ(PirqRoutes(*platform_)[1], 0x0A);
  EXPECT_EQ(PirqRoutes(*platform_)[2], 0x0B);
}

// Control byte 0: the byte is read, nothing is printed.
TEST_F(ImageTraceVariantTest, ControlByteZeroPrintsNothing) {
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = StartTraceImage(0x00);
  platform_->Device().ClearLog();
  EXPECT_EQ(Guarded([&] { return protocol->WritePirq(protocol, 1, 0x0A); }), EFI_SUCCESS);
  EXPECT_EQ(TracePortAccesses(), std::vector<emu::Access>{emu::Access::PortRead(0x81, 1, 0x00)});
  EXPECT_EQ(platform_->Device().Uart().Output(), "");
}

// A serial port whose transmitter never reports empty: the GetAddr line's
// every byte waits its 10000 line status reads and is dropped, no byte is
// written to the transmit register, and the write and the boot go on.
// The 570,000 trapped port reads take about two seconds; the watchdog is
// set far above that, so that no load makes the call look hung, while a
// wait without end is still stopped.
constexpr std::chrono::milliseconds kStuckSerialTimeout{120000};
constexpr size_t kPollsPerByte = 10000;
constexpr std::string_view kShortGetAddrLine = "[KOVA TRACE] GetAddr DWord Physical Address: 0x800f8000 \n";

TEST_F(ImageTraceVariantTest, StuckSerialPortDropsTheLineAndTheWriteGoesOn) {
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = StartTraceImage(0x15, /*serial_stuck=*/true);
  host_->SetTimeout(kStuckSerialTimeout);
  platform_->Device().ClearLog();
  EXPECT_EQ(Guarded([&] { return protocol->WritePirq(protocol, 1, 0x0A); }), EFI_SUCCESS);
  EXPECT_EQ(Guarded([&] { return protocol->WritePirq(protocol, 2, 0x0B); }), EFI_SUCCESS);
  std::vector<emu::Access> expected = {emu::Access::PortRead(0x81, 1, 0x15)};
  expected.insert(expected.end(), kShortGetAddrLine.size() * kPollsPerByte, emu::Access::PortRead(0x3FD, 1, 0x00));
  EXPECT_EQ(TracePortAccesses(), expected);
  EXPECT_EQ(platform_->Device().Uart().Output(), "");
  EXPECT_EQ(platform_->Device().Uart().BytesWrittenWhileBusy(), 0u);
  EXPECT_EQ(PirqRoutes(*platform_)[1], 0x0A);
  EXPECT_EQ(PirqRoutes(*platform_)[2], 0x0B);
}

// The same through efi-run's --serial-stuck, as a user runs it: the setting
// is shown, the access log has the bounded wait of every byte and no
// transmit write, the write succeeds and nothing reaches the serial console.
TEST(ImageTraceVariantCli, StuckSerialPortIsShownAndTheRunGoesOn) {
  test::CliRun run =
      test::RunEfiRun(std::string("--serial-stuck --trace-control 0x15 --trace --timeout ") +
                      std::to_string(kStuckSerialTimeout.count()) + " --write-pirq 1=0x0A " + LI_IMAGE_TRACE_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\nefi-run: serial: transmitter stuck, never reports empty\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nconsumer: WritePirq(1, 0x0A): Success\n"), std::string::npos);
  EXPECT_EQ(run.out.find("---- serial"), std::string::npos);
  const std::vector<std::string> control = test::LinesStarting(run.out, "trace: port read1 0x81 ");
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].rfind("trace: port read1 0x81 -> 0x15 ", 0), 0u) << control[0];
  EXPECT_EQ(test::LinesStarting(run.out, "trace: port read1 0x3FD -> 0x00 ").size(),
            kShortGetAddrLine.size() * kPollsPerByte);
  EXPECT_EQ(test::LinesStarting(run.out, "trace: port read1 0x3FD ").size(), kShortGetAddrLine.size() * kPollsPerByte)
      << "no status read found it empty";
  EXPECT_TRUE(test::LinesStarting(run.out, "trace: port write1 0x3F8 ").empty());
}

}  // namespace
