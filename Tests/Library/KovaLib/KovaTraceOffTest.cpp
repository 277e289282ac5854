// The shipped build: the trace is not built in, so a trace call neither
// reads the control port nor writes the serial port, whatever the byte says.
#include "Emulator/Device/Uart16550.h"
#include "Library/KovaTraceLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

class KovaTraceOffTest : public test::FirmwareTest {};

TEST_F(KovaTraceOffTest, TraceCallTouchesNothing) {
  KOVA_ADDRESS lpc{};
  lpc.Pcie.Address = 31u << 15;
  lpc.Attribute = 0x200;
  const uint32_t id = 0x9D438086;
  Device().SetTraceControl(0xFD);
  Device().ClearLog();
  for (uint8_t op = 0; op < 4; op++) {
    KovaTrace(&lpc, 0x800F8000, op, &id, nullptr);
  }
  EXPECT_TRUE(Device().Log().empty());
  EXPECT_EQ(Device().Uart().Output(), "");
}

}  // namespace
