// The real image started and shut down thousands of times in this process,
// on one platform reset each round and the image rewound: nothing a round
// sets up (the platform's parts, windows, the instances' state, trap guard)
// may stay behind once the next round resets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "EfiRunProcess.h"
#include "Emulator/Platform/Platform.h"
#include "Harness/Runner/Soak.h"

namespace {

using emu::FigureGrowth;
using emu::ProcessFootprint;
using emu::RunnerOptions;
using emu::SoakPath;

RunnerOptions Options(const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = extra;
  args.push_back(LI_IMAGE_PATH);
  auto options = emu::ParseRunnerOptions(args);
  if (!options) {
    ADD_FAILURE() << options.error;
    return {};
  }
  return *options;
}

int64_t Delta(uint64_t before, uint64_t after) { return static_cast<int64_t>(after) - static_cast<int64_t>(before); }

// The process's figures now; a test fails, not reads zeros, when they
// cannot be read.
ProcessFootprint Footprint(emu::ProcessFootprintReader &reader) {
  const auto footprint = reader.Read();
  EXPECT_TRUE(footprint) << footprint.error;
  return footprint ? *footprint : ProcessFootprint{};
}

// The reader sees what the process really holds: one more descriptor, one
// more mapping (a file mapping never merges with the anonymous ones around
// it) and a heap block in the heap and in the address space. The block is
// 64 MiB, above the largest threshold glibc's malloc adapts to (32 MiB), so
// it is always a mapping of its own: a smaller one may be carved from heap
// that earlier tests in this process freed, and the address space would not
// grow.
TEST(Soak, FootprintSeesADescriptorAMappingAndAHeapBlock) {
  auto reader = emu::ProcessFootprintReader::Open();
  ASSERT_TRUE(reader) << reader.error;
  const ProcessFootprint before = Footprint(*reader);
  const int fd = open(LI_IMAGE_PATH, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void *mapping = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  constexpr size_t kBlock = size_t{64} << 20;
  void *block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  const ProcessFootprint during = Footprint(*reader);
  std::free(block);
  (void)munmap(mapping, 4096);  // test's own mapping
  (void)close(fd);              // read-only
  const ProcessFootprint after = Footprint(*reader);

  EXPECT_EQ(Delta(before.descriptors, during.descriptors), 1);
  EXPECT_GE(Delta(before.mappings, during.mappings), 1);  // the block may merge with an anonymous neighbour
  EXPECT_GE(Delta(before.heap_bytes, during.heap_bytes), static_cast<int64_t>(kBlock));
  EXPECT_GE(Delta(before.vm_size_kib, during.vm_size_kib), static_cast<int64_t>(kBlock / 1024) + 4);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.mappings, before.mappings);
  EXPECT_GT(before.rss_kib, 0u);

  // The one-off reading agrees: its own descriptors are not counted, those
  // of the reader above are.
  const auto once = emu::ReadProcessFootprint();
  ASSERT_TRUE(once) << once.error;
  EXPECT_EQ(once->descriptors, after.descriptors + 3);
}

// The reader's three descriptors: open for reading only, closed on exec,
// the third a directory; not counted by their own reader, counted by
// another's (a second reader's three are the first's three more); closed
// with the reader.
TEST(Soak, ReaderHoldsItsThreeDescriptorsAndCountsOnlyOthers) {
  auto reader = emu::ProcessFootprintReader::Open();
  ASSERT_TRUE(reader) << reader.error;
  const std::vector<int> fds = reader->Descriptors();
  ASSERT_EQ(fds.size(), 3u);
  const char *paths[] = {"/proc/self/status", "/proc/self/maps", "/proc/self/fd"};
  for (size_t i = 0; i < fds.size(); i++) {
    ASSERT_GE(fds[i], 0) << paths[i];
    EXPECT_EQ(fcntl(fds[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << paths[i];
    EXPECT_EQ(fcntl(fds[i], F_GETFL) & O_ACCMODE, O_RDONLY) << paths[i];
    char link[64] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fds[i]);
    ASSERT_GT(readlink(self.c_str(), link, sizeof(link) - 1), 0) << paths[i];
    EXPECT_EQ(std::string(link), "/proc/" + std::to_string(getpid()) + std::string(paths[i]).substr(10)) << paths[i];
  }
  EXPECT_EQ(fcntl(fds[2], F_GETFL) & O_DIRECTORY, O_DIRECTORY);
  const ProcessFootprint alone = Footprint(*reader);
  {
    auto other = emu::ProcessFootprintReader::Open();
    ASSERT_TRUE(other) << other.error;
    EXPECT_EQ(Footprint(*reader).descriptors, alone.descriptors + 3);
    EXPECT_EQ(Footprint(*other).descriptors, alone.descriptors + 3);
  }
  EXPECT_EQ(Footprint(*reader).descriptors, alone.descriptors);
}

// Forks, runs `child` in the child and gives its exit status: the child
// confines itself, which this process must not.
int InChild(const std::function<int()> &child) {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(child());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Once made, the reader reads without opening anything: in a child whose
// filter answers every open, openat and openat2 with EPERM, readings still
// come, and match the figures the child had before the filter.
TEST(Soak, ReaderReadsWhenTheProcessCanNoLongerOpenFiles) {
  const int status = InChild([] {
    auto reader = emu::ProcessFootprintReader::Open();
    if (!reader) {
      return 10;
    }
    const auto before = reader->Read();
    if (!before) {
      return 11;
    }
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), const_cast<sock_filter *>(filter)};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return 12;
    }
    if (open("/proc/self/status", O_RDONLY | O_CLOEXEC) >= 0 || errno != EPERM) {
      return 13;  // the filter does not hold
    }
    for (int i = 0; i < 3; i++) {
      const auto now = reader->Read();
      if (!now) {
        return 14;
      }
      if (now->descriptors != before->descriptors || now->mappings != before->mappings) {
        return 15;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "10 open, 11 first read, 12 filter, 13 filter lets open through, 14 read, 15 figures";
}

// A read that fails is a refusal that names the file, not a reading of
// zeros: in a child, the reader's status descriptor closed under it.
TEST(Soak, ReaderSaysWhichReadFailed) {
  const int status = InChild([] {
    auto reader = emu::ProcessFootprintReader::Open();
    if (!reader) {
      return 10;
    }
    (void)close(reader->Descriptors()[0]);
    const auto footprint = reader->Read();
    if (footprint) {
      return 11;
    }
    return footprint.error == "cannot read /proc/self/status: Bad file descriptor" ? 0 : 12;
  });
  EXPECT_EQ(status, 0) << "10 open, 11 read came, 12 another error";
}

// The soak stops at a sample it cannot read, and says so: no figure of
// zero, no verdict of steady. In a child, whose reader's maps descriptor is
// closed under it.
TEST(Soak, ASampleThatCannotBeReadStopsTheSoak) {
  const int status = InChild([] {
    auto reader = emu::ProcessFootprintReader::Open();
    if (!reader) {
      return 10;
    }
    (void)close(reader->Descriptors()[1]);
    emu::SoakBench bench(Options({"--clock", "virtual"}));
    const emu::SoakReport report = emu::RunSoak(bench, *reader, SoakPath::Installed, 4, 2);
    if (report.unmeasured != "round 2: cannot read /proc/self/maps: Bad file descriptor") {
      return 11;
    }
    if (report.rounds != 2 || report.samples != 0 || emu::SoakSteady(report)) {
      return 12;
    }
    const std::string summary = emu::SoakSummary(report);
    return summary ==
                   "installed: 2 rounds, each as expected; stopped, the process not measured at round 2: cannot read "
                   "/proc/self/maps: Bad file descriptor"
               ? 0
               : 13;
  });
  EXPECT_EQ(status, 0) << "10 open, 11 not the failed read, 12 rounds or samples, 13 summary";
}

// The figures after the warm-up sample: the last one's growth, and the
// most any sample rose above the first.
TEST(Soak, GrowthIsFromTheWarmUpSampleWithItsPeak) {
  const struct {
    const char *name;
    std::vector<uint64_t> heap;  // per sample
    int64_t last;
    int64_t max;
    bool steady;  // with the default limit of 16 KiB
  } cases[] = {
      {"flat", {100000, 100000, 100000}, 0, 0, true},
      {"dips below the first", {100000, 90000, 99000}, -1000, 0, true},
      {"peak in the middle", {100000, 130000, 104000}, 4000, 30000, false},
      {"a block per round for a thousand rounds", {100000, 132000}, 32000, 32000, false},
      {"within the allocator's cache", {100000, 102000, 100500}, 500, 2000, true},
      {"one sample cannot tell", {100000}, 0, 0, false},
  };
  for (const auto &c : cases) {
    emu::SoakReport report;
    uint64_t round = 0;
    for (uint64_t heap : c.heap) {
      emu::SoakSample sample;
      sample.round = round += 1000;
      sample.footprint.heap_bytes = heap;
      sample.footprint.mappings = 40;
      sample.footprint.descriptors = 5;
      emu::AddSample(report, sample);
    }
    EXPECT_EQ(report.growth.heap_bytes.last, c.last) << c.name;
    EXPECT_EQ(report.growth.heap_bytes.max, c.max) << c.name;
    EXPECT_EQ(emu::SoakSteady(report), c.steady) << c.name;
  }
  // One more mapping or descriptor at any sample is growth, whatever the end.
  const struct {
    uint64_t ProcessFootprint::*figure;
    FigureGrowth emu::SoakGrowth::*growth;
  } counts[] = {{&ProcessFootprint::mappings, &emu::SoakGrowth::mappings},
                {&ProcessFootprint::descriptors, &emu::SoakGrowth::descriptors}};
  for (const auto &count : counts) {
    emu::SoakReport report;
    for (uint64_t value : {40, 41, 40}) {
      emu::SoakSample sample;
      sample.footprint.*count.figure = value;
      emu::AddSample(report, sample);
    }
    EXPECT_EQ((report.growth.*count.growth).last, 0);
    EXPECT_EQ((report.growth.*count.growth).max, 1);
    EXPECT_FALSE(emu::SoakSteady(report));
  }
}

// A round holds the image to what its path promises: each fault below
// breaks one promise, and the round names it. The first round loads the
// instances; the rounds after it, on the platform reset and the instances
// rewound, with the faults armed again, do and fail the same.
TEST(Soak, RoundNamesWhatItsPathDidNotDo) {
  const struct {
    SoakPath path;
    std::vector<std::string> options;
    bool ok;
    const char *failure;
  } cases[] = {
      {SoakPath::Installed, {}, true, ""},
      {SoakPath::FailedInstall, {}, true, ""},
      {SoakPath::Installed,
       {"--fail-guid", "InstallMultipleProtocolInterfaces:legacy-interrupt"},
       false,
       "instance 1: DriverImageEntry returned Out of Resources, not Success"},
      {SoakPath::Installed,
       {"--instances", "2", "--fail-guid", "InstallMultipleProtocolInterfaces:legacy-interrupt=EFI_DEVICE_ERROR"},
       false,
       "instance 1: DriverImageEntry returned Device Error, not Success"},
      // The debug level's destructor cannot take its protocol off the handle.
      {SoakPath::FailedInstall,
       {"--fail-guid", "UninstallMultipleProtocolInterfaces:debug-mask"},
       false,
       "instance 1: the debug mask protocol is still on the image handle after the failed install"},
      // The boot script destructor's page cannot be given back.
      {SoakPath::FailedInstall,
       {"--fail", "FreePages"},
       false,
       "instance 1: 1 page(s) still allocated after the failed install"},
      {SoakPath::Installed, {"--instances", "3", "--write-pirq", "2=0x0B"}, true, ""},
  };
  for (const auto &c : cases) {
    emu::SoakBench bench(Options(c.options));
    for (int n = 1; n <= 3; n++) {
      const std::string name = std::string(emu::SoakPathName(c.path)) + " " + testing::PrintToString(c.options) +
                               ", round " + std::to_string(n);
      const emu::SoakRound round = bench.Round(c.path);
      EXPECT_EQ(round.ok, c.ok) << name << ": " << round.failure;
      EXPECT_EQ(round.failure, c.failure) << name;
      EXPECT_FALSE(round.died) << name;
      EXPECT_FALSE(round.refused) << name;
    }
  }
}

// 2,000 rounds of each path, sampled every 500: after the first sample
// (the warm-up) no mapping and no descriptor more, the address space the
// same size, and heap and RSS within the allocator's slack (the limits are
// in Soak.h: a block lost per round would be 48 KB over these 1,500 rounds).
TEST(Soak, TwoThousandRoundsOfEachPathLeaveNothingBehind) {
  emu::SoakBench bench(Options());
  for (SoakPath path : {SoakPath::Installed, SoakPath::FailedInstall}) {
    const emu::SoakReport report = emu::RunSoak(bench, path, 2000, 500);
    const std::string name = emu::SoakPathName(path);
    EXPECT_EQ(report.rounds, 2000u) << name;
    EXPECT_EQ(report.rounds_failed, 0u) << name << ": " << report.first_failure;
    EXPECT_EQ(report.samples, 4u) << name;
    EXPECT_EQ(report.first.round, 500u) << name;
    EXPECT_EQ(report.last.round, 2000u) << name;
    const emu::SoakGrowth &g = report.growth;
    EXPECT_EQ(g.mappings.max, 0) << name;
    EXPECT_EQ(g.descriptors.max, 0) << name;
    EXPECT_EQ(g.vm_size_kib.max, 0) << name;
    EXPECT_LE(g.heap_bytes.max, 16 * 1024) << name;
    EXPECT_LE(g.rss_kib.max, 512) << name;
    EXPECT_TRUE(emu::SoakSteady(report)) << emu::SoakSummary(report);
  }
}

// How many times a start-up reads the PM timer in the TSC calibration's
// wait is how fast the trapped reads run: on the real clock it moves with
// the machine's load. Each read is an entry in the standing platform's
// access log, so the log's capacity after a round (a power of two of
// 56-byte entries) steps by tens of KiB as that number crosses 256 or 512:
// sampled with the round's platform standing, a loaded warm-up and quicker
// rounds after it read as a heap that GROWS. Here the virtual clock's cost
// of a port access sets that number, round by round, on purpose: about 150
// reads in the rounds up to the first sample (a log of 256 entries' room),
// 500 in every sampled round after it (1024), between them in the rest.
// Sampled as each round left the platform, the heap grows past the limit;
// sampled as the soak samples, on the platform reset after the round, it is
// steady, both here and through RunSoak.
void VaryTimerReads(emu::Platform &platform, uint64_t round) {
  const uint64_t cost_ns = round <= 100 ? 8000 : round % 100 == 0 ? 2000 : round % 2 == 0 ? 4000 : 8000;
  platform.Virtual()->SetPortAccessCost(cost_ns);
}

TEST(Soak, TimerReadsPerRoundDoNotReadAsGrowth) {
  auto reader = emu::ProcessFootprintReader::Open();
  ASSERT_TRUE(reader) << reader.error;
  emu::SoakReport standing, settled;
  {
    emu::SoakBench bench(Options({"--clock", "virtual"}));
    bench.SetBeforeStart(VaryTimerReads);
    for (uint64_t round = 1; round <= 400; round++) {
      const emu::SoakRound result = bench.Round(SoakPath::Installed);
      ASSERT_TRUE(result.ok) << "round " << round << ": " << result.failure;
      if (round % 100 != 0) {
        continue;
      }
      const ProcessFootprint as_left = Footprint(*reader);
      std::string failure;
      ASSERT_TRUE(bench.Settle(&failure)) << failure;
      const ProcessFootprint reset = Footprint(*reader);
      emu::AddSample(standing, emu::SoakSample{round, as_left});
      emu::AddSample(settled, emu::SoakSample{round, reset});
    }
  }
  EXPECT_FALSE(emu::SoakSteady(standing)) << emu::SoakSummary(standing);
  EXPECT_GE(standing.growth.heap_bytes.max, 32 * 1024) << emu::SoakSummary(standing);
  EXPECT_TRUE(emu::SoakSteady(settled)) << emu::SoakSummary(settled);

  emu::SoakBench soaked(Options({"--clock", "virtual"}));
  soaked.SetBeforeStart(VaryTimerReads);
  const emu::SoakReport report = emu::RunSoak(soaked, SoakPath::Installed, 400, 100);
  EXPECT_EQ(report.rounds_failed, 0u) << report.first_failure;
  EXPECT_EQ(report.samples, 4u);
  EXPECT_TRUE(emu::SoakSteady(report)) << emu::SoakSummary(report);
}

// A block lost per round still reads GROWS: 128 bytes a round, kept from
// the allocator as a leaking part of the platform would keep them, are
// 300 x 144 bytes (the block and its header) past the warm-up sample,
// well above the heap's limit of 16 KiB.
TEST(Soak, ABlockLostPerRoundGrows) {
  std::vector<void *> lost;
  lost.reserve(400);
  emu::SoakBench bench(Options({"--clock", "virtual"}));
  bench.SetBeforeStart([&](emu::Platform &platform, uint64_t) {
    platform.Virtual()->SetPortAccessCost(8000);
    lost.push_back(std::malloc(128));
  });
  const emu::SoakReport report = emu::RunSoak(bench, SoakPath::Installed, 400, 100);
  for (void *block : lost) {
    std::free(block);
  }
  EXPECT_EQ(report.rounds_failed, 0u) << report.first_failure;
  EXPECT_EQ(report.samples, 4u);
  EXPECT_GE(report.growth.heap_bytes.last, 300 * 128) << emu::SoakSummary(report);
  EXPECT_FALSE(emu::SoakSteady(report)) << emu::SoakSummary(report);
  EXPECT_NE(emu::SoakSummary(report).find(": GROWS"), std::string::npos) << emu::SoakSummary(report);
}

// efi-run --soak: the table at every sample of both paths, each path's
// summary, the verdict and its exit status.
TEST(Soak, EfiRunPrintsTheTableAndTheVerdict) {
  const test::CliRun run = test::RunEfiRun("--soak 200 --soak-every 100 " + std::string(LI_IMAGE_PATH));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> soak_lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("soak: ", 0) == 0) {
      soak_lines.push_back(line);
    }
  }
  ASSERT_EQ(soak_lines.size(), 8u) << run.out;
  EXPECT_EQ(soak_lines[0], "soak: path              round   RSS KiB  VmSize KiB   heap bytes   maps  fds");
  const char *rows[] = {"soak: installed           100 ", "soak: installed           200 ",
                        "soak: failed install      100 ", "soak: failed install      200 "};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(soak_lines[1 + i].rfind(rows[i], 0), 0u) << soak_lines[1 + i];
  }
  EXPECT_EQ(soak_lines[5].rfind("soak: installed: 200 rounds, each as expected; from round 100 to 200: RSS ", 0), 0u)
      << soak_lines[5];
  EXPECT_EQ(soak_lines[6].rfind("soak: failed install: 200 rounds, each as expected; from round 100 to 200: RSS ", 0),
            0u)
      << soak_lines[6];
  EXPECT_NE(soak_lines[5].find(", maps +0 (max +0), fds +0 (max +0): steady"), std::string::npos) << soak_lines[5];
  EXPECT_EQ(soak_lines[7], "soak: verdict: steady: no memory, mapping or descriptor growth after the warm-up");
  EXPECT_NE(run.out.find("efi-run: soak: 200 rounds of each path, the platform reset and the image rewound each "
                         "round, the process sampled after every 100 rounds\n"),
            std::string::npos)
      << run.out;
}

TEST(Soak, EfiRunSaysWhichRoundsFailedAndExitsWithFour) {
  const test::CliRun run = test::RunEfiRun(
      "--soak 4 --soak-every 2 --fail-guid "
      "UninstallMultipleProtocolInterfaces:debug-mask " +
      std::string(LI_IMAGE_PATH));
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  EXPECT_NE(run.out.find("soak: installed: 4 rounds, each as expected; "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("soak: failed install: 4 rounds, 4 not as expected (first: round 1: instance 1: the debug "
                         "mask protocol is still on the image handle after the failed install); "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("soak: verdict: rounds not as expected\n"), std::string::npos) << run.out;
}

TEST(Soak, EfiRunRefusesAFileThatDoesNotLoadBeforeItPrints) {
  const test::CliRun run = test::RunEfiRun("--soak 2 --soak-every 1 /nonexistent.efi");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "efi-run: cannot open /nonexistent.efi: No such file or directory\n");
}

}  // namespace
