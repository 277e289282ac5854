// The fault sweep over the host build of the driver: the same session and
// the same rules as for the real image, the firmware called directly.
#include <gtest/gtest.h>

#include <string>

#include "Emulator/Sweep/FaultSweep.h"
#include "Emulator/Sweep/SweepRules.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

class HostTarget : public emu::sweep::Target {
 public:
  bool Attach(emu::Platform &platform, std::string *error) override {
    test::ResetFirmwareState();  // a fresh image: its module variables as loaded
    platform_ = &platform;
    handle_ = platform.CreateImageHandle(nullptr, 0);
    return true;
  }
  emu::sweep::TargetCall Start() override { return {true, "", DriverImageEntry(handle_, platform_->SystemTable())}; }
  emu::sweep::TargetCall Call(const std::function<EFI_STATUS()> &body) override { return {true, "", body()}; }
  void Detach() override { platform_ = nullptr; }

 private:
  emu::Platform *platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

class FaultSweepHostTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ResetFirmwareState(); }
  HostTarget target_;
};

TEST_F(FaultSweepHostTest, EveryFailedCallEndsAsDesigned) {
  const emu::sweep::SweepReport report = emu::sweep::RunSweep({.clock = emu::ClockKind::Virtual}, target_);
  ASSERT_EQ(report.error, "");
  std::string unexpected;
  for (const emu::sweep::CaseOutcome &outcome : report.cases) {
    if (!outcome.expected) {
      unexpected += std::to_string(outcome.call.index) + " " + outcome.call.service + ": " + outcome.seen + "\n";
    }
  }
  EXPECT_EQ(report.unexpected, 0u) << unexpected;
  EXPECT_GT(report.calls_swept, 0u);
}

// The judgement is not a formality: a session in which the shared record's
// page was refused, judged as if the failed call had been one the driver
// shrugs off, names each difference.
TEST_F(FaultSweepHostTest, AnOutcomeTheRuleDoesNotGiveIsUnexpectedAndSaysWhy) {
  const emu::sweep::SessionResult baseline = emu::sweep::RunSession({}, target_, std::nullopt);
  const emu::sweep::SessionResult faulted =
      emu::sweep::RunSession({}, target_, emu::sweep::Fault{"AllocatePages", 1, EFI_OUT_OF_RESOURCES});
  emu::sweep::SweptCall signal;
  for (const emu::sweep::SweptCall &call : emu::sweep::DriverCalls(baseline)) {
    if (call.service == "SignalEvent") {
      signal = call;
    }
  }
  ASSERT_EQ(signal.service, "SignalEvent");
  ASSERT_NE(emu::sweep::FindRule(signal), nullptr);
  const emu::sweep::CaseOutcome outcome = emu::sweep::Judge(baseline, faulted, signal, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(outcome.expected);
  for (const char *difference : {"call 14 was not SignalEvent", "start-up took 0 pages, not +1",
                                 "0 lock boxes saved, not 2", "the resume replayed nothing",
                                 "record \"\\nASSERT_EFI_ERROR (Status = Out of Resources)\\n\" where "
                                 "\"LegacyInterruptInstall() Start\\n\" was due"}) {
    EXPECT_NE(outcome.seen.find(difference), std::string::npos) << outcome.seen;
  }
}

TEST(SweepStatuses, EachServiceIsFailedWithTheErrorsItsDefinitionLists) {
  const struct {
    const char *service;
    std::vector<EFI_STATUS> statuses;
  } kCases[] = {
      {"AllocatePages", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"LocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"SmmCommunication.Communicate", {EFI_INVALID_PARAMETER, EFI_BAD_BUFFER_SIZE, EFI_ACCESS_DENIED}},
      {"Pcd.Set64", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      // None listed beyond success: a device error stands for a broken platform.
      {"SignalEvent", {EFI_DEVICE_ERROR}},
      // Not in the table: the three failures any service can meet.
      {"SetTimer", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_DEVICE_ERROR}},
  };
  for (const auto &c : kCases) {
    const auto statuses = emu::sweep::ErrorStatusesOf(c.service);
    EXPECT_EQ(std::vector<EFI_STATUS>(statuses.begin(), statuses.end()), c.statuses) << c.service;
  }
}

}  // namespace
