// The real PirqProbe.efi, started by efi-run after the real driver: what it
// prints on the console about the protocol, the routing table, the debug
// mask and the TSC table, and what it says when the driver is not there.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Integration/EfiRunProcess.h"
#include "Tests/Support/ImageFile.h"

namespace {

using test::CliRun;
using test::RunEfiRun;

// What the core chose, which differs from run to run.
struct Masked {
  std::vector<std::string> handles;  // of "handle 0x...", in order
  std::vector<uint64_t> bases;       // of "image at 0x...", in order
};

// The probe's console lines, in order, with each handle shown as <handle>
// and each image base as <base>; the values themselves in *masked.
std::vector<std::string> ConsoleLines(const std::string &out, Masked *masked = nullptr) {
  static const std::regex kHandle("handle (0x[0-9A-F]{16})");
  static const std::regex kBase("image at (0x[0-9A-F]{16})");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("conout: ", 0) != 0) {
      continue;
    }
    std::smatch match;
    if (masked != nullptr && std::regex_search(line, match, kHandle)) {
      masked->handles.push_back(match[1]);
    }
    if (masked != nullptr && std::regex_search(line, match, kBase)) {
      masked->bases.push_back(std::stoull(match[1], nullptr, 16));
    }
    lines.push_back(std::regex_replace(std::regex_replace(line, kHandle, "handle <handle>"), kBase, "image at <base>"));
  }
  return lines;
}

// Where efi-run says it loaded NAME: "efi-run: loaded NAME (...) at 0x...".
uint64_t LoadedAt(const std::string &out, const std::string &name) {
  const std::regex loaded("\\nefi-run: loaded " + name + " \\([a-z 0-9]+\\) at (0x[0-9A-F]+),");
  std::smatch match;
  return std::regex_search(out, match, loaded) ? std::stoull(match[1], nullptr, 16) : 0;
}

std::string Args(const std::string &options) { return options + " --app " + LI_PROBE_PATH + " " + LI_IMAGE_PATH; }

// The driver's protocol on a handle of its own, its debug mask on its image
// handle (the driver's image, by where it sits and its size, not the probe's),
// the router and its eight lines as the protocol reports them (bit 7
// cleared), PIRQ 8 refused; the probe runs after the consumer, so it sees
// the consumer's writes.
TEST(PirqProbe, ReportsWhatTheDriverPublished) {
  const struct {
    const char *options;
    std::vector<std::string> pirq_lines;
  } cases[] = {
      // The default platform's routes: 0B 0A 8B 0A 0B 80 05 8A.
      {"--clock virtual --tsc-hz 1000000000",
       {
           "conout: PirqProbe: ReadPirq(0) PIRQA: Success, 0x0B, IRQ 11",
           "conout: PirqProbe: ReadPirq(1) PIRQB: Success, 0x0A, IRQ 10",
           "conout: PirqProbe: ReadPirq(2) PIRQC: Success, 0x0B, IRQ 11",
           "conout: PirqProbe: ReadPirq(3) PIRQD: Success, 0x0A, IRQ 10",
           "conout: PirqProbe: ReadPirq(4) PIRQE: Success, 0x0B, IRQ 11",
           "conout: PirqProbe: ReadPirq(5) PIRQF: Success, 0x00, no IRQ",
           "conout: PirqProbe: ReadPirq(6) PIRQG: Success, 0x05, IRQ 5",
           "conout: PirqProbe: ReadPirq(7) PIRQH: Success, 0x0A, IRQ 10",
       }},
      {"--clock virtual --tsc-hz 1000000000 --pirq-routes 03,04,05,06,07,09,0C,8F --write-pirq 1=0x0E",
       {
           "conout: PirqProbe: ReadPirq(0) PIRQA: Success, 0x03, IRQ 3",
           "conout: PirqProbe: ReadPirq(1) PIRQB: Success, 0x0E, IRQ 14",
           "conout: PirqProbe: ReadPirq(2) PIRQC: Success, 0x05, IRQ 5",
           "conout: PirqProbe: ReadPirq(3) PIRQD: Success, 0x06, IRQ 6",
           "conout: PirqProbe: ReadPirq(4) PIRQE: Success, 0x07, IRQ 7",
           "conout: PirqProbe: ReadPirq(5) PIRQF: Success, 0x09, IRQ 9",
           "conout: PirqProbe: ReadPirq(6) PIRQG: Success, 0x0C, IRQ 12",
           "conout: PirqProbe: ReadPirq(7) PIRQH: Success, 0x0F, IRQ 15",
       }},
  };
  // The loaded image protocol's ImageSize: the SizeOfImage of each header.
  const std::string probe_size = std::to_string(test::SizeOfImage(test::ReadFileBytes(LI_PROBE_PATH)));
  const std::string driver_size = std::to_string(test::SizeOfImage(test::ReadFileBytes(LI_IMAGE_PATH)));
  ASSERT_NE(probe_size, driver_size);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    CliRun run = RunEfiRun(Args(c.options));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<std::string> expected = {
        "conout: PirqProbe: this application: handle <handle>, image at <base>, " + probe_size + " bytes",
        "conout: PirqProbe: legacy interrupt protocol: handle <handle>, not an image handle",
        "conout: PirqProbe: GetLocation: Success, router at bus 0 device 31 function 0",
        "conout: PirqProbe: GetNumberPirqs: Success, 8 PIRQs",
    };
    expected.insert(expected.end(), c.pirq_lines.begin(), c.pirq_lines.end());
    expected.insert(expected.end(), {
                                        "conout: PirqProbe: ReadPirq(8): Invalid Parameter",
                                        "conout: PirqProbe: debug mask protocol: handle <handle>, an image "
                                        "handle: image at <base>, " +
                                            driver_size + " bytes",
                                        "conout: PirqProbe: GetDebugMask: Success, 0x8800004F",
                                        "conout: PirqProbe: TSC frequency table: 1000620000 Hz",
                                        "conout: PirqProbe: exit: Success",
                                    });
    Masked masked;
    EXPECT_EQ(ConsoleLines(run.out, &masked), expected) << run.out;
    // The probe's own handle, the protocol's, the debug mask's.
    ASSERT_EQ(masked.handles.size(), 3u);
    EXPECT_NE(masked.handles[1], masked.handles[2]) << "the protocol is on a new handle, not the image's";
    EXPECT_NE(masked.handles[0], masked.handles[2]) << "the debug mask is on the driver's handle, not the probe's";
    // Each image where the runner loaded it.
    ASSERT_EQ(masked.bases.size(), 2u);
    EXPECT_EQ(masked.bases[0], LoadedAt(run.out, "PirqProbe.efi"));
    EXPECT_EQ(masked.bases[1], LoadedAt(run.out, "LegacyInterrupt.efi"));

    // Started after the consumer, and its answer reported.
    const size_t last_consumer = run.out.rfind("\nconsumer: ");
    const size_t loaded = run.out.find("\nefi-run: loaded PirqProbe.efi (application) at 0x");
    ASSERT_NE(last_consumer, std::string::npos);
    ASSERT_NE(loaded, std::string::npos) << run.out;
    EXPECT_LT(last_consumer, loaded);
    EXPECT_NE(run.out.find("\nefi-run: PirqProbe.efi returned Success\n"), std::string::npos) << run.out;
  }
}

// The driver fails to install its protocol and shuts its libraries down
// (the debug mask goes with them); with a PM timer that never moves no TSC
// table is published either, as on a board without one. The probe says so
// and answers Not Found, which makes the run's exit status 4.
TEST(PirqProbe, WithoutTheDriverSaysNotFound) {
  CliRun run = RunEfiRun(
      Args("--clock virtual --pm-timer-frozen --fail-guid InstallMultipleProtocolInterfaces:legacy-interrupt"));
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  const std::vector<std::string> expected = {
      "conout: PirqProbe: this application: handle <handle>, image at <base>, " +
          std::to_string(test::SizeOfImage(test::ReadFileBytes(LI_PROBE_PATH))) + " bytes",
      "conout: PirqProbe: legacy interrupt protocol: Not Found",
      "conout: PirqProbe: debug mask protocol: Not Found",
      "conout: PirqProbe: TSC frequency table: none",
      "conout: PirqProbe: exit: Not Found",
  };
  EXPECT_EQ(ConsoleLines(run.out), expected) << run.out;
  EXPECT_NE(run.out.find("\nefi-run: DriverImageEntry returned Out of Resources after "), std::string::npos);
  EXPECT_NE(run.out.find("\nefi-run: PirqProbe.efi returned Not Found\n"), std::string::npos) << run.out;
}

// --app takes applications only: a driver there is refused before anything runs.
TEST(PirqProbe, AppRefusesADriverImage) {
  CliRun run = RunEfiRun(std::string("--app ") + LI_IMAGE_PATH + " " + LI_IMAGE_PATH);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, std::string("efi-run: ") + LI_IMAGE_PATH + ": subsystem 11 is not an EFI application (10)\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
