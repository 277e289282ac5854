// The platform's protocol members as a driver calls them: logged in the DXE
// core's call log under "<Protocol>.<Member>", and failed there with no
// effect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Guid/S3BootScriptTable.h"
#include "Guid/SmmLockBox.h"
#include "Protocol/StatusCode.h"

namespace {

// Arms a fault in the DXE core's injector, calls a protocol member as a driver would, and then
// checks the returned status, the state the call would have changed and the call count in the log.
// The fixture's one Platform owns the protocols, the injector and the log, and gtest builds a new
// one for each test, so armed faults and counts don't carry over. A fault has to be armed before
// the call it is meant to hit.
class ProtocolFaultTest : public ::testing::Test {
 protected:
  emu::Platform platform_;
  emu::FaultInjector &Faults() { return platform_.Dxe().Faults(); }
  const emu::CallLog &Log() { return platform_.Dxe().Log(); }
};

TEST_F(ProtocolFaultTest, FailedPcdSetChangesNothingAndGetsAreLoggedButCannotFail) {
  EFI_PCD_PROTOCOL *pcd = platform_.Pcd().Protocol();
  // Armed by token space GUID rather than by call number, so the match depends on the GUID the
  // caller passes to Set64.
  Faults().FailCallsWithGuid("Pcd.Set64", gS3BootScriptTokenSpaceGuid, EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Set64(&gS3BootScriptTokenSpaceGuid, 0x30000, 0x1000), EFI_INVALID_PARAMETER);
  // Still 0: the 0x1000 of the refused set was not stored.
  EXPECT_EQ(pcd->Get64(&gS3BootScriptTokenSpaceGuid, 0x30000), 0u);
  EXPECT_EQ(Log().CountOf("Pcd.Set64", gS3BootScriptTokenSpaceGuid), 1u);
  EXPECT_EQ(Log().CountOf("Pcd.Get64", gS3BootScriptTokenSpaceGuid), 1u);
  // Get64 returns the value itself and has no status to carry an error, so arming it throws. So
  // does Get65, which names no member; a mistyped name can't leave a fault that silently never
  // fires.
  EXPECT_THROW(Faults().FailNthCall("Pcd.Get64", 1, EFI_NOT_FOUND), std::invalid_argument);
  EXPECT_THROW(Faults().FailNthCall("Pcd.Get65", 1, EFI_NOT_FOUND), std::invalid_argument);
}

TEST_F(ProtocolFaultTest, FailedReportReachesNoListenerAndTheNextOneDoes) {
  Faults().FailNthCall("StatusCode.ReportStatusCode", 1, EFI_DEVICE_ERROR);
  EFI_STATUS_CODE_PROTOCOL *protocol = platform_.StatusCode().Protocol();
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE(platform_.StatusCode().Records().empty());
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 2, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(platform_.StatusCode().Records().size(), 1u);
  EXPECT_EQ(platform_.StatusCode().Records()[0].value, 2u);
  EXPECT_EQ(Log().CountOf("StatusCode.ReportStatusCode"), 2u);
}

TEST_F(ProtocolFaultTest, FailedCommunicateRunsNoHandler) {
  std::vector<uint8_t> body;
  platform_.Communication().Register(gLockBoxCommunicationGuid, [&](void *data, uint64_t size) {
    body.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    return EFI_SUCCESS;
  });
  uint8_t message[24 + 4] = {};
  std::memcpy(message, &gLockBoxCommunicationGuid, sizeof(EFI_GUID));
  // The header is a 16-byte GUID and a 64-bit length, 24 bytes in all, so byte 16 is the low byte
  // of the length and the 4 data bytes start at 24.
  message[16] = 4;  // MessageLength
  UINTN size = sizeof(message);
  EFI_SMM_COMMUNICATION_PROTOCOL *protocol = platform_.Communication().Protocol();
  Faults().FailNthCall("SmmCommunication.Communicate", 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(protocol->Communicate(protocol, message, &size), EFI_ACCESS_DENIED);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(protocol->Communicate(protocol, message, &size), EFI_SUCCESS);
  // The handler gets the 4 data bytes, not the whole 28-byte message.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(Log().CountOf("SmmCommunication.Communicate"), 2u);
}

TEST_F(ProtocolFaultTest, SmmBaseAnswersCanFail) {
  EFI_SMM_BASE2_PROTOCOL *base = platform_.Smm().Base2();
  Faults().FailNthCall("SmmBase2.InSmm", 1, EFI_INVALID_PARAMETER);
  // 7 is neither TRUE nor FALSE, so an output the failed call wrote to would show.
  BOOLEAN in_smm = 7;
  EXPECT_EQ(base->InSmm(base, &in_smm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(in_smm, 7);  // untouched
  EXPECT_EQ(base->InSmm(base, &in_smm), EFI_SUCCESS);
  EXPECT_EQ(in_smm, FALSE);
  EXPECT_EQ(Log().CountOf("SmmBase2.InSmm"), 2u);
}

}  // namespace
