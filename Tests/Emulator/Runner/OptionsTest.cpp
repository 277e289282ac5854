// efi-run's command line: what each option puts into the platform
// configuration, the one-line refusals of bad command lines, and the lines
// the runner prints about the debug-level settings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Emulator/Runner/Options.h"
#include "Guid/Guids.h"
#include "Pi/PiHob.h"

namespace emu {
namespace {

using Args = std::vector<std::string>;

// What --debug-preset is expected to store: a variable of the full size with the level in byte 0
// and zeros behind it, so Preset(2) starts 02 00 00.
std::vector<uint8_t> Preset(uint8_t level) {
  std::vector<uint8_t> bytes(kDebugMessageConfigSize, 0);
  bytes[0] = level;
  return bytes;
}

// The DebugMessageConfig variable the options asked for; fails the test if
// there is not exactly one.
std::vector<uint8_t> DebugConfigBytes(const RunnerOptions &options) {
  EXPECT_EQ(options.platform.variables.size(), 1u);
  // EXPECT_EQ records a mismatch but goes on, and ASSERT_EQ cannot be used in a function that
  // returns a value. This check keeps index 0 below from reading an empty list.
  if (options.platform.variables.size() != 1) {
    return {};
  }
  const PlatformVariable &variable = options.platform.variables[0];
  EXPECT_EQ(variable.name, u"DebugMessageConfig");
  EXPECT_TRUE(CompareGuid(variable.guid, gDebugMessageConfigGuid));
  // 7 is the UEFI attribute bits non-volatile (1), boot service access (2) and runtime access (4)
  // together.
  EXPECT_EQ(variable.attributes, 7u);
  return variable.data;
}

TEST(RunnerOptions, GoodCommandLines) {
  // Each row pairs a command line, without a program name, with a check of the fields it is about.
  // The checks return void, so a failed ASSERT inside one leaves that check alone and the loop
  // goes on to the next row.
  struct Case {
    Args args;
    std::function<void(const RunnerOptions &)> check;
  } cases[] = {
      {{"x.efi"},
       [](const RunnerOptions &o) {
         EXPECT_EQ(o.image_path, "x.efi");
         EXPECT_TRUE(o.platform.hob_list);
         EXPECT_TRUE(o.platform.variable_service);
         EXPECT_FALSE(o.platform.variables_not_ready);
         EXPECT_TRUE(o.platform.variables.empty());
         EXPECT_TRUE(o.platform.guid_hobs.empty());
         EXPECT_EQ(o.instances, 1u);
         EXPECT_EQ(o.platform.clock, ClockKind::Real) << "the real machine by default";
         EXPECT_EQ(o.platform.pm_timer_bits, 24u);
         EXPECT_FALSE(o.platform.pm_timer_frozen);
         EXPECT_TRUE(o.platform.acpi_decoding);
         EXPECT_EQ(o.platform.acpi_base, 0x0501);
         EXPECT_FALSE(o.platform.tsc_table);
       }},
      {{"--clock", "virtual", "--tsc-hz", "3000000000", "--pm-timer-bits", "32", "--pm-timer-offset", "0xFFFFFF00",
        "--pm-timer-frozen", "--acpi-decoding-off", "--acpi-base", "0x1801", "--tsc-table", "18446744073709551615",
        "x.efi"},
       [](const RunnerOptions &o) {
         EXPECT_EQ(o.platform.clock, ClockKind::Virtual);
         EXPECT_EQ(o.platform.tsc_hz, 3000000000u);
         EXPECT_EQ(o.platform.pm_timer_bits, 32u);
         EXPECT_EQ(o.platform.pm_timer_offset, 0xFFFFFF00u);
         EXPECT_TRUE(o.platform.pm_timer_frozen);
         EXPECT_FALSE(o.platform.acpi_decoding);
         EXPECT_EQ(o.platform.acpi_base, 0x1801);
         EXPECT_EQ(o.platform.tsc_table, UINT64_MAX);
       }},
      {{"--clock", "virtual", "--clock", "real", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(o.platform.clock, ClockKind::Real) << "the last one counts"; }},
      {{"--lpc-id", "0x9D43", "--pirq-routes", "01,02,03,04,85,06,07,8", "--no-hob-list", "--no-status-code",
        "--table-revision", "0x20045", "--instances", "3", "--timeout", "100", "--raw", "--write-pirq", "7=0x8C",
        "--fail", "AllocatePool:2=DEVICE_ERROR", "--fail-guid", "LocateProtocol:hob-list", "x.efi"},
       [](const RunnerOptions &o) {
         EXPECT_EQ(o.platform.lpc_device_id, 0x9D43);
         // Routes are hex bytes indexed from 0, so 85 lands at index 4. The last one was given as
         // a lone 8 and is taken as 0x08, while --debug-config insists on two digits per byte.
         EXPECT_EQ(o.platform.pirq_routes[4], 0x85);
         EXPECT_EQ(o.platform.pirq_routes[7], 0x08);
         EXPECT_FALSE(o.platform.hob_list);
         EXPECT_FALSE(o.platform.status_code_protocol);
         EXPECT_EQ(o.platform.system_table_revision, 0x20045u);
         EXPECT_EQ(o.instances, 3u);
         EXPECT_EQ(o.timeout_ms, 100u);
         EXPECT_TRUE(o.raw);
         ASSERT_EQ(o.writes.size(), 1u);
         // --fail and --fail-guid share one list in command line order. Its size is asserted first
         // because the lines below index into it. The second fault was given no status and gets
         // the default, EFI_OUT_OF_RESOURCES.
         ASSERT_EQ(o.faults.size(), 2u);
         EXPECT_EQ(o.faults[0].nth, 2u);
         EXPECT_EQ(o.faults[0].status, EFI_DEVICE_ERROR);
         ASSERT_TRUE(o.faults[1].guid);
         EXPECT_TRUE(CompareGuid(*o.faults[1].guid, gEfiHobListGuid));
         EXPECT_EQ(o.faults[1].status, EFI_OUT_OF_RESOURCES);
       }},
      {{"--debug-config", "00,00,00,00,01,01", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1})); }},
      {{"--debug-config", "000000000101", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1})); }},
      {{"--debug-config", "0a Ff, 1234,,", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), (std::vector<uint8_t>{0x0A, 0xFF, 0x12, 0x34})); }},
      {{"--debug-config", "7F", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), std::vector<uint8_t>{0x7F}); }},
      {{"--debug-config", std::string(128, '5'), "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), std::vector<uint8_t>(64, 0x55)); }},
      {{"--debug-preset", "2", "x.efi"}, [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), Preset(2)); }},
      {{"--debug-preset", "0xFF", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), Preset(0xFF)); }},
      {{"--debug-level-hob", "0x80000004", "--debug-level-hob", "2:40", "x.efi"},
       [](const RunnerOptions &o) {
         // Repeating --debug-level-hob adds a further HOB, whereas a second debug variable is
         // refused. The data is 8 bytes: the level in little-endian order, then four zero bytes,
         // so 0x80000004 becomes 04 00 00 80 00 00 00 00.
         ASSERT_EQ(o.platform.guid_hobs.size(), 2u);
         const GuidHob &first = o.platform.guid_hobs[0];
         EXPECT_TRUE(CompareGuid(first.name, gDebugMessageConfigGuid));
         EXPECT_EQ(first.data, (std::vector<uint8_t>{0x04, 0, 0, 0x80, 0, 0, 0, 0}));
         EXPECT_FALSE(first.raw_length);
         EXPECT_EQ(o.platform.guid_hobs[1].data, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
         // The length after the colon is stored apart from the data, which stays at 8 bytes. The
         // HOB header can thus claim a length other than the real 24 + 8 = 32.
         EXPECT_EQ(o.platform.guid_hobs[1].raw_length, 40);
         EXPECT_TRUE(o.platform.variables.empty()) << "a HOB is not a variable";
       }},
      {{"--variables-not-ready", "--debug-preset", "1", "x.efi"},
       [](const RunnerOptions &o) {
         // The service is present and the variable is still kept in the configuration; the refusal
         // comes when the variable is read.
         EXPECT_TRUE(o.platform.variable_service);
         EXPECT_TRUE(o.platform.variables_not_ready);
         EXPECT_EQ(DebugConfigBytes(o), Preset(1));
       }},
      {{"--no-variable-service", "x.efi"}, [](const RunnerOptions &o) { EXPECT_FALSE(o.platform.variable_service); }},
      {{"--help"}, [](const RunnerOptions &o) { EXPECT_TRUE(o.help); }},
  };
  for (const Case &c : cases) {
    std::string error;
    auto options = ParseRunnerOptions(c.args, &error);
    std::string line = testing::PrintToString(c.args);
    // A line that fails to parse ends the test here, since the check needs options to look at. The
    // trace set below adds the command line to failures reported from inside the check.
    ASSERT_TRUE(options) << line << ": " << error;
    SCOPED_TRACE(line);
    c.check(*options);
  }
}

// Several refusals sit just past what is accepted: 130 digits are 65 bytes, one over the limit of
// 64; 23 is one below the 24-byte GUID HOB header; 65536 no longer fits the HOB's 16-bit length.
// In "--pm-timer-bits x.efi" the image name is taken as the option's value and refused as a timer
// width. "0,01" fails because digits do not pair up across a separator.
TEST(RunnerOptions, BadCommandLinesAreRefusedWithAReason) {
  struct Case {
    Args args;
    const char *reason;  // part of the error text
  } cases[] = {
      {{}, "no image"},
      {{"a.efi", "b.efi"}, "more than one image"},
      {{"--bogus", "x.efi"}, "unknown option --bogus"},
      {{"--lpc-id"}, "needs a value"},
      {{"--lpc-id", "0x10000", "x.efi"}, "--lpc-id"},
      {{"--instances", "0", "x.efi"}, "--instances"},
      {{"--pirq-routes", "1,2,3", "x.efi"}, "eight bytes"},
      {{"--pirq-routes", "1,2,3,4,5,6,7,100", "x.efi"}, "not a hex byte"},
      {{"--write-pirq", "3", "x.efi"}, "N=VALUE"},
      {{"--fail", ":2", "x.efi"}, "no service"},
      {{"--fail", "Stall:0", "x.efi"}, "from 1"},
      {{"--fail", "Stall=NO_SUCH_STATUS", "x.efi"}, "unknown status"},
      {{"--fail-guid", "LocateProtocol", "x.efi"}, "SERVICE:GUID"},
      {{"--fail-guid", "LocateProtocol:1234", "x.efi"}, "SERVICE:GUID"},
      {{"--debug-config"}, "needs a value"},
      {{"--debug-config", "", "x.efi"}, "1 to 64"},
      {{"--debug-config", ",", "x.efi"}, "1 to 64"},
      {{"--debug-config", "0", "x.efi"}, "two-digit"},
      {{"--debug-config", "0,01", "x.efi"}, "two-digit"},
      {{"--debug-config", "0x01", "x.efi"}, "two-digit"},
      {{"--debug-config", "00;01", "x.efi"}, "two-digit"},
      {{"--debug-config", std::string(130, '0'), "x.efi"}, "1 to 64"},
      {{"--debug-config", "00", "--debug-preset", "1", "x.efi"}, "already given"},
      {{"--debug-preset", "1", "--debug-preset", "2", "x.efi"}, "already given"},
      {{"--debug-preset", "256", "x.efi"}, "0..255"},
      {{"--debug-preset", "-1", "x.efi"}, "0..255"},
      {{"--debug-preset", "low", "x.efi"}, "0..255"},
      {{"--debug-level-hob"}, "LEVEL[:HOBLENGTH]"},
      {{"--debug-level-hob", "0x100000000", "x.efi"}, "32-bit"},
      {{"--debug-level-hob", ":40", "x.efi"}, "32-bit"},
      {{"--debug-level-hob", "1:40:8", "x.efi"}, "32-bit"},
      {{"--debug-level-hob", "1:23", "x.efi"}, "24..65535"},
      {{"--debug-level-hob", "1:65536", "x.efi"}, "24..65535"},
      {{"--debug-level-hob", "1:", "x.efi"}, "24..65535"},
      {{"--clock"}, "real or virtual"},
      {{"--clock", "fast", "x.efi"}, "real or virtual"},
      {{"--tsc-hz", "2000000000", "x.efi"}, "add --clock virtual"},
      {{"--clock", "virtual", "--tsc-hz", "0", "x.efi"}, "--tsc-hz: not a valid number"},
      {{"--clock", "virtual", "--tsc-hz", "2.4e9", "x.efi"}, "--tsc-hz: not a valid number"},
      {{"--pm-timer-bits", "16", "x.efi"}, "24 or 32"},
      {{"--pm-timer-bits", "x.efi"}, "24 or 32"},
      {{"--pm-timer-offset", "0x100000000", "x.efi"}, "--pm-timer-offset: not a valid number"},
      {{"--acpi-base", "0x10000", "x.efi"}, "--acpi-base: not a valid number"},
      {{"--tsc-table", "-5", "x.efi"}, "--tsc-table: not a valid number"},
      {{"--tsc-table"}, "needs a value"},
  };
  for (const Case &c : cases) {
    // Fresh for each row, so that text from an earlier refusal cannot satisfy the search below.
    std::string error;
    std::string line = testing::PrintToString(c.args);
    EXPECT_FALSE(ParseRunnerOptions(c.args, &error)) << line;
    // Matching part of the text leaves the wording around it free to change, yet still shows that
    // the line was refused for the intended reason and not for some other one.
    EXPECT_NE(error.find(c.reason), std::string::npos) << line << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << line << ": one line";
  }
}

TEST(RunnerOptions, ParsesStatusesAndGuidsByNameOrNumber) {
  // A status is accepted with the EFI_ prefix, without it, or as a number. 64-bit UEFI error codes
  // have the top bit set, so 0x8000000000000007 is error 7, EFI_DEVICE_ERROR. The bare prefix
  // names no status and is refused.
  EXPECT_EQ(ParseStatus("EFI_NOT_AVAILABLE_YET"), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(ParseStatus("DEVICE_ERROR"), EFI_DEVICE_ERROR);
  EXPECT_EQ(ParseStatus("0x8000000000000007"), EFI_DEVICE_ERROR);
  EXPECT_FALSE(ParseStatus("EFI_"));
  auto guid = ParseGuid("091AAE73-6D75-479E-8D16-8E38D8C858C6");
  ASSERT_TRUE(guid);
  EXPECT_TRUE(CompareGuid(*guid, gDebugMessageConfigGuid));
  EXPECT_FALSE(ParseGuid("091AAE73-6D75-479E-8D16-8E38D8C858CG"));
  EXPECT_FALSE(ParseGuid("091AAE73-6D75-479E-8D16-8E38D8C858C"));
}

TEST(RunnerOptions, DebugSettingsAreDescribedOnlyWhenGiven) {
  std::string error;
  EXPECT_TRUE(DescribeDebugSettings(ParseRunnerOptions({"x.efi"}, &error)->platform).empty());

  // On a parse failure this records the error and returns an empty list, so the comparison fails
  // instead of reading an empty optional.
  auto lines = [&](const Args &args) {
    auto options = ParseRunnerOptions(args, &error);
    EXPECT_TRUE(options) << error;
    return options ? DescribeDebugSettings(options->platform) : std::vector<std::string>{};
  };
  // The variable is described with the 5 bytes given, not padded to the size a preset has, and the
  // HOB with the length after the colon.
  EXPECT_EQ(lines({"--variables-not-ready", "--debug-config", "02,00,00,00,00", "--debug-level-hob", "0x80000004:40",
                   "x.efi"}),
            (std::vector<std::string>{
                "variables: store not ready (every call answers Not Available Yet)",
                "variable DebugMessageConfig: attributes 0x7, 5 bytes: 02 00 00 00 00",
                "HOB DebugMessageConfig: level 0x80000004, HobLength 40",
            }));
  // With no length given, HobLength is 24 + 8 = 32. The HOB is still described when there is no
  // HOB list to carry it, with a note saying so.
  EXPECT_EQ(lines({"--no-variable-service", "--no-hob-list", "--debug-level-hob", "2", "x.efi"}),
            (std::vector<std::string>{
                "variables: no variable service (GetVariable answers Unsupported)",
                "HOB DebugMessageConfig: level 0x2, HobLength 32 (not published: no HOB list)",
            }));
}

TEST(RunnerOptions, TimeSettingsAndTheTscRecordAreDescribed) {
  std::string error;
  auto platform = [&](const Args &args) {
    auto options = ParseRunnerOptions(args, &error);
    EXPECT_TRUE(options) << error;
    return options ? options->platform : PlatformConfig{};
  };
  // The port is the ACPI base without its low bits, plus 8: 0x0501 gives 0x0500 + 8 = 0x0508.
  EXPECT_EQ(DescribeTimeSettings(platform({"x.efi"})),
            "clock: real; ACPI decoding on, base 0x0501; PM timer at port 0x0508, 24-bit, offset 0x0");
  // 0x1803 gives 0x1800 + 8 = 0x1808, so both of the lowest bits are dropped. The port is printed
  // with decoding off as well, because this line describes the settings; PmTimer().Port() is empty
  // on such a platform.
  EXPECT_EQ(DescribeTimeSettings(platform({"--clock", "virtual", "--tsc-hz", "1000000000", "--acpi-decoding-off",
                                           "--acpi-base", "0x1803", "--pm-timer-bits", "32", "--pm-timer-offset",
                                           "0xFFFFF000", "--pm-timer-frozen", "x.efi"})),
            "clock: virtual, TSC 1000000000 Hz; ACPI decoding off, base 0x1803; PM timer at port 0x1808, 32-bit, "
            "offset 0xFFFFF000, frozen");

  // The wording depends on the configuration as well as the value: a frequency found without
  // --tsc-table is credited to the image, one that the option supplied was there already.
  EXPECT_EQ(DescribeTscFrequency(platform({"x.efi"}), std::nullopt), "TSC frequency: none published");
  EXPECT_EQ(DescribeTscFrequency(platform({"x.efi"}), 2400288000), "TSC frequency: 2400288000 Hz, published by the image");
  EXPECT_EQ(DescribeTscFrequency(platform({"--tsc-table", "1234", "x.efi"}), 1234),
            "TSC frequency: 1234 Hz, already published");
}

// The options as the image meets them: a Platform built from the parsed
// configuration answers GetVariable and carries the HOB as asked. (A
// Platform alone maps no fixed windows, so this runs sanitized.)
TEST(RunnerOptions, PlatformFromTheOptionsAnswersAsAsked) {
  // The last two rows give a preset too: a store that is not ready or not there has to answer with
  // its own status, even though the variable was configured.
  struct Case {
    Args args;
    EFI_STATUS get_variable;
    std::vector<uint8_t> bytes;  // on success
  } cases[] = {
      {{"x.efi"}, EFI_NOT_FOUND, {}},
      {{"--debug-preset", "2", "x.efi"}, EFI_SUCCESS, Preset(2)},
      {{"--debug-config", "00,00,00,00,01,01", "x.efi"}, EFI_SUCCESS, {0, 0, 0, 0, 1, 1}},
      {{"--variables-not-ready", "--debug-preset", "2", "x.efi"}, EFI_NOT_AVAILABLE_YET, {}},
      {{"--no-variable-service", "--debug-preset", "2", "x.efi"}, EFI_UNSUPPORTED, {}},
  };
  for (const Case &c : cases) {
    std::string line = testing::PrintToString(c.args);
    std::string error;
    auto options = ParseRunnerOptions(c.args, &error);
    ASSERT_TRUE(options) << line << ": " << error;
    Platform platform(options->platform);
    // The firmware's read: a 22-byte buffer, no attributes wanted.
    uint8_t buffer[kDebugMessageConfigSize] = {};
    // In and out: the room in the buffer on entry, the number of bytes written on success. The
    // comparison below uses the returned size, so a 6-byte variable is compared as 6 bytes,
    // without the zeros behind it.
    UINTN size = sizeof(buffer);
    EFI_STATUS status = platform.SystemTable()->RuntimeServices->GetVariable(kDebugMessageConfigName,
                                                                             &gDebugMessageConfigGuid, nullptr, &size,
                                                                             buffer);
    EXPECT_EQ(status, c.get_variable) << line;
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.bytes) << line;
    }
  }

  std::string error;
  auto options = ParseRunnerOptions({"--debug-level-hob", "0x80000004:40", "x.efi"}, &error);
  ASSERT_TRUE(options) << error;
  Platform platform(options->platform);
  // The first HOB after the 56-byte phase hand-off HOB is ours.
  const auto *hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(
      static_cast<const uint8_t *>(platform.HobList()) + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  // 40 comes from the option; the 8 data bytes alone would give 32. Code that steps through the
  // list by HobLength moves on by this number.
  EXPECT_EQ(hob->Header.HobLength, 40);
  EXPECT_TRUE(CompareGuid(hob->Name, gDebugMessageConfigGuid));
  uint32_t level;
  // hob + 1 is the first byte behind the 24-byte GUID HOB header, where the data starts. Copying
  // the four bytes out makes no assumption about their alignment.
  std::memcpy(&level, hob + 1, sizeof(level));
  EXPECT_EQ(level, 0x80000004u);
}

// What the firmware's TSC calibration finds on a platform built from the
// time options: the LPC bridge and PMC registers, the timer and clock, and
// a record an earlier image left.
TEST(RunnerOptions, PlatformFromTheTimeOptionsIsSetUpAsAsked) {
  // Builds a new platform for each block below, so registers, clock and call log do not carry
  // over. A device reference taken from it is valid only while the returned pointer lives, here to
  // the end of the block.
  auto make = [](const Args &args) {
    std::string error;
    auto options = ParseRunnerOptions(args, &error);
    EXPECT_TRUE(options) << error;
    return std::make_unique<Platform>(options ? options->platform : PlatformConfig{});
  };
  {
    auto platform = make({"x.efi"});
    DeviceModel &device = platform->Device();
    // The base is expected in two places, register 0x40 of function 0 and of function 2 on device
    // 31. With decoding on, both hold 0x0501 and register 0x44 of function 0 reads 0x80.
    EXPECT_EQ(device.PeekPciConfig(0, 31, 0, 0x44, 1), 0x80u);
    EXPECT_EQ(device.PeekPciConfig(0, 31, 0, 0x40, 2), 0x0501u);
    EXPECT_EQ(device.PeekPciConfig(0, 31, 2, 0x40, 2), 0x0501u);
    EXPECT_EQ(platform->PmTimer().Port(), 0x0508);
    EXPECT_EQ(platform->PlatformClock().Kind(), ClockKind::Real);
    EXPECT_EQ(platform->Virtual(), nullptr);
    EXPECT_FALSE(platform->PublishedTscFrequency());
  }
  {
    auto platform = make({"--acpi-decoding-off", "--acpi-base", "0x1801", "x.efi"});
    DeviceModel &device = platform->Device();
    // With decoding off, the base from the option shows in function 2 alone; function 0 has zeros
    // in both registers, and the timer has no port.
    EXPECT_EQ(device.PeekPciConfig(0, 31, 0, 0x44, 1), 0x00u);
    EXPECT_EQ(device.PeekPciConfig(0, 31, 0, 0x40, 2), 0x0000u) << "left for the firmware to program";
    EXPECT_EQ(device.PeekPciConfig(0, 31, 2, 0x40, 2), 0x1801u);
    EXPECT_EQ(platform->PmTimer().Port(), std::nullopt);
  }
  {
    auto platform = make({"--clock", "virtual", "--tsc-hz", "1000000000", "--pm-timer-bits", "32",
                          "--pm-timer-offset", "0xFFFFFFFE", "x.efi"});
    ASSERT_NE(platform->Virtual(), nullptr);
    EXPECT_EQ(platform->Virtual()->TscHz(), 1000000000u);
    // Read through the configuration mechanism, then the timer: five port
    // accesses of 1 us each; the timer read completes at 5 us, 17 ticks on.
    DeviceModel &device = platform->Device();
    // The configuration address is made of enable bit 31, device 31 shifted by 11 (0xF800),
    // function 2 shifted by 8 (0x200) and register 0x40, together 0x8000FA40. The read at 0xCFC
    // then returns that register.
    device.PortWrite(0xCF8, 4, 0x8000FA40);
    EXPECT_EQ(device.PortRead(0xCFC, 2), 0x0501u);
    device.PortWrite(0xCF8, 4, 0);
    (void)device.PortRead(0x80, 1);  // only its cost matters
    // The PM timer runs at 3.579545 MHz, so 5 us is 17.9 ticks, of which 17 are complete. From
    // 0xFFFFFFFE, 2 ticks reach 0 and the other 15 give 0xF. One more port access ahead of this
    // line would shift the result, and the TSC count below with it.
    EXPECT_EQ(device.PortRead(0x0508, 4), 0x0000000Fu) << "0xFFFFFFFE + 17, wrapped at 32 bits";
    EXPECT_EQ(device.Cpu().ReadTsc(), 5020u);
  }
  {
    auto platform = make({"--tsc-table", "1234567890", "x.efi"});
    EXPECT_EQ(platform->PublishedTscFrequency(), 1234567890u);
    const void *record = platform->Dxe().FindConfigurationTable(gTscFrequencyGuid);
    // The platform's own record has to be a real pool block of 8 bytes, the size of the frequency,
    // and yet leave no AllocatePool call in the log, so that calls counted there later are the
    // image's.
    EXPECT_EQ(platform->Dxe().Mem().PoolTypeOf(record), EfiBootServicesData);
    EXPECT_EQ(platform->Dxe().Mem().PoolSizeOf(record), 8u);
    EXPECT_EQ(platform->Dxe().Log().CountOf("AllocatePool"), 0u) << "the platform's doing, not the image's";
  }
}

}  // namespace
}  // namespace emu
