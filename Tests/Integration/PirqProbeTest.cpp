// The real PirqProbe.efi, started by efi-run after the real driver: what it
// prints on the console about the protocol, the routing table, the debug
// mask and the TSC table, and what it says when the driver is not there.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Integration/EfiRunProcess.h"

namespace {

using test::CliRun;
using test::RunEfiRun;

constexpr char kHandle[] = "<handle>";

// The probe's console lines, in order, with each handle (an opaque value the
// core chose) replaced by <handle>; the handles themselves in *handles.
std::vector<std::string> ConsoleLines(const std::string &out, std::vector<std::string> *handles = nullptr) {
  static const std::regex kHandleValue("0x[0-9A-F]{16}");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("conout: ", 0) != 0) {
      continue;
    }
    for (std::sregex_iterator it(line.begin(), line.end(), kHandleValue), end; it != end && handles != nullptr; ++it) {
      handles->push_back(it->str());
    }
    lines.push_back(std::regex_replace(line, kHandleValue, kHandle));
  }
  return lines;
}

std::string Args(const std::string &options) {
  return options + " --app " + LI_PROBE_PATH + " " + LI_IMAGE_PATH;
}

// The driver's protocol on a handle of its own, its debug mask on its image
// handle, the router and its eight lines as the protocol reports them (bit 7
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
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    CliRun run = RunEfiRun(Args(c.options));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<std::string> expected = {
        "conout: PirqProbe: legacy interrupt protocol: handle <handle>, not an image handle",
        "conout: PirqProbe: GetLocation: Success, router at bus 0 device 31 function 0",
        "conout: PirqProbe: GetNumberPirqs: Success, 8 PIRQs",
    };
    expected.insert(expected.end(), c.pirq_lines.begin(), c.pirq_lines.end());
    expected.insert(expected.end(), {
                                        "conout: PirqProbe: ReadPirq(8): Invalid Parameter",
                                        "conout: PirqProbe: debug mask protocol: handle <handle>, an image handle",
                                        "conout: PirqProbe: GetDebugMask: Success, 0x8800004F",
                                        "conout: PirqProbe: TSC frequency table: 1000620000 Hz",
                                        "conout: PirqProbe: exit: Success",
                                    });
    std::vector<std::string> handles;
    EXPECT_EQ(ConsoleLines(run.out, &handles), expected) << run.out;
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_NE(handles[0], handles[1]) << "the protocol is on a new handle, not the image's";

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
  CliRun run =
      RunEfiRun(Args("--clock virtual --pm-timer-frozen --fail-guid InstallMultipleProtocolInterfaces:legacy-interrupt"));
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  const std::vector<std::string> expected = {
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
