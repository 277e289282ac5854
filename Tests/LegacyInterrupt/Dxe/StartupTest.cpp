// The entry point and the start-up order of the host build.
#include "Guid/Guids.h"
#include "Guid/S3BootScriptTable.h"
#include "LegacyInterrupt/Dxe/LegacyInterrupt.h"
#include "Library/DebugSupportLib/DebugLevelInternal.h"
#include "Protocol/DebugMask.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmPhases.h"
#include "Protocol/StatusCode.h"
#include "Tests/Support/Expectations.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using test::Assertion;

constexpr char kAutoGen[] = "LegacyInterrupt/Dxe/LegacyInterrupt/DEBUG/AutoGen";

class StartupTest : public test::FirmwareTest {};

TEST_F(StartupTest, DefaultPlatformStartsAndInstallsOnANewHandle) {
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(gImageHandle, image_handle_);
  EXPECT_EQ(gST, P().SystemTable());
  EXPECT_EQ(gBS, P().SystemTable()->BootServices);
  EXPECT_EQ(gRT, P().SystemTable()->RuntimeServices);
  EXPECT_EQ(mHobList, P().HobList());
  ASSERT_NE(mInterruptRouterHandle, nullptr);
  EXPECT_NE(mInterruptRouterHandle, image_handle_);
  EXPECT_EQ(Dxe().FindProtocol(mInterruptRouterHandle, gEfiLegacyInterruptProtocolGuid), &mInterruptRouterProtocol);
  EXPECT_TRUE(Assertions().empty());
  EXPECT_EQ(Console(), test::expect::kStartupConsole);
  // Start-up touches the platform only to calibrate the TSC.
  test::expect::ExpectCalibration(Device().Log(), test::expect::CalibrationDecodingOn(0));
  // The loaded image protocol is left alone without unload handlers.
  EXPECT_EQ(P().LoadedImage(image_handle_)->Unload, nullptr);
  EXPECT_EQ(Dxe().Log().CountOf("HandleProtocol", gEfiLoadedImageProtocolGuid), 0u);
  // The debug mask protocol sits on the image handle.
  EXPECT_EQ(Dxe().FindProtocol(image_handle_, gDebugMaskProtocolGuid), &mDebugMaskProtocol);
  EXPECT_TRUE(Dxe().Log().Unsupported().empty());
}

// The host build starts the module many times in one process: after the
// fixture's reset, every library is as a freshly loaded image has it, and a
// second start on a new platform talks only to that platform.
TEST_F(StartupTest, RestartOnANewPlatformStartsFromFreshModuleState) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  StartPlatform();
  EXPECT_EQ(gImageHandle, nullptr);
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
  EXPECT_EQ(gRT, nullptr);
  EXPECT_EQ(mHobList, nullptr);
  EXPECT_EQ(mInterruptRouterHandle, nullptr);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x8800004Fu);  // the build default, nothing read yet
  EXPECT_FALSE(mDebugLevelSettled);

  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(gST, P().SystemTable());
  EXPECT_EQ(mHobList, P().HobList());
  EXPECT_EQ(LegacyInterruptProtocols(P()).size(), 1u);
  EXPECT_EQ(Dxe().Log().CountOf("GetVariable"), 1u);  // the level is read again, from this platform
  EXPECT_EQ(Dxe().Log().CountOf("LocateProtocol", gEfiStatusCodeRuntimeProtocolGuid), 1u);
  EXPECT_EQ(Console(), "LegacyInterruptInstall() Start\nLegacyInterruptInstall() End\n");
}

TEST_F(StartupTest, MissingHobListIsThreeAssertionsAndStartUpGoesOn) {
  StartPlatform({.hob_list = false});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(mHobList, nullptr);
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{
                              {"Library/DxeHobLib/HobLib", 49, "!EFI_ERROR (Status)"},
                              {"Library/DxeHobLib/HobLib", 50, "mHobList != ((void *) 0)"},
                              {kAutoGen, 405, "!EFI_ERROR (Status)"},
                          }));
  EXPECT_EQ(Console(), test::expect::kNoHobListConsole);
  EXPECT_EQ(LegacyInterruptProtocols(P()).size(), 1u);
}

TEST_F(StartupTest, VirtualClockPlatformStartsTheSame) {
  StartPlatform({.clock = emu::ClockKind::Virtual});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Console(), test::expect::kStartupConsole);
  test::expect::ExpectCalibration(Device().Log(), test::expect::CalibrationDecodingOn(0));
}

TEST_F(StartupTest, InstallFailureIsTheImageResult) {
  Dxe().Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", gEfiLegacyInterruptProtocolGuid,
                                   EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunEntry(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(LegacyInterruptProtocols(P()).empty());
  EXPECT_EQ(mInterruptRouterHandle, nullptr);
  EXPECT_EQ(Assertions(),
            (std::vector<Assertion>{{"LegacyInterrupt/Dxe/LegacyInterrupt", 189, "!EFI_ERROR (Status)"}}));
  EXPECT_EQ(Console(), test::expect::kInstallFailureConsole);
}

TEST_F(StartupTest, SecondInstanceIsReportedAndInstalledAnyway) {
  EFI_HANDLE other = nullptr;
  EFI_LEGACY_INTERRUPT_PROTOCOL someone_elses{};
  ASSERT_EQ(Dxe().InstallProtocol(&other, gEfiLegacyInterruptProtocolGuid, &someone_elses), EFI_SUCCESS);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{{"LegacyInterrupt/Dxe/LegacyInterrupt", 178,
                                                   "&gEfiLegacyInterruptProtocolGuid already installed in database"}}));
  EXPECT_EQ(LegacyInterruptProtocols(P()).size(), 2u);
  EXPECT_NE(mInterruptRouterHandle, other);
}

TEST_F(StartupTest, ServicesAreCalledInStartUpOrder) {
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  const std::vector<std::pair<EFI_GUID, std::string>> protocols = {
      {gEfiSmmBase2ProtocolGuid, "SmmBase2"},
      {gEfiPcdProtocolGuid, "Pcd"},
      {gEfiDxeSmmReadyToLockProtocolGuid, "DxeSmmReadyToLock"},
      {gEfiStatusCodeRuntimeProtocolGuid, "StatusCode"},
      {gEfiLegacyInterruptProtocolGuid, "LegacyInterrupt"},
  };
  std::vector<std::string> services;
  for (const emu::CallRecord &call : Dxe().Log().Calls()) {
    if (call.service == "RaiseTPL" || call.service == "RestoreTPL" || call.service == "AllocatePool" ||
        call.service == "FreePool") {
      continue;
    }
    std::string name = call.service;
    if (call.service == "LocateProtocol") {
      for (const auto &[guid, protocol] : protocols) {
        if (call.Names(guid)) {
          name += " " + protocol;
        }
      }
    }
    services.push_back(name);
  }
  // The debug level control installs its protocol and reads the level; the
  // TSC calibration publishes its table; the boot script library asks the
  // SMM base whether it runs in SMM, reads its setting through the PCD
  // protocol, creates the shared record, publishes it and registers for the
  // lock (whose first run finds no lock yet), then asks the SMM base twice
  // more and stops there: outside SMM there is no SMM system table. The
  // first debug message looks up the status code protocol; then the check
  // for an earlier router protocol, then the installation, and the second
  // message.
  EXPECT_EQ(services, (std::vector<std::string>{
                          "InstallMultipleProtocolInterfaces",
                          "GetVariable",
                          "InstallConfigurationTable",
                          "LocateProtocol SmmBase2",
                          "SmmBase2.InSmm",
                          "LocateProtocol Pcd",
                          "Pcd.Get64",
                          "AllocatePages",
                          "Pcd.Set64",
                          "CreateEvent",
                          "RegisterProtocolNotify",
                          "SignalEvent",
                          "LocateProtocol DxeSmmReadyToLock",
                          "LocateProtocol SmmBase2",
                          "Pcd.Get64",
                          "LocateProtocol SmmBase2",
                          "SmmBase2.GetSmstLocation",
                          "LocateProtocol StatusCode",
                          "StatusCode.ReportStatusCode",
                          "LocateProtocol LegacyInterrupt",
                          "InstallMultipleProtocolInterfaces",
                          "StatusCode.ReportStatusCode",
                      }));
  EXPECT_EQ(Dxe().Log().CountOf("InstallMultipleProtocolInterfaces", gDebugMaskProtocolGuid), 1u);
}

TEST_F(StartupTest, InstallFailureRunsTheDestructors) {
  Dxe().Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", gEfiLegacyInterruptProtocolGuid,
                                   EFI_DEVICE_ERROR);
  EXPECT_EQ(RunEntry(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Dxe().FindProtocol(image_handle_, gDebugMaskProtocolGuid), nullptr);
  EXPECT_EQ(Dxe().Log().CountOf("UninstallMultipleProtocolInterfaces", gDebugMaskProtocolGuid), 1u);
  // The boot script destructor first: its event closed and its record freed
  // and withdrawn before the debug mask protocol goes.
  std::vector<std::string> services;
  for (const emu::CallRecord &call : Dxe().Log().Calls()) {
    if (call.service == "CloseEvent" || call.service == "FreePages" ||
        call.service == "UninstallMultipleProtocolInterfaces") {
      services.push_back(call.service);
    }
  }
  EXPECT_EQ(services, (std::vector<std::string>{"CloseEvent", "FreePages", "UninstallMultipleProtocolInterfaces"}));
  EXPECT_EQ(P().Pcd().Value(gS3BootScriptTokenSpaceGuid, 0x30000), 0u);
  EXPECT_EQ(Dxe().Mem().PagesHeld(), 0u);
  EXPECT_EQ(Dxe().OpenEventCount(), 0u);
}

TEST_F(StartupTest, FailingDestructorIsReportedAndTheInstallStatusReturned) {
  Dxe().Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", gEfiLegacyInterruptProtocolGuid,
                                   EFI_DEVICE_ERROR);
  Dxe().Faults().FailCallsWithGuid("UninstallMultipleProtocolInterfaces", gDebugMaskProtocolGuid, EFI_ACCESS_DENIED);
  EXPECT_EQ(RunEntry(), EFI_DEVICE_ERROR);
  auto assertions = Assertions();
  ASSERT_EQ(assertions.size(), 2u);
  EXPECT_EQ(assertions[1], (Assertion{kAutoGen, 447, "!EFI_ERROR (Status)"}));
}

TEST_F(StartupTest, FailingDebugMaskInstallIsReportedAndStartUpGoesOn) {
  Dxe().Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", gDebugMaskProtocolGuid, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kAutoGen, 408, "!EFI_ERROR (Status)"}}));
  EXPECT_EQ(Dxe().Log().CountOf("GetVariable"), 1u);  // the lookup runs regardless
  EXPECT_EQ(LegacyInterruptProtocols(P()).size(), 1u);
}

TEST_F(StartupTest, NullRuntimeServicesGoesUnreportedAndStartUpGoesOn) {
  P().SystemTable()->RuntimeServices = nullptr;
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  // gBS is not set yet when constructor 1 checks gRT: that record is lost.
  EXPECT_TRUE(Assertions().empty());
  EXPECT_EQ(gRT, nullptr);
  EXPECT_EQ(LegacyInterruptProtocols(P()).size(), 1u);
  // Without a variable service the level stays open, as if it could not answer yet.
  EXPECT_FALSE(mDebugLevelSettled);
  EXPECT_EQ(Console(), test::expect::kStartupConsole);
}

}  // namespace
