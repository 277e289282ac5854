// The fault sweep on the real image: every service call it makes in a
// session, failed with each error status its service may answer, ends as
// the image's design gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "Emulator/Runner/FaultSweep.h"
#include "Tests/Integration/EfiRunProcess.h"

namespace {

std::string Unexpected(const emu::sweep::SweepReport &report) {
  std::string lines;
  for (const std::string &line : emu::DescribeSweep(report)) {
    if (line.find("UNEXPECTED") != std::string::npos) {
      lines += line + "\n";
    }
  }
  return lines;
}

TEST(ImageFaultSweep, EveryFailedCallEndsAsDesigned) {
  emu::ImageSweepTarget target(LI_IMAGE_PATH);
  const emu::sweep::SweepReport report = emu::sweep::RunSweep({.clock = emu::ClockKind::Virtual}, target);
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.unexpected, 0u) << Unexpected(report);
  // The sweep reached each kind of call the image makes: boot services, the
  // variable service, and the PCD, status code and SMM communication
  // protocols, in start-up and at the lock.
  std::set<std::string> swept;
  for (const emu::sweep::CaseOutcome &outcome : report.cases) {
    swept.insert(emu::sweep::StepName(outcome.call.step) + " " + outcome.call.service);
  }
  for (const char *wanted :
       {"start-up AllocatePages", "start-up GetVariable", "start-up Pcd.Set64", "start-up CreateEvent",
        "start-up StatusCode.ReportStatusCode", "start-up InstallMultipleProtocolInterfaces",
        "ready-to-lock SmmCommunication.Communicate", "ready-to-lock LocateProtocol"}) {
    EXPECT_EQ(swept.count(wanted), 1u) << wanted;
  }
  // Each swept call with every status of its service: the install of the
  // protocol three times (already started, out of resources, invalid parameter).
  EXPECT_EQ(std::count_if(report.cases.begin(), report.cases.end(),
                          [](const emu::sweep::CaseOutcome &outcome) {
                            return outcome.call.service == "InstallMultipleProtocolInterfaces" && outcome.call.nth == 2;
                          }),
            3);
}

TEST(ImageFaultSweep, EfiRunPrintsTheTableAndExitsZero) {
  const test::CliRun run = test::RunEfiRun(std::string("--fault-sweep ") + LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("sweep: call 27 InstallMultipleProtocolInterfaces:2 start-up "
                         "31CE593D-108A-485D-ADB2-78F21F2966BE: Out of Resources: expected: entry Out of Resources"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" 0 unexpected, in "), std::string::npos) << run.out;
  EXPECT_EQ(test::RunEfiRun(std::string("--fault-sweep --fail AllocatePool ") + LI_IMAGE_PATH).exit_code, 2);
}

}  // namespace
