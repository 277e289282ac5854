// A build without debug-only code (mask 0x03): the gate is not consulted, so
// nothing is refused and the PCH series is never read.
#include "Library/PchPcrLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using emu::Access;

class PchPcrWriteGateOffTest : public test::FirmwareTest {};

TEST_F(PchPcrWriteGateOffTest, SbiRegistersGoThroughTheWindowUnasked) {
  static_assert((PcdDebugPropertyMask & 0x04) == 0, "built without debug-only code");
  RunConstructors();
  Device().ClearLog();
  EXPECT_TRUE(PchPcrWriteAllowed(0x90, 0x0000));
  EXPECT_TRUE(PchPcrWriteAllowed(0xAF, 0x6C));
  EXPECT_EQ(PchPcrWrite(0xAF, 0x6C, 4, 0xDEADBEEF), EFI_SUCCESS);
  EXPECT_EQ(PchPcrWriteByte(0x90, 0x0001, 0x5A), EFI_SUCCESS);
  EXPECT_EQ(Device().Log(), (std::vector<Access>{
                                Access::Write(0xFDAF006C, 4, 0xDEADBEEF),
                                Access::Read(0xFDC73418, 4, 0),
                                Access::Write(0xFD900001, 1, 0x5A),
                                Access::Read(0xFDC73418, 4, 0),
                            }));
  EXPECT_TRUE(StatusCode().Records().empty());
}

}  // namespace
