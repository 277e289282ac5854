// The fault sweep over the host build of the driver: the same session and
// the same rules as for the real image, the firmware called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Harness/Sweep/HostBuildTarget.h"
#include "Harness/Sweep/SweepEngine.h"
#include "Harness/Sweep/SweepRules.h"
#include "Tests/Support/FirmwareTest.h"
#include "Tests/Support/SweepSessions.h"

namespace {

class FaultSweepHostTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ResetFirmwareState(); }
  emu::sweep::HostBuildTarget target_;
};

TEST_F(FaultSweepHostTest, EveryFailedCallEndsAsDesigned) {
  const emu::sweep::SweepReport report = emu::sweep::RunSweep({.clock = emu::ClockKind::Virtual}, target_);
  ASSERT_EQ(report.error, "");
  std::string unexpected;
  for (const emu::sweep::CaseOutcome &outcome : report.cases) {
    if (!outcome.expected) {
      unexpected += outcome.path + " " + std::to_string(outcome.call.index) + " " + outcome.call.service + ": " +
                    outcome.seen + "\n";
    }
  }
  EXPECT_EQ(report.unexpected, 0u) << unexpected;
  // Every path opened and added calls of its own to sweep.
  ASSERT_EQ(report.paths.size(), emu::sweep::SweepPaths().size());
  for (const emu::sweep::PathReport &path : report.paths) {
    EXPECT_EQ(path.error, "") << path.name;
    EXPECT_GT(path.calls_swept, 0u) << path.name;
  }
}

// The sweep's kept platform: each session, reset onto it after others,
// ends as on a platform of its own, the module's variables as loaded again.
TEST_F(FaultSweepHostTest, SessionsOnTheKeptPlatformEndAsOnFreshOnes) { test::ExpectKeptSessionsMatchFresh(target_); }

// A path whose opening call the unfaulted session never makes is not
// silently empty: it is an unexpected outcome of its own.
TEST_F(FaultSweepHostTest, APathThatDoesNotOpenIsUnexpected) {
  const emu::sweep::SweepPath paths[] = {
      {"no-such-call", emu::sweep::PathOpening{emu::sweep::Step::kWritePirq, "FreePages", nullptr, EFI_NOT_FOUND}}};
  const emu::sweep::SweepReport report = emu::sweep::RunSweep({}, target_, paths);
  ASSERT_EQ(report.paths.size(), 1u);
  EXPECT_EQ(report.paths[0].error, "the unfaulted session makes no FreePages call in WritePirq to open it with");
  EXPECT_EQ(report.unexpected, 1u);
  EXPECT_TRUE(report.cases.empty());
}

// On the failed-install path the judgement counts what the destructors
// leave behind: the session in which the debug mask protocol could not be
// removed, judged as if the event had stayed open, names each difference.
TEST_F(FaultSweepHostTest, ADestructorOutcomeTheRuleDoesNotGiveIsUnexpected) {
  const emu::sweep::Fault install{"InstallMultipleProtocolInterfaces", 2, EFI_OUT_OF_RESOURCES};
  const emu::sweep::SessionResult failed = emu::sweep::RunSession({}, target_, {install});
  ASSERT_EQ(failed.steps.front().call.status, EFI_OUT_OF_RESOURCES);
  // The core discards the image: no later step calls it.
  EXPECT_TRUE(std::none_of(failed.steps.begin() + 1, failed.steps.end(),
                           [](const emu::sweep::StepResult &step) { return step.ran; }));
  const emu::sweep::SessionResult faulted = emu::sweep::RunSession(
      {}, target_, {install, emu::sweep::Fault{"UninstallMultipleProtocolInterfaces", 1, EFI_INVALID_PARAMETER}});
  emu::sweep::SweptCall close;
  for (const emu::sweep::SweptCall &call : emu::sweep::DriverCalls(failed)) {
    if (call.service == "CloseEvent") {
      close = call;
    }
  }
  ASSERT_EQ(close.service, "CloseEvent");
  const emu::sweep::CaseOutcome outcome = emu::sweep::Judge(failed, faulted, close, EFI_DEVICE_ERROR);
  EXPECT_FALSE(outcome.expected);
  for (const char *difference : {"start-up left 0 events open, not +1", "the debug mask protocol is installed",
                                 "no record \"\\nASSERT_EFI_ERROR (Status = Device Error)\\n\""}) {
    EXPECT_NE(outcome.seen.find(difference), std::string::npos) << outcome.seen;
  }
}

// The judgement is not a formality: a session in which the shared record's
// page was refused, judged as if the failed call had been one the driver
// shrugs off, names each difference.
TEST_F(FaultSweepHostTest, AnOutcomeTheRuleDoesNotGiveIsUnexpectedAndSaysWhy) {
  const emu::sweep::SessionResult baseline = emu::sweep::RunSession({}, target_, {});
  const emu::sweep::SessionResult faulted =
      emu::sweep::RunSession({}, target_, {emu::sweep::Fault{"AllocatePages", 1, EFI_OUT_OF_RESOURCES}});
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
