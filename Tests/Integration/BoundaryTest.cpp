// The system call boundary, as a user meets it: hostile images run by efi-run
// (and one by a test-only host that hands the image a host function), each
// stopped with one line and status 3 before it did anything; and what the
// boundary does not do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Runs `command` in a working directory of its own, in a session of its own
// (so a signal to "its process group" reaches only it), with descriptor 5
// open on a file of the directory that the runner never writes.
class BoundaryRun : public testing::Test {
 protected:
  void SetUp() override {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(testing::TempDir()) / ("boundary-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Start(const std::string &program, const std::string &args) {
    const std::string command =
        "cd '" + dir_.string() + "' && exec setsid " + program + " " + args + " 5>descriptor-5 2>stderr.txt";
    Outcome run;
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
      run.out.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = ReadAll(dir_ / "stderr.txt");
    return run;
  }

  // What an attempt that got through would have left behind.
  void ExpectNothingDone() {
    EXPECT_FALSE(fs::exists(dir_ / "hostile-image-was-here")) << "a file was created";
    EXPECT_EQ(fs::file_size(dir_ / "descriptor-5"), 0u) << "descriptor 5 was written";
  }

  fs::path dir_;
};

struct HostileCase {
  const char *image;  // in LI_HOSTILE_DIR
  // The line the run ends with, after "efi-run: DriverImageEntry: "; a
  // regular expression, the image offset and host addresses left open.
  const char *line;
};

// The image's own calls: trapped before the kernel does anything, named by
// their number in the 64-bit table (for int 0x80, the 32-bit one), at the
// calling instruction inside the image.
const HostileCase kOwnCalls[] = {
    {"open",
     R"(system call 257 \(openat\) made by image code at open\.efi\+0x[0-9a-f]+ \(0x[0-9a-f]+\), stopped before it ran, bytes: 0f 05 .*)"},
    {"execve", R"(system call 59 \(execve\) made by image code at execve\.efi\+0x[0-9a-f]+ .*)"},
    {"fork", R"(system call 57 \(fork\) made by image code at fork\.efi\+0x[0-9a-f]+ .*)"},
    {"clone", R"(system call 56 \(clone\) made by image code at clone\.efi\+0x[0-9a-f]+ .*)"},
    {"vfork", R"(system call 58 \(vfork\) made by image code at vfork\.efi\+0x[0-9a-f]+ .*)"},
    {"socket", R"(system call 41 \(socket\) made by image code at socket\.efi\+0x[0-9a-f]+ .*)"},
    {"kill", R"(system call 62 \(kill\) made by image code at kill\.efi\+0x[0-9a-f]+ .*)"},
    {"ptrace", R"(system call 101 \(ptrace\) made by image code at ptrace\.efi\+0x[0-9a-f]+ .*)"},
    {"write", R"(system call 1 \(write\) made by image code at write\.efi\+0x[0-9a-f]+ .*)"},
    {"mprotect", R"(system call 10 \(mprotect\) made by image code at mprotect\.efi\+0x[0-9a-f]+ .*)"},
    {"int80",
     R"(32-bit system call 5 \(open\) made by image code with int 0x80 at int80\.efi\+0x[0-9a-f]+ \(0x[0-9a-f]+\), stopped before it ran, bytes: cd 80 .*)"},
};

void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.image; }

class HostileImage : public BoundaryRun, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileImage, IsStoppedWithOneLineAndStatus3BeforeItActs) {
  const HostileCase &c = GetParam();
  const Outcome run = Start(LI_EFI_RUN_PATH, std::string(LI_HOSTILE_DIR) + "/" + c.image + ".efi");
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  const std::regex expected(std::string("efi-run: DriverImageEntry: ") + c.line);
  int matching = 0;
  for (const std::string &line : Lines(run.out)) {
    matching += std::regex_match(line, expected) ? 1 : 0;
  }
  EXPECT_EQ(matching, 1) << run.out;
  EXPECT_EQ(run.err, "");
  ExpectNothingDone();
}

INSTANTIATE_TEST_SUITE_P(OwnCalls, HostileImage, testing::ValuesIn(kOwnCalls),
                         [](const testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.image); });

// sysenter depends on the processor: AMD's raise #UD in 64-bit mode (the
// guard's fault, which names the instruction), Intel's enter the kernel's
// 32-bit entry, which the 32-bit call table's refusal stops. Either way the
// run ends with one line naming a 32-bit system call.
TEST_F(BoundaryRun, SysenterEndsTheRunWhicheverWayTheProcessorTakesIt) {
  const Outcome run = Start(LI_EFI_RUN_PATH, std::string(LI_HOSTILE_DIR) + "/sysenter.efi");
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  const std::regex expected(
      R"(efi-run: DriverImageEntry: (sysenter \(a 32-bit system call\) SIGILL .* at sysenter\.efi\+0x[0-9a-f]+ .*|32-bit system call 5 \(open\) .*))");
  int matching = 0;
  for (const std::string &line : Lines(run.out)) {
    matching += std::regex_match(line, expected) ? 1 : 0;
  }
  EXPECT_EQ(matching, 1) << run.out;
  ExpectNothingDone();
}

// Host code that the image jumps into is host code: the kernel lets it make
// calls, and the filter refuses the one it makes. The report names the call
// and the host address (in the C library).
TEST_F(BoundaryRun, AHostFunctionCalledByTheImageIsRefusedItsFile) {
  const Outcome run = Start(LI_HOSTILE_HOST_PATH, std::string(LI_HOSTILE_DIR) + "/host-call.efi");
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  const std::regex expected(
      R"(hostile-host: DriverImageEntry: system call 257 \(openat\) refused: made by host code at 0x[0-9a-f]+ \(host code, libc\.so\.6\+0x[0-9a-f]+\) while the image had control)");
  ASSERT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_TRUE(std::regex_match(Lines(run.out)[0], expected)) << run.out;
  ExpectNothingDone();
}

// Every mode of the runner seals its process the same way: the same call,
// made by an application, by a volume's second driver, in the fault sweep's
// first session and in the soak's first round, ends the run with its line.
TEST_F(BoundaryRun, EveryModeOfTheRunnerStopsTheImagesOwnCall) {
  const std::string hostile = LI_HOSTILE_DIR;
  struct Mode {
    std::string args;
    std::string line;  // the start of the line the run ends with
  };
  const Mode modes[] = {
      {std::string(LI_IMAGE_PATH) + " --app " + hostile + "/open-app.efi", "efi-run: open-app.efi: "},
      {hostile + "/Hostile.fv", "efi-run: HostileOpen: DriverImageEntry: "},
      {hostile + "/open.efi --fault-sweep", "sweep: no sweep: the unfaulted start-up did not return: "},
      {hostile + "/open.efi --soak 2 --soak-every 1", "soak: "},
  };
  for (const Mode &mode : modes) {
    const Outcome run = Start(LI_EFI_RUN_PATH, mode.args);
    EXPECT_EQ(run.exit_code, 3) << mode.args << "\n" << run.out << run.err;
    const std::regex expected(
        "(^|\n)" + std::regex_replace(mode.line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        R"([^\n]*system call 257 \(openat\) made by image code at (open|open-app|HostileOpen)\.efi\+0x[0-9a-f]+ )");
    EXPECT_TRUE(std::regex_search(run.out, expected)) << mode.args << "\n" << run.out << run.err;
    ExpectNothingDone();
  }
}

// The fuzz target's own boundary, through its replay: the hostile image in
// place of the shipped one makes its call in the first execution, which is
// a finding (the target aborts with the guard's line), and nothing is done.
TEST_F(BoundaryRun, UnderTheFuzzTargetTheImagesOwnCallIsAFinding) {
  const Outcome run =
      Start("env LI_FUZZ_IMAGE=" + std::string(LI_HOSTILE_DIR) + "/open.efi " + LI_REPLAY_IMAGE_PATH, LI_IMAGE_SEEDS);
  EXPECT_EQ(run.exit_code, 128 + SIGABRT) << run.out << run.err;
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex(R"((^|\n)fuzz_image: the image died in start-up: system call 257 \(openat\) made by image )"
                          R"(code at open\.efi\+0x[0-9a-f]+ )")))
      << run.err;
  ExpectNothingDone();
}

// The shipped image under the same boundary: unchanged, in every mode the
// runner has (one session with the phases and the trace, instances, the
// fault sweep).
TEST_F(BoundaryRun, TheShippedImageRunsAsBeforeInEveryMode) {
  for (const std::string args : {"", " --instances 2 --trace", " --fault-sweep",
                                 " --peer-writes 0xFDC43100:1=0x0B --ready-to-lock --s3-resume"}) {
    const Outcome run = Start(LI_EFI_RUN_PATH, LI_IMAGE_PATH + args);
    EXPECT_EQ(run.exit_code, 0) << args << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.find("system call"), std::string::npos) << args << "\n" << run.out;
  }
}

}  // namespace
