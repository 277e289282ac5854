// efi-run's S3 phase steps through the real binary: the command line they
// take, and that they run in the order given.
#include <gtest/gtest.h>

#include <string>

#include "Tests/Integration/EfiRunProcess.h"

namespace {

using test::CliRun;
using test::RunEfiRun;

// Each malformed value has to stop the run while the command line is still being read: exit code
// 2, nothing on stdout, and a single line on stderr that quotes the offending text.
TEST(RunnerS3, BadPeerWritesAreRefusedOnOneLineBeforeAnythingRuns) {
  struct Case {
    const char *value;
    const char *reason;
  };
  // The quoted text narrows with the fault: the whole value when its shape is wrong, otherwise
  // just the bad field. 0x100 is one more than a single byte holds (0xFF), and 0x1FFFF needs 17
  // bits where two bytes give 16. In the last case the first write is well formed, yet the bad
  // address in the second refuses the entire option.
  for (const Case &c : {Case{"0xFDC43100", "takes ADDR:WIDTH=VALUE[,...]: 0xFDC43100"},
                        Case{"0xFDC43100:1", "takes ADDR:WIDTH=VALUE[,...]: 0xFDC43100:1"},
                        Case{"0xFDC43100:3=1", "WIDTH is 1, 2, 4 or 8 bytes: 3"},
                        Case{"0xFDC43100:16=1", "WIDTH is 1, 2, 4 or 8 bytes: 16"},
                        Case{"0xFDC43100:1=0x100", "VALUE is a number of 1 bytes: 0x100"},
                        Case{"0xFDC43100:2=0x1FFFF", "VALUE is a number of 2 bytes: 0x1FFFF"},
                        Case{"0xFDC43100:1=0x0B,zz:1=0", "takes an address: zz"}}) {
    CliRun run = RunEfiRun(std::string("--peer-writes ") + c.value + " " + LI_IMAGE_PATH);
    EXPECT_EQ(run.exit_code, 2) << c.value;
    EXPECT_TRUE(run.out.empty()) << c.value;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // The first newline must also be the last character. This leans on the check above: for an
    // empty text both sides would be npos and compare equal.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

TEST(RunnerS3, StepsRunInTheOrderGivenAndAResumeBeforeTheLockFindsNoTable) {
  // The resume is placed ahead of both lock steps on purpose, so no table has been saved when it
  // runs.
  CliRun run = RunEfiRun(std::string("--s3-resume --ready-to-lock --smm-ready-to-lock ") + LI_IMAGE_PATH);
  const size_t resume = run.out.find(
      "phase: s3-resume: nothing replayed: no header lock box 1810AB4A-2314-4DF6-81EB-67C6EC058591: the table was "
      "never saved\n");
  const size_t lock =
      run.out.find("phase: ready-to-lock: protocol 60FF8964-E906-41D0-AFED-F241E974E08E installed: Success\n");
  const size_t smm_lock =
      run.out.find("phase: smm-ready-to-lock: protocol 47B7FA8C-F4BD-4AF6-8200-333086F0D2C8 installed: Success\n");
  // A missing line yields npos, the largest size_t, which would satisfy the right-hand side of the
  // order checks below, so the test stops here instead.
  ASSERT_NE(resume, std::string::npos) << run.out;
  ASSERT_NE(lock, std::string::npos) << run.out;
  ASSERT_NE(smm_lock, std::string::npos) << run.out;
  EXPECT_LT(resume, lock);
  EXPECT_LT(lock, smm_lock);
  EXPECT_LT(run.out.find("efi-run: DriverImageEntry returned Success"), resume) << "after the image started";
  EXPECT_LT(smm_lock, run.out.find("consumer: GetLocation")) << "before the consumer";
  // The failed resume does not cut the run short: both lock steps still print after it, and the
  // failure surfaces in the exit code.
  EXPECT_EQ(run.exit_code, 4) << "a resume that replays nothing is a failed step";
}

TEST(RunnerS3, APeerWriteAfterTheLockIsRefusedTheOthersReplayAndTheRunFails) {
  // The trailing space separates these writes from the options appended below.
  const std::string before_lock = "--peer-writes 0xFDC43100:1=0x0B,0xFDC43101:1=0x0A,0xFDC73418:4=0x12345678 ";
  CliRun run = RunEfiRun(before_lock + "--ready-to-lock --peer-writes 0xFDC43102:1=0x05 --s3-resume " + LI_IMAGE_PATH);
  EXPECT_NE(run.out.find("phase: peer-writes: 0xFDC43102:1=0x05 refused (Out of Resources): after the lock, outside "
                         "SMM: the shared table takes no more entries\n"),
            std::string::npos)
      << run.out;
  // The offsets follow from the entry sizes: the first entry sits at 0xd, and each one-byte write
  // takes 20 bytes, giving 0xd + 20 = 0x21 and 0x21 + 20 = 0x35. The count of 3 shows that the
  // refused write to 0xFDC43102 left no entry.
  EXPECT_NE(run.out.find("phase: s3-resume: table at 0x4FFF7000 (32768 bytes) replayed: 3 entries, 3 register writes\n"
                         "resume: mmio write1 0xFDC43100 <- 0x0B  boot-script+0xd\n"
                         "resume: mmio write1 0xFDC43101 <- 0x0A  boot-script+0x21\n"
                         "resume: mmio write4 0xFDC73418 <- 0x12345678  boot-script+0x35\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.exit_code, 4) << "a refused step fails the run";
  // The same run without the late write succeeds, which pins the exit code 4 above on the refusal.
  EXPECT_EQ(RunEfiRun(before_lock + "--ready-to-lock --s3-resume " + LI_IMAGE_PATH).exit_code, 0);
}

TEST(RunnerS3, HelpListsThePhaseSteps) {
  CliRun run = RunEfiRun("--help");
  EXPECT_EQ(run.exit_code, 0);
  // The leading dashes matter to the substring search: "--ready-to-lock" does not occur inside
  // "--smm-ready-to-lock", so each option needs its own help text.
  for (const char *option : {"--peer-writes ADDR:WIDTH=VALUE,...", "--ready-to-lock", "--smm-ready-to-lock",
                             "--smm-exit-boot-services", "--smm-legacy-boot", "--s3-resume"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(run.out.find("S3 boot script phases (after the images started, in the order given)"), std::string::npos);
  // The exit status of a failed step, on the two lines it wraps on.
  EXPECT_NE(run.out.find("or an S3 phase step failed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(a peer write refused, a resume that replayed nothing)"), std::string::npos) << run.out;
}

}  // namespace
