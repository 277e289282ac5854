// The lines efi-run prints about the platform it built: the machine, the
// clock and timer, the debug-level settings, the injected faults and the
// TSC record found afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Emulator/Runner/Options.h"
#include "Emulator/Runner/PlatformDescription.h"

namespace emu {
namespace {

using Args = std::vector<std::string>;

// Settings go through the real option parser, so the tests describe what a command line would
// produce. EXPECT is used because ASSERT cannot appear in a function that returns a value; a
// failed parse marks the test failed and goes on with a default PlatformConfig instead of reading
// an empty optional.
PlatformConfig PlatformOf(const Args &args) {
  std::string error;
  auto options = ParseRunnerOptions(args, &error);
  EXPECT_TRUE(options) << error;
  return options ? options->platform : PlatformConfig{};
}

TEST(PlatformDescription, NamesTheLpcBridgeTheHobListAndTheRoutes) {
  EXPECT_EQ(DescribePlatform(PlatformOf({"x.efi"})),
            "platform: LPC device id 0xA1C1, HOB list present, PIRQ routes 0B 0A 8B 0A 0B 80 05 8A");
  EXPECT_EQ(DescribePlatform(PlatformOf({"--lpc-id", "0x9D43", "--no-hob-list", "--pirq-routes",
                                         "1,2,3,4,85,6,7,ff", "x.efi"})),
            "platform: LPC device id 0x9D43, no HOB list, PIRQ routes 01 02 03 04 85 06 07 FF");
}

TEST(PlatformDescription, FaultsSayWhichCallAnswersWhat) {
  std::string error;
  // The first fault names a call number and a status. The second gives no status and gets Out of
  // Resources, and its hob-list is a short name that is printed as the full GUID.
  auto options = ParseRunnerOptions({"--fail", "AllocatePool:2=DEVICE_ERROR", "--fail-guid",
                                     "LocateProtocol:hob-list", "x.efi"},
                                    &error);
  ASSERT_TRUE(options) << error;
  // Fatal, since the lines below index both faults.
  ASSERT_EQ(options->faults.size(), 2u);
  EXPECT_EQ(DescribeFault(options->faults[0]), "fault: call 2 of AllocatePool answers Device Error");
  EXPECT_EQ(DescribeFault(options->faults[1]),
            "fault: every LocateProtocol naming 7739F24C-93D7-11D4-9A3A-0090273FC14D answers Out of Resources");
}

TEST(PlatformDescription, DebugSettingsAreDescribedOnlyWhenGiven) {
  std::string error;
  EXPECT_TRUE(DescribeDebugSettings(ParseRunnerOptions({"x.efi"}, &error)->platform).empty());

  auto lines = [&](const Args &args) {
    auto options = ParseRunnerOptions(args, &error);
    EXPECT_TRUE(options) << error;
    return options ? DescribeDebugSettings(options->platform) : std::vector<std::string>{};
  };
  // The lines come out in a fixed order: variable store, variable, HOB. The number after the colon
  // in 0x80000004:40 is the HobLength.
  EXPECT_EQ(lines({"--variables-not-ready", "--debug-config", "02,00,00,00,00", "--debug-level-hob", "0x80000004:40",
                   "x.efi"}),
            (std::vector<std::string>{
                "variables: store not ready (every call answers Not Available Yet)",
                "variable DebugMessageConfig: attributes 0x7, 5 bytes: 02 00 00 00 00",
                "HOB DebugMessageConfig: level 0x80000004, HobLength 40",
            }));
  // Without a colon the HobLength is 32. The HOB line still appears when there is no HOB list, but
  // says that it was not published.
  EXPECT_EQ(lines({"--no-variable-service", "--no-hob-list", "--debug-level-hob", "2", "x.efi"}),
            (std::vector<std::string>{
                "variables: no variable service (GetVariable answers Unsupported)",
                "HOB DebugMessageConfig: level 0x2, HobLength 32 (not published: no HOB list)",
            }));
}

TEST(PlatformDescription, TimeSettingsAndTheTscRecordAreDescribed) {
  std::string error;
  auto platform = [&](const Args &args) {
    auto options = ParseRunnerOptions(args, &error);
    EXPECT_TRUE(options) << error;
    return options ? options->platform : PlatformConfig{};
  };
  // The timer port is the ACPI base with its low bits cleared, plus 8: 0x0501 gives 0x0500 and
  // then 0x0508.
  EXPECT_EQ(DescribeTimeSettings(platform({"x.efi"})),
            "clock: real; ACPI decoding on, base 0x0501; PM timer at port 0x0508, 24-bit, offset 0x0");
  // 0x1803 loses both low bits and gives port 0x1808. The TSC rate is shown here with the virtual
  // clock, and a frozen timer adds a last word.
  EXPECT_EQ(DescribeTimeSettings(platform({"--clock", "virtual", "--tsc-hz", "1000000000", "--acpi-decoding-off",
                                           "--acpi-base", "0x1803", "--pm-timer-bits", "32", "--pm-timer-offset",
                                           "0xFFFFF000", "--pm-timer-frozen", "x.efi"})),
            "clock: virtual, TSC 1000000000 Hz; ACPI decoding off, base 0x1803; PM timer at port 0x1808, 32-bit, "
            "offset 0xFFFFF000, frozen");

  // The second argument is the frequency found after the run. Whether the image gets the credit
  // depends on the platform: with --tsc-table the record was there beforehand.
  EXPECT_EQ(DescribeTscFrequency(platform({"x.efi"}), std::nullopt), "TSC frequency: none published");
  EXPECT_EQ(DescribeTscFrequency(platform({"x.efi"}), 2400288000), "TSC frequency: 2400288000 Hz, published by the image");
  EXPECT_EQ(DescribeTscFrequency(platform({"--tsc-table", "1234", "x.efi"}), 1234),
            "TSC frequency: 1234 Hz, already published");
}

TEST(PlatformDescription, TraceControlIsNamedOnlyWhenSet) {
  // No value means there is no line to print, which differs from an empty line.
  EXPECT_EQ(DescribeTraceControl(PlatformOf({"x.efi"})), std::nullopt);
  EXPECT_EQ(DescribeTraceControl(PlatformOf({"--trace-control", "0x85", "x.efi"})),
            "trace control: port 0x81 holds 0x85");
}

// The serial console section: nothing when nothing was sent; otherwise the
// count, the lines, and every byte that is not plain text escaped.
TEST(PlatformDescription, SerialOutputIsItsOwnSection) {
  using Lines = std::vector<std::string>;
  // With no output even the header and footer are left out.
  EXPECT_EQ(DescribeSerialOutput(""), Lines{});
  // The count of 56 includes the line feed, which ends the line without opening an empty one after
  // it. The trailing space is kept.
  EXPECT_EQ(DescribeSerialOutput("[KOVA TRACE] Read DWord  (0x800F8000)  Value: A1C18086 \n"),
            (Lines{"---- serial: 56 bytes ----", "[KOVA TRACE] Read DWord  (0x800F8000)  Value: A1C18086 ",
                   "---- end of serial ----"}));
  // The explicit length of 11 is needed because the string contains a NUL. A tab passes through,
  // the carriage return becomes \x0D, and the second line feed yields an empty line. The backslash
  // itself is escaped as \x5C, so an escape in the output cannot be confused with text that was
  // really sent.
  EXPECT_EQ(DescribeSerialOutput(std::string("a\tb\r\n\n\\\x1B\xFF\0c", 11)),
            (Lines{"---- serial: 11 bytes ----", "a\tb\\x0D", "", "\\x5C\\x1B\\xFF\\x00c", "---- end of serial ----"}))
      << "a last line without its line feed is still shown";
}

}  // namespace
}  // namespace emu
