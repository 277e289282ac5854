// efi-run as a user runs it: its exit status and what it prints, including
// the files it must refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Tests/Integration/EfiRunProcess.h"
#include "Tests/Support/ImageFile.h"

namespace {

using test::CliRun;
using test::RunEfiRun;

uint32_t PeOffset(const std::vector<uint8_t> &image) {
  uint32_t offset;
  memcpy(&offset, image.data() + 0x3C, 4);
  return offset;
}

TEST(RunnerCli, DefaultRunShowsStartUpConsumerAndConsole) {
  CliRun run = RunEfiRun(LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const char *line :
       {"efi-run: DriverImageEntry returned Success after ",
        "consumer: GetLocation: Success, router at bus 0 device 31 function 0\n",
        "consumer: GetNumberPirqs: Success, 8 PIRQs\n", "consumer: ReadPirq(2) PIRQC: 0x0B (IRQ 11)\n",
        "---- console: 2 status code records ----\nLegacyInterruptInstall() Start\n"
        "LegacyInterruptInstall() End\n---- end ----\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
  }
  // The image sends nothing on the serial port and the trace control byte
  // is 0: neither has a line.
  EXPECT_EQ(run.out.find("---- serial"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("trace control"), std::string::npos) << run.out;
}

// --trace-control presets port 0x81. This image is built without the
// register-access trace, so it never reads the port and the serial port
// stays silent whatever the byte says.
TEST(RunnerCli, TraceControlIsPresetAndShown) {
  CliRun run = RunEfiRun(std::string("--trace-control 0xFD --trace --clock virtual ") + LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\nefi-run: trace control: port 0x81 holds 0xFD\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("trace: port read1 0x81 "), std::string::npos) << "the image never reads it";
  EXPECT_EQ(run.out.find("trace: port write1 0x3F8 "), std::string::npos);
  EXPECT_EQ(run.out.find("---- serial"), std::string::npos) << run.out;
}

TEST(RunnerCli, OptionsChangeThePlatform) {
  CliRun run = RunEfiRun(std::string("--pirq-routes 01,02,03,04,85,06,07,08 --write-pirq 7=0x8C --lpc-id 0x9D43 ") +
                         LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("LPC device id 0x9D43"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("consumer: ReadPirq(4) PIRQE: 0x05 (IRQ 5)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("consumer: WritePirq(7, 0x8C): Success\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("consumer: ReadPirq(7) PIRQH after writes: 0x0C (IRQ 12)\n"), std::string::npos) << run.out;
}

TEST(RunnerCli, InjectedFailureAndMissingHobListAreShown) {
  CliRun run = RunEfiRun(
      std::string("--no-hob-list --fail-guid InstallMultipleProtocolInterfaces:legacy-interrupt=DEVICE_ERROR ") +
      LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  EXPECT_NE(run.out.find("efi-run: DriverImageEntry returned Device Error after "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ASSERT [LegacyInterrupt] Library/DxeHobLib/HobLib(50): mHobList != ((void *) 0)\n"),
            std::string::npos);
  EXPECT_EQ(run.out.find("consumer:"), std::string::npos) << "no protocol, no consumer";
}

// What the level selected by the variable or the HOB lets through, on the real image.
TEST(RunnerCli, DebugLevelFollowsTheVariableOrTheHob) {
  struct Case {
    const char *args;
    bool info_shown;
  } cases[] = {
      {"", true},
      {"--debug-preset 2", false},                             // errors only
      {"--debug-preset 1", true},                              // information only
      {"--debug-config 00,00,00,00,01,00,00,00,00,01", true},  // custom: bit 6 from byte 9
      {"--debug-config 00,00,00,00,01", false},                // custom, no flags: nothing
      {"--variables-not-ready --debug-level-hob 0x80000000", false},
      {"--variables-not-ready --debug-level-hob 0x80000000:40", true},  // HOB of the wrong length: default level
      {"--no-variable-service --debug-level-hob 0x80000000", true},  // the HOB only stands in for a not-ready service
  };
  for (const Case &c : cases) {
    CliRun run = RunEfiRun(std::string(c.args) + " " + LI_IMAGE_PATH);
    EXPECT_EQ(run.exit_code, 0) << c.args << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.find("LegacyInterruptInstall() Start\n") != std::string::npos, c.info_shown) << c.args << "\n"
                                                                                                   << run.out;
  }
}

TEST(RunnerCli, ShowsTheTscFrequency) {
  struct Case {
    const char *args;
    const char *line;
  } cases[] = {
      {"--clock virtual --tsc-hz 1000000000", "efi-run: TSC frequency: 1000"},
      {"--tsc-table 123456789", "efi-run: TSC frequency: 123456789 Hz, already published\n"},
      {"--clock virtual --pm-timer-frozen", "efi-run: TSC frequency: none published\n"},
  };
  for (const Case &c : cases) {
    CliRun run = RunEfiRun(std::string(c.args) + " " + LI_IMAGE_PATH);
    EXPECT_EQ(run.exit_code, 0) << c.args << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.args << "\n" << run.out;
  }
}

TEST(RunnerCli, DeadLoopIsStoppedByTheWatchdog) {
  CliRun run = RunEfiRun(std::string("--no-hob-list --timeout 300 ") + LI_IMAGE_MASK27_PATH);
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_NE(run.out.find(
                "efi-run: DriverImageEntry: did not return within 300 ms; spinning in the loop LegacyInterrupt.efi+0x"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nModule[LegacyInterrupt.efi], 0x"), std::string::npos) << run.out;
}

TEST(RunnerCli, BreakpointVariantIsReported) {
  CliRun run = RunEfiRun(std::string("--no-hob-list ") + LI_IMAGE_MASK17_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("efi-run: breakpoint (int3) at LegacyInterrupt.efi+0x"), std::string::npos) << run.out;
}

// After the consumer's lines, the series the image's accesses show it found
// and the segment map it left; the board's own map moves the read.
TEST(RunnerCli, NamesThePchSeriesAndTheSegmentMapAfterTheConsumer) {
  // "MCFG", Length 144, 1, SegMax 8, ValidSegMap 0x00FE: segment 0 not valid.
  const std::string no_segment_0 = "4D434647 90000000 0108FE00 00000000";
  struct Case {
    std::string args;
    int exit_code;
    std::vector<std::string> lines;  // in this order, after the last consumer line
  } cases[] = {
      {LI_IMAGE_PATH, 0, {"efi-run: PCH series: not read\n", "efi-run: segment map: left as it was, empty\n"}},
      {std::string("--lpc-id 0x9D41 --write-pirq 3=0x0B ") + LI_IMAGE_PATH,
       0,
       {"efi-run: PCH series: second (LPC device id 0x9D41 read at 0x800F8002)\n",
        "efi-run: segment map: filled by the image, segment 0 at 0x80000000\n"}},
      {std::string("--lpc-id 0xA250 --write-pirq 3=0x0B --write-pirq 4=0x0A ") + LI_IMAGE_PATH,
       0,
       {"efi-run: PCH series: undetermined, LPC device id 0xA250 not supported (read 2 times)\n",
        "Unsupported PCH SKU, LpcDeviceId: 0xa250!\n"}},
      {std::string("--mmcfg-base 0xC0000000 --trace --write-pirq 3=0x0B ") + LI_IMAGE_PATH,
       0,
       {"efi-run: PCH series: first (LPC device id 0xA1C1 read at 0xC00F8002)\n",
        "efi-run: segment map: left as it was, segment 0 at 0xC0000000\n",
        "trace: mmio read2 0xC00F8002 -> 0xA1C1  LegacyInterrupt.efi+0x"}},
      {std::string("--write-pirq 3=0x0B ") + LI_IMAGE_MASK03_PATH,
       0,
       {"efi-run: PCH series: not read\n", "efi-run: segment map: left as it was, empty\n"}},
      // The image resolves segment 0 anyway, to base 0, after the assertion,
      // and reads where no device answers: all ones, not a supported id.
      {"--mmcfg-table '" + no_segment_0 + "' --write-pirq 3=0x0B " + LI_IMAGE_PATH,
       0,
       {"efi-run: PCH series: undetermined, LPC device id 0xFFFF not supported (read once at 0xF8002, which nothing "
        "decodes)\n",
        "efi-run: segment map: left as it was, segment 0 not valid (SegMax 8, ValidSegMap 0x00FE)\n",
        "ASSERT [LegacyInterrupt] Library/PcieAddressLib/PcieAddressLib(196): (1<<Address->Pcie.Seg) & "
        "MmcfgTable->Header.ValidSegMap\n",
        "Unsupported PCH SKU, LpcDeviceId: 0xffff!\n"}},
  };
  for (const Case &c : cases) {
    CliRun run = RunEfiRun(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << "\n" << run.out << run.err;
    size_t at = run.out.rfind("\nconsumer: ");
    ASSERT_NE(at, std::string::npos) << c.args << "\n" << run.out;
    for (const std::string &line : c.lines) {
      const size_t found = run.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.args << ": " << line << "\nin:\n" << run.out.substr(at);
      at = found == std::string::npos ? at : found;
    }
  }
  CliRun preset = RunEfiRun(std::string("--mmcfg-base 0xC0000000 ") + LI_IMAGE_PATH);
  EXPECT_NE(preset.out.find("efi-run: platform: LPC device id 0xA1C1, HOB list present, PIRQ routes 0B 0A 8B 0A 0B 80 "
                            "05 8A, segment map: segment 0 at 0xC0000000, configuration space also at 0xC0000000\n"),
            std::string::npos)
      << preset.out;
}

// A bad command line: exit status 2, nothing on stdout, one line on stderr
// naming the option, before any platform is built.
TEST(RunnerCli, BadCommandLinesAreOneLineWithExitStatus2) {
  struct Case {
    const char *args;
    const char *line;
  } cases[] = {
      {"", "efi-run: IMAGE is required (try --help)\n"},
      {"--lpc-id", "efi-run: --lpc-id: 1 required ID:0..0xFFFF missing (try --help)\n"},
      {"--lpc-id 0x10000 x.efi", "efi-run: --lpc-id: 0x10000 is out of range 0..0xFFFF (try --help)\n"},
      {"--instances 0 x.efi", "efi-run: --instances: 0 is out of range 1..16 (try --help)\n"},
      {"--pirq-routes 1,2,3 x.efi",
       "efi-run: --pirq-routes: takes eight hex bytes, e.g. 0B,0A,8B,0A,0B,80,05,8A (try --help)\n"},
      {"--bogus x.efi", "efi-run: unknown option --bogus\n"},
      {"--no-such-option", "efi-run: unknown option --no-such-option\n"},
      // --help does not end the check: the command line is read whole first.
      {"--help --no-such-option", "efi-run: unknown option --no-such-option\n"},
      {"--no-such-option --help", "efi-run: unknown option --no-such-option\n"},
      {"-h --lpc-id 0x10000", "efi-run: --lpc-id: 0x10000 is out of range 0..0xFFFF (try --help)\n"},
      {"--help --tsc-hz 1000000000",
       "efi-run: --tsc-hz sets the virtual clock's rate: add --clock virtual (try --help)\n"},
      {"--write-pirq 3 x.efi",
       "efi-run: --write-pirq: takes N=VALUE with N 0..7 and VALUE 0..255, e.g. 3=0x0B (try --help)\n"},
      {"--write-pirq 9=0x0B x.efi", "efi-run: --write-pirq: PIRQ 9 is out of range 0..7 (try --help)\n"},
      {"--debug-preset 256 x.efi", "efi-run: --debug-preset: 256 is out of range 0..255 (try --help)\n"},
      {"--debug-config 0 x.efi",
       "efi-run: --debug-config: takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101 "
       "(try --help)\n"},
      {"--trace-control 0x100 x.efi", "efi-run: --trace-control: 0x100 is out of range 0..0xFF (try --help)\n"},
      {"--trace-control on x.efi", "efi-run: --trace-control: takes a number 0..0xFF: on (try --help)\n"},
      {"--tsc-hz 1000000000 x.efi",
       "efi-run: --tsc-hz sets the virtual clock's rate: add --clock virtual (try --help)\n"},
      {"--mmcfg-base 0xC8000000 x.efi",
       "efi-run: --mmcfg-base: 0xC8000000 is not a multiple of 256 MiB (0x10000000) (try --help)\n"},
      {"--mmcfg-base 0xF0000000 x.efi",
       "efi-run: --mmcfg-base: 0xF0000000 overlaps the PCR window at 0xFD000000 (try --help)\n"},
      {"--mmcfg-table 4D4 x.efi",
       "efi-run: --mmcfg-table: takes 1 to 272 two-digit hex bytes, separated by commas, spaces or nothing "
       "(try --help)\n"},
  };
  for (const Case &c : cases) {
    CliRun run = RunEfiRun(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, c.line) << c.args;
    EXPECT_EQ(run.out, "") << c.args;
  }
}

// An unknown service is refused while the options are read, even with a
// real image given: the platform is never built, the image never runs.
TEST(RunnerCli, UnknownFaultServicesAreRefusedBeforeTheImageRuns) {
  struct Case {
    const char *args;
    const char *line;
  } cases[] = {
      {"--fail NoSuchService ", "efi-run: --fail: no boot or runtime service is called NoSuchService (try --help)\n"},
      {"--fail-guid LocateProtocols:hob-list ",
       "efi-run: --fail-guid: no boot or runtime service is called LocateProtocols (try --help)\n"},
      {"--fail RaiseTPL ", "efi-run: --fail: RaiseTPL returns no status and cannot fail (try --help)\n"},
  };
  for (const Case &c : cases) {
    CliRun run = RunEfiRun(std::string(c.args) + LI_IMAGE_PATH);
    EXPECT_EQ(run.exit_code, 2) << c.args << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, c.line) << c.args;
    EXPECT_EQ(run.out, "") << c.args;
  }
}

// --help alone, or with a command line that holds: the help, and nothing run.
TEST(RunnerCli, HelpIsGeneratedAndExitsZero) {
  for (const std::string &args : std::vector<std::string>{"--help", "-h", "--lpc-id 0x2918 --help " LI_IMAGE_PATH}) {
    CliRun run = RunEfiRun(args);
    EXPECT_EQ(run.exit_code, 0) << args << "\n" << run.err;
    EXPECT_EQ(run.err, "") << args;
    EXPECT_EQ(run.out.rfind("Loads a PE32+ x64 boot-service driver", 0), 0u) << args << "\n" << run.out;
    EXPECT_NE(run.out.find("Usage: efi-run [OPTIONS] IMAGE\n"), std::string::npos) << args << "\n" << run.out;
    EXPECT_NE(run.out.find("  --instances N:1..16=1 "), std::string::npos) << args << "\n" << run.out;
  }
}

// --trace: the device model's log, in order, after the consumer's lines and
// before the console. The image's first configuration read saves the
// address latch, then selects 0:31.0 offset 0x44 (ACPI control).
TEST(RunnerCli, TraceListsTheAccessesBetweenConsumerAndConsole) {
  CliRun run = RunEfiRun(std::string("--trace --clock virtual ") + LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const size_t consumer = run.out.rfind("\nconsumer: ");
  const size_t first = run.out.find("\ntrace: ");
  const size_t last = run.out.rfind("\ntrace: ");
  const size_t console = run.out.find("\n---- console: ");
  ASSERT_NE(first, std::string::npos) << run.out;
  EXPECT_LT(consumer, first);
  EXPECT_LT(last, console);
  const std::string between = run.out.substr(first + 1, console - first);
  // The first configuration read, each line up to the image offset that ends it.
  const std::vector<std::string> opening = {
      "trace: cpu interrupts off",
      "trace: port read4 0xCF8 -> 0x00000000",
      "trace: port write4 0xCF8 <- 0x8000F844",
      "trace: port read1 0xCFC -> 0x80",
      "trace: port write4 0xCF8 <- 0x00000000",
      "trace: cpu interrupts on",
  };
  size_t at = 0;
  for (const std::string &start : opening) {
    EXPECT_EQ(between.compare(at, start.size(), start), 0) << "expected " << start << "\nin:\n"
                                                           << between.substr(0, 400);
    at = between.find('\n', at) + 1;
  }
  size_t lines = 0;
  for (at = 0; at < between.size(); at = between.find('\n', at) + 1) {
    EXPECT_EQ(between.compare(at, 7, "trace: "), 0) << "only trace lines between: " << between.substr(at, 60);
    lines++;
  }
  EXPECT_GT(lines, 100u) << "the calibration alone reads the timer thousands of times";

  CliRun quiet = RunEfiRun(std::string("--clock virtual ") + LI_IMAGE_PATH);
  EXPECT_EQ(quiet.out.find("trace: "), std::string::npos) << "no trace without --trace";
}

// Files that are not a loadable x64 boot-service driver: one line on
// stderr naming the reason, exit status 1, never a crash.
TEST(RunnerCli, RefusesWhatIsNotALoadableDriver) {
  std::vector<uint8_t> good = test::ReadFileBytes(LI_IMAGE_PATH);
  ASSERT_GT(good.size(), 1024u);
  uint32_t pe = PeOffset(good);
  auto patched = [&](size_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> copy = good;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + offset);
    return copy;
  };
  // The relocation directory is data directory 5 of the PE32+ optional header.
  uint32_t reloc_rva;
  memcpy(&reloc_rva, good.data() + pe + 24 + 112 + 5 * 8, 4);
  ASSERT_NE(reloc_rva, 0u);
  struct Case {
    const char *name;
    std::string path;
    const char *reason;  // a word the reason must contain
  } cases[] = {
      {"missing", "/nonexistent/LegacyInterrupt.efi", "open"},
      {"empty", test::WriteTempFile("empty.efi", {}), "small"},
      {"truncated", test::WriteTempFile("truncated.efi", std::vector<uint8_t>(good.begin(), good.begin() + 700)), ""},
      {"not MZ", test::WriteTempFile("nomz.efi", patched(0, {'Z', 'M'})), "MZ"},
      {"i386", test::WriteTempFile("i386.efi", patched(pe + 4, {0x4C, 0x01})), "machine"},
      {"application", test::WriteTempFile("app.efi", patched(pe + 24 + 68, {10, 0})), "subsystem"},
  };
  auto count = [](const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      n++;
    }
    return n;
  };
  for (const Case &c : cases) {
    // Three instances: the file is still checked, and named, once.
    CliRun run = RunEfiRun("--instances 3 " + c.path);
    EXPECT_EQ(run.exit_code, 1) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("efi-run: ", 0), 0u) << c.name << ": " << run.err;
    EXPECT_EQ(count(run.err, c.path), 1u) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name << ": nothing printed before the file is checked";
  }
  CliRun missing = RunEfiRun("/nonexistent/LegacyInterrupt.efi");
  EXPECT_EQ(missing.err, "efi-run: cannot open /nonexistent/LegacyInterrupt.efi: No such file or directory\n");
}

// A path that is not a regular file, or a file larger than an image can be
// (256 MiB), is refused before a byte of it is read: a FIFO that no writer
// opens must not block the runner, a device that never ends must not be read
// into memory. The same holds wherever the runner takes a file: the image,
// an application of --app, and the fault sweep's and the soak's own loads.
// Each: exit status 1, one line naming the path, nothing on stdout.
TEST(RunnerCli, RefusesWhatIsNotARegularFileBeforeReadingIt) {
  const std::string dir = testing::TempDir() + std::to_string(getpid()) + "-not-regular";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/LegacyInterrupt.efi";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir + "/big.efi";
  { std::ofstream create(big); }
  ASSERT_EQ(truncate(big.c_str(), (256 << 20) + 1), 0);  // sparse: a byte over the limit takes no disk
  const std::string image = LI_IMAGE_PATH;
  const std::string empty = test::WriteTempFile("empty.efi", {});
  const struct {
    const char *what;
    std::string path;
    std::string line;
  } files[] = {
      {"FIFO", fifo, "efi-run: cannot read " + fifo + ": not a regular file (a FIFO)\n"},
      {"endless device", "/dev/zero", "efi-run: cannot read /dev/zero: not a regular file (a character device)\n"},
      {"empty device", "/dev/null", "efi-run: cannot read /dev/null: not a regular file (a character device)\n"},
      {"directory", dir, "efi-run: cannot read " + dir + ": not a regular file (a directory)\n"},
      {"directory, trailing slash", dir + "/", "efi-run: cannot read " + dir + "/: not a regular file (a directory)\n"},
      {"image, trailing slash", image + "/", "efi-run: cannot open " + image + "/: Not a directory\n"},
      {"a byte over the limit", big,
       "efi-run: cannot read " + big + ": 268435457 bytes, larger than an image can be (at most 268435456)\n"},
      {"empty file", empty, "efi-run: " + empty + ": file too small for a DOS header (0 bytes)\n"},
  };
  const struct {
    const char *what;
    std::string before;  // the arguments before the path
    std::string after;   // and after it
  } uses[] = {
      {"the image", "", ""},
      {"the image of three instances", "--instances 3 ", ""},
      {"an application", "--app ", " " + image},
      {"the fault sweep's image", "--fault-sweep ", ""},
      {"the soak's image", "--soak 2 --soak-every 1 ", ""},
  };
  for (const auto &use : uses) {
    for (const auto &file : files) {
      CliRun run = test::RunEfiRunWatched(use.before + file.path + use.after);
      EXPECT_EQ(run.exit_code, 1) << file.what << " as " << use.what << "\n" << run.err;
      EXPECT_EQ(run.err, file.line) << file.what << " as " << use.what;
      EXPECT_EQ(run.out, "") << file.what << " as " << use.what;
    }
  }
  for (const std::string &path : {fifo, big, empty}) {
    (void)unlink(path.c_str());  // the test's own files; a leftover only takes room in the temporary folder
  }
  (void)rmdir(dir.c_str());  // likewise
}

TEST(RunnerCli, RefusesARelocationBlockOutsideTheImage) {
  std::vector<uint8_t> image = test::ReadFileBytes(LI_IMAGE_PATH);
  uint32_t pe = PeOffset(image);
  uint32_t reloc_rva, size_of_image;
  memcpy(&reloc_rva, image.data() + pe + 24 + 112 + 5 * 8, 4);
  memcpy(&size_of_image, image.data() + pe + 24 + 56, 4);
  // Find the .reloc section's file offset from the section table.
  uint16_t sections, optional_size;
  memcpy(&sections, image.data() + pe + 6, 2);
  memcpy(&optional_size, image.data() + pe + 20, 2);
  size_t table = pe + 24 + optional_size;
  size_t reloc_file = 0;
  for (uint16_t i = 0; i < sections; i++) {
    uint32_t va, raw;
    memcpy(&va, image.data() + table + 40 * i + 12, 4);
    memcpy(&raw, image.data() + table + 40 * i + 20, 4);
    if (va == reloc_rva) {
      reloc_file = raw;
    }
  }
  ASSERT_NE(reloc_file, 0u);
  // First block's page RVA far beyond SizeOfImage.
  uint32_t page = size_of_image + 0x100000;
  memcpy(image.data() + reloc_file, &page, 4);
  CliRun run = RunEfiRun(test::WriteTempFile("badreloc.efi", image));
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("relocation"), std::string::npos) << run.err;
}

}  // namespace
