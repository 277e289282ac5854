// The fault sweep on the real image: every service call it makes in a
// session, failed with each error status its service may answer, ends as
// the image's design gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "Harness/Runner/ImageSweep.h"
#include "Harness/Sweep/SweepRules.h"
#include "Tests/Integration/EfiRunProcess.h"
#include "Tests/Support/SweepSessions.h"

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
  emu::ImageTarget target(LI_IMAGE_PATH);
  const emu::sweep::SweepReport report = emu::sweep::RunSweep({.clock = emu::ClockKind::Virtual}, target);
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.unexpected, 0u) << Unexpected(report);
  // Every path opened and added calls of its own to sweep.
  ASSERT_EQ(report.paths.size(), emu::sweep::SweepPaths().size());
  for (const emu::sweep::PathReport &path : report.paths) {
    EXPECT_EQ(path.error, "") << path.name;
    EXPECT_GT(path.calls_swept, 0u) << path.name;
  }
  // The sweep reached each kind of call the image makes: boot services, the
  // variable service, and the PCD, status code and SMM communication
  // protocols, in start-up and at the lock; and, once the install failed,
  // each destructor's calls.
  std::set<std::string> swept;
  for (const emu::sweep::CaseOutcome &outcome : report.cases) {
    swept.insert(outcome.path + " " + emu::sweep::StepName(outcome.call.step) + " " + outcome.call.service);
  }
  for (const char *wanted :
       {"unfaulted start-up AllocatePages", "unfaulted start-up GetVariable", "unfaulted start-up Pcd.Set64",
        "unfaulted start-up CreateEvent", "unfaulted start-up StatusCode.ReportStatusCode",
        "unfaulted start-up InstallMultipleProtocolInterfaces", "unfaulted ready-to-lock SmmCommunication.Communicate",
        "unfaulted ready-to-lock LocateProtocol", "install-failed start-up CloseEvent",
        "install-failed start-up FreePages", "install-failed start-up Pcd.Set64",
        "install-failed start-up UninstallMultipleProtocolInterfaces"}) {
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

// The sweep's kept platform: each session, reset onto it after others,
// ends as on a platform of its own with the image loaded anew, the kept
// image rewound to its bytes as loaded.
TEST(ImageFaultSweep, SessionsOnTheKeptPlatformEndAsOnFreshOnes) {
  emu::ImageTarget target(LI_IMAGE_PATH);
  test::ExpectKeptSessionsMatchFresh(target);
}

TEST(ImageFaultSweep, EfiRunPrintsTheTableAndExitsZero) {
  const test::CliRun run = test::RunEfiRun(std::string("--fault-sweep ") + LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.err, "");
  for (const char *line :
       {"sweep: call 27 InstallMultipleProtocolInterfaces:2 start-up 31CE593D-108A-485D-ADB2-78F21F2966BE: Out of "
        "Resources: expected: entry Out of Resources",
        "sweep: path install-failed: call 27 InstallMultipleProtocolInterfaces:2 start-up "
        "31CE593D-108A-485D-ADB2-78F21F2966BE answers Out of Resources in each of its runs\n",
        "FreePages:1 install-failed start-up: Not Found: expected: entry Out of Resources, +2 records, +1 pages\n",
        "sweep: unfaulted: ", "; install-failed: ", " 0 unexpected, in "}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_EQ(test::RunEfiRun(std::string("--fault-sweep --fail AllocatePool ") + LI_IMAGE_PATH).exit_code, 2);
}

// Without a status code protocol the records the rules expect never
// arrive: the sweep names each such case, off the unfaulted path too, by
// call index, service and count, and status, and exits non-zero.
TEST(ImageFaultSweep, AnUnexpectedOutcomeIsNamedAndFailsTheRun) {
  const test::CliRun run = test::RunEfiRun(std::string("--fault-sweep --no-status-code ") + LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 4) << run.out;
  EXPECT_NE(
      run.out.find("sweep: call 30 LocateProtocol:8 install-failed start-up D2B2B828-0826-48A7-B3DF-983C006024F0: "
                   "Not Found: UNEXPECTED: no record follows the call\n"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find(" 0 unexpected, in "), std::string::npos) << run.out;
}

}  // namespace
