// A build that sends progress and error codes but no debug codes: debug
// messages go nowhere, assertions still go out.
#include "Library/DebugLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

class ClassGateTest : public test::FirmwareTest {};

TEST_F(ClassGateTest, DebugCodesAreNotSent) {
  RunConstructors();
  StatusCode().Clear();
  Dxe().Log().Clear();
  DebugPrint(DEBUG_ERROR, "never seen\n");
  uint8_t byte = 0;
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, &byte, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Dxe().Log().CountOf("LocateProtocol"), 0u);  // gated before any lookup
  DebugAssert("File", 3, "Cond");
  EXPECT_EQ(Console(), "ASSERT [LegacyInterrupt] File(3): Cond\n");
}

}  // namespace
