// efi-run's command line: what each option puts into the platform
// configuration, the one-line refusals of bad command lines, the rule
// grammars, and the --help text generated from the same declarations.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Common/Text.h"
#include "Guid/Guids.h"
#include "Harness/Runner/Options.h"
#include "Pi/PiHob.h"
#include "Tests/Support/Expectations.h"

namespace emu {
namespace {

using Args = std::vector<std::string>;

// Builds the bytes a --debug-preset is expected to leave in the variable: the level in byte 0 and
// zeros up to kDebugMessageConfigSize, so Preset(2) is 02 followed by zeros. A --debug-config
// value is not filled up this way and keeps the length typed.
std::vector<uint8_t> Preset(uint8_t level) {
  // Round brackets matter here: they ask for that many zero bytes, while braces would make a
  // vector of two elements.
  std::vector<uint8_t> bytes(kDebugMessageConfigSize, 0);
  bytes[0] = level;
  return bytes;
}

// The DebugMessageConfig variable the options asked for; fails the test if
// there is not exactly one.
std::vector<uint8_t> DebugConfigBytes(const RunnerOptions &options) {
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so do
  // not compile in a function that returns one.
  EXPECT_EQ(options.platform.variables.size(), 1u);
  // The failure above does not stop the function, so this guard keeps the index below off an empty
  // list. The empty result then also fails the caller's comparison, as the callers expect at least
  // one byte.
  if (options.platform.variables.size() != 1) {
    return {};
  }
  const PlatformVariable &variable = options.platform.variables[0];
  EXPECT_EQ(variable.name, u"DebugMessageConfig");
  EXPECT_TRUE(CompareGuid(variable.guid, gDebugMessageConfigGuid));
  // 7 is 1 + 2 + 4, UEFI's non-volatile, boot service access and runtime access bits together.
  EXPECT_EQ(variable.attributes, 7u);
  return variable.data;
}

// Table-driven: each row pairs a command line with a function that inspects the parsed result, and
// the loop at the end parses and checks the rows in turn. An ASSERT inside a row's function leaves
// that function alone, so later rows still run; a row that does not parse ends the test.
TEST(RunnerOptions, GoodCommandLines) {
  struct Case {
    // The words after the program's name, so the first element is already an option or the image.
    Args args;
    // Returns void, which is what lets the rows use ASSERT before they index a list or read
    // through an optional.
    std::function<void(const RunnerOptions &)> check;
  } cases[] = {
      {{"x.efi"},
       [](const RunnerOptions &o) {
         // The bare command line pins the defaults. A changed default has to be changed here, and
         // also in the help test further down where the help shows it.
         EXPECT_EQ(o.image_path, "x.efi");
         EXPECT_TRUE(o.platform.hob_list);
         EXPECT_TRUE(o.platform.variable_service);
         EXPECT_FALSE(o.platform.variables_not_ready);
         EXPECT_TRUE(o.platform.variables.empty());
         EXPECT_TRUE(o.platform.guid_hobs.empty());
         EXPECT_EQ(o.instances, 1u);
         EXPECT_TRUE(o.apps.empty());
         EXPECT_EQ(o.soak_rounds, 0u) << "one ordinary run unless a soak is asked for";
         EXPECT_EQ(o.soak_every, 1000u);
         EXPECT_EQ(o.platform.clock, ClockKind::Real) << "the real machine by default";
         EXPECT_EQ(o.platform.pm_timer_bits, 24u);
         EXPECT_FALSE(o.platform.pm_timer_frozen);
         EXPECT_TRUE(o.platform.acpi_decoding);
         // A register value, not yet a port: the time options test below finds the timer at
         // 0x0508, which is 0x0500 + 8, so the low bit of 0x0501 is no part of the address.
         EXPECT_EQ(o.platform.acpi_base, 0x0501);
         EXPECT_FALSE(o.platform.tsc_table);
         EXPECT_EQ(o.platform.trace_control, 0x00) << "the trace is off unless asked for";
         EXPECT_FALSE(o.platform.mmcfg_table) << "the segment map starts empty";
         EXPECT_FALSE(o.platform.ecam_alias);
       }},
      {{"--mmcfg-base", "0xC0000000", "x.efi"},
       [](const RunnerOptions &o) {
         // One option fills two settings that have to agree: the base at which the board answers
         // configuration accesses, and the map that tells the firmware of that base.
         EXPECT_EQ(o.platform.ecam_alias, 0xC0000000u);
         EXPECT_EQ(o.platform.mmcfg_table, test::expect::FilledSegmentMap(0xC0000000));
       }},
      {{"--mmcfg-base", "0x10000000", "x.efi"},
       [](const RunnerOptions &o) {
         // Bases are multiples of 256 MiB and 0 is refused for the null page, which leaves
         // 0x10000000 as the next candidate.
         EXPECT_EQ(o.platform.ecam_alias, 0x10000000u) << "the lowest base a process maps";
       }},
      {{"--mmcfg-base", "0xE0000000", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(o.platform.mmcfg_table, test::expect::FilledSegmentMap(0xE0000000)); }},
      {{"--mmcfg-table", "4D434647,90000000 0108FE00", "x.efi"},
       [](const RunnerOptions &o) {
         // Commas and spaces both separate, and a group may hold several bytes: three groups of
         // eight digits give 12 bytes, in the order typed. Nothing is added to reach the 272 bytes
         // the option allows.
         EXPECT_EQ(o.platform.mmcfg_table,
                   (std::vector<uint8_t>{0x4D, 0x43, 0x46, 0x47, 0x90, 0, 0, 0, 0x01, 0x08, 0xFE, 0x00}))
             << "the setting keeps the bytes given, as many as given";
         EXPECT_FALSE(o.platform.ecam_alias) << "the board decodes only at 0x80000000";
       }},
      {{"--mmcfg-table", std::string(544, '0'), "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(o.platform.mmcfg_table, std::vector<uint8_t>(272, 0)); }},
      {{"--trace-control", "0x85", "x.efi"}, [](const RunnerOptions &o) { EXPECT_EQ(o.platform.trace_control, 0x85); }},
      {{"--clock", "virtual", "--tsc-hz", "3000000000", "--pm-timer-bits", "32", "--pm-timer-offset", "0xFFFFFF00",
        "--pm-timer-frozen", "--acpi-decoding-off", "--acpi-base", "0x1801", "--tsc-table", "18446744073709551615",
        "x.efi"},
       [](const RunnerOptions &o) {
         // Every time option at once, with values near the edges: 3000000000 does not fit a signed
         // 32-bit number, and the table frequency is the largest 64-bit one. One more than that is
         // refused, see TscTableOverflow below.
         EXPECT_EQ(o.platform.clock, ClockKind::Virtual);
         EXPECT_EQ(o.platform.tsc_hz, 3000000000u);
         EXPECT_EQ(o.platform.pm_timer_bits, 32u);
         EXPECT_EQ(o.platform.pm_timer_offset, 0xFFFFFF00u);
         EXPECT_TRUE(o.platform.pm_timer_frozen);
         // The option's sense is inverted: giving --acpi-decoding-off clears a field that is true
         // by default.
         EXPECT_FALSE(o.platform.acpi_decoding);
         EXPECT_EQ(o.platform.acpi_base, 0x1801);
         EXPECT_EQ(o.platform.tsc_table, UINT64_MAX);
       }},
      {{"--clock", "virtual", "--clock", "real", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(o.platform.clock, ClockKind::Real) << "the last one counts"; }},
      {{"--lpc-id",
        "0x9D43",
        "--pirq-routes",
        "01,02,03,04,85,06,07,8",
        "--no-hob-list",
        "--no-status-code",
        "--table-revision",
        "0x20045",
        "--instances",
        "3",
        "--timeout",
        "100",
        "--raw",
        "--write-pirq",
        "7=0x8C",
        "--fail",
        "AllocatePool:2=DEVICE_ERROR",
        "--fail-guid",
        "LocateProtocol:hob-list",
        "x.efi"},
       [](const RunnerOptions &o) {
         EXPECT_EQ(o.platform.lpc_device_id, 0x9D43);
         // Routes are hex without a prefix, so 85 is 0x85 and not decimal 85. Index 4 is the fifth
         // value, PIRQE.
         EXPECT_EQ(PirqRoutes(o.platform)[4], 0x85);
         // One digit is enough for a route: 8 reads as 0x08. The two-digit rule belongs to
         // --debug-config and --mmcfg-table.
         EXPECT_EQ(PirqRoutes(o.platform)[7], 0x08);
         EXPECT_FALSE(o.platform.hob_list);
         EXPECT_FALSE(o.platform.status_code_protocol);
         EXPECT_EQ(o.platform.system_table_revision, 0x20045u);
         EXPECT_EQ(o.instances, 3u);
         EXPECT_EQ(o.timeout_ms, 100u);
         EXPECT_TRUE(o.raw);
         EXPECT_FALSE(o.trace);
         // ASSERT on the size, as the next lines index the list and would read past its end if the
         // option had been dropped.
         ASSERT_EQ(o.writes.size(), 1u);
         EXPECT_EQ(o.writes[0].pirq, 7);
         EXPECT_EQ(o.writes[0].value, 0x8C);
         ASSERT_EQ(o.faults.size(), 2u);
         // AllocatePool:2=DEVICE_ERROR splits into the service, the call it strikes counted from
         // 1, and the status, whose EFI_ prefix may be left out.
         EXPECT_EQ(o.faults[0].nth, 2u);
         EXPECT_EQ(o.faults[0].status, EFI_DEVICE_ERROR);
         // --fail and --fail-guid add to the same list; a rule from --fail-guid is told apart by
         // its guid being set.
         ASSERT_TRUE(o.faults[1].guid);
         EXPECT_TRUE(CompareGuid(*o.faults[1].guid, gEfiHobListGuid));
         // No status was typed for this rule, so it gets the default, EFI_OUT_OF_RESOURCES.
         EXPECT_EQ(o.faults[1].status, EFI_OUT_OF_RESOURCES);
       }},
      // Repeatable options take one value per occurrence, so the image may
      // come between them; the rest keep the last of several.
      {{"--write-pirq", "0=1", "x.efi", "--write-pirq", "7=0xFF", "--fail", "Stall", "--fail",
        "GetVariable:3=EFI_NOT_AVAILABLE_YET", "--trace", "--timeout", "1", "--timeout", "0x10"},
       [](const RunnerOptions &o) {
         // The image stands between two --write-pirq options here. Had the first taken more than
         // one value, it would have swallowed x.efi.
         EXPECT_EQ(o.image_path, "x.efi");
         ASSERT_EQ(o.writes.size(), 2u);
         EXPECT_EQ(o.writes[0].pirq, 0);
         EXPECT_EQ(o.writes[0].value, 1);
         EXPECT_EQ(o.writes[1].pirq, 7);
         EXPECT_EQ(o.writes[1].value, 0xFF);
         ASSERT_EQ(o.faults.size(), 2u);
         EXPECT_EQ(o.faults[0].service, "Stall");
         // A rule without :N strikes the first call.
         EXPECT_EQ(o.faults[0].nth, 1u);
         EXPECT_EQ(o.faults[1].service, "GetVariable");
         EXPECT_EQ(o.faults[1].nth, 3u);
         // The same status names are taken with the EFI_ prefix as without it.
         EXPECT_EQ(o.faults[1].status, EFI_NOT_AVAILABLE_YET);
         EXPECT_TRUE(o.trace);
         // Of --timeout 1 and --timeout 0x10 the later one stays, and 0x10 is 16.
         EXPECT_EQ(o.timeout_ms, 16u);
       }},
      {{"--app", "a.efi", "--instances", "2", "--app", "b.efi", "x.efi"},
       [](const RunnerOptions &o) {
         EXPECT_EQ(o.apps, (std::vector<std::string>{"a.efi", "b.efi"})) << "each one, in the order given";
         EXPECT_EQ(o.image_path, "x.efi");
         EXPECT_EQ(o.instances, 2u);
       }},
      {{"--soak", "10000", "--soak-every", "0x100", "--instances", "2", "--write-pirq", "3=0x0B", "x.efi"},
       [](const RunnerOptions &o) {
         // 10000 rounds sampled every 0x100 = 256 clear the rule that a soak must span two
         // samples, here 512 rounds.
         EXPECT_EQ(o.soak_rounds, 10000u);
         EXPECT_EQ(o.soak_every, 256u);
         EXPECT_EQ(o.instances, 2u) << "the other options apply to every round";
         ASSERT_EQ(o.writes.size(), 1u);
       }},
      {{"--instances", "16", "--acpi-base", "0501", "x.efi"},
       [](const RunnerOptions &o) {
         // 16 is the upper limit itself; 17 is among the refusals below.
         EXPECT_EQ(o.instances, 16u);
         EXPECT_EQ(o.platform.acpi_base, 501) << "leading zeros are decimal, not octal";
       }},
      {{"--debug-config", "00,00,00,00,01,01", "x.efi"},
       [](const RunnerOptions &o) {
         // Six bytes typed, six bytes kept: the variable is not padded to the size a preset has.
         EXPECT_EQ(DebugConfigBytes(o), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1}));
       }},
      {{"--debug-config", "000000000101", "x.efi"},
       [](const RunnerOptions &o) {
         // The same bytes as the row above with no separators, so a run of digits is cut into
         // pairs.
         EXPECT_EQ(DebugConfigBytes(o), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1}));
       }},
      {{"--debug-config", "0a Ff, 1234,,", "x.efi"},
       [](const RunnerOptions &o) {
         // Mixed case, a comma next to a space, a four-digit group and trailing commas in one
         // value. Empty groups are skipped: 0a, Ff, 12 and 34 remain.
         EXPECT_EQ(DebugConfigBytes(o), (std::vector<uint8_t>{0x0A, 0xFF, 0x12, 0x34}));
       }},
      {{"--debug-config", "7F", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), std::vector<uint8_t>{0x7F}); }},
      {{"--debug-config", std::string(128, '5'), "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), std::vector<uint8_t>(64, 0x55)); }},
      {{"--debug-preset", "2", "x.efi"}, [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), Preset(2)); }},
      {{"--debug-preset", "0xFF", "x.efi"},
       [](const RunnerOptions &o) { EXPECT_EQ(DebugConfigBytes(o), Preset(0xFF)); }},
      {{"--debug-level-hob", "0x80000004", "--debug-level-hob", "2:40", "x.efi"},
       [](const RunnerOptions &o) {
         // The option may be repeated, and each use adds a HOB of its own in the order given.
         ASSERT_EQ(o.platform.guid_hobs.size(), 2u);
         const GuidHob &first = o.platform.guid_hobs[0];
         EXPECT_TRUE(CompareGuid(first.name, gDebugMessageConfigGuid));
         // Eight data bytes: the 32-bit level in little-endian order, so 0x80000004 becomes 04 00
         // 00 80, then four zeros.
         EXPECT_EQ(first.data, (std::vector<uint8_t>{0x04, 0, 0, 0x80, 0, 0, 0, 0}));
         // Without :HOBLENGTH no length is forced.
         EXPECT_FALSE(first.raw_length);
         EXPECT_EQ(o.platform.guid_hobs[1].data, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
         // The 40 from 2:40 is kept beside the data and does not stretch it. A GUID HOB's header
         // is 24 bytes, so with 8 data bytes the natural length would be 32; the forced one lets
         // the header claim something else.
         EXPECT_EQ(o.platform.guid_hobs[1].raw_length, 40);
         EXPECT_TRUE(o.platform.variables.empty()) << "a HOB is not a variable";
       }},
      {{"--variables-not-ready", "--debug-preset", "1", "x.efi"},
       [](const RunnerOptions &o) {
         // Not ready differs from absent: the service stays on and the variable is still stored
         // below, but GetVariable answers EFI_NOT_AVAILABLE_YET. With --no-variable-service it
         // answers EFI_UNSUPPORTED, as the platform test further down shows.
         EXPECT_TRUE(o.platform.variable_service);
         EXPECT_TRUE(o.platform.variables_not_ready);
         EXPECT_EQ(DebugConfigBytes(o), Preset(1));
       }},
      {{"--no-variable-service", "x.efi"}, [](const RunnerOptions &o) { EXPECT_FALSE(o.platform.variable_service); }},
      {{"--help"}, [](const RunnerOptions &o) { EXPECT_TRUE(o.help); }},
      {{"--lpc-id", "5", "-h"}, [](const RunnerOptions &o) { EXPECT_TRUE(o.help) << "help needs no image"; }},
  };
  for (const Case &c : cases) {
    auto options = ParseRunnerOptions(c.args);
    std::string line = testing::PrintToString(c.args);
    // Must come before the dereference below: a refused line has an error but no options to look
    // at.
    ASSERT_TRUE(options) << line << ": " << options.error;
    // The rows' functions know nothing of their command line, so the trace adds it to each failure
    // reported from inside them. It ends with the loop's round.
    SCOPED_TRACE(line);
    c.check(*options);
  }
}

// Each refusal is the one line efi-run prints after "efi-run: " (and before
// " (try --help)"): the option, then what it takes or what was wrong.
struct BadLine {
  // Also the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char *name;
  Args args;
  // The entire message, without the program's prefix or the hint after it.
  const char *error;
};

// Failure messages show the case by its name, not its bytes.
void PrintTo(const BadLine &line, std::ostream *os) { *os << line.name; }

// Holds no state; it is here because TEST_P needs a fixture that carries the parameter type.
class RunnerOptionsRefusal : public testing::TestWithParam<BadLine> {};

// Runs once per row of kBadLines, each as a test of its own, so one wrong message does not hide
// the others. The text is compared whole: rewording a message in the parser means changing its row
// too.
TEST_P(RunnerOptionsRefusal, IsOneLineNamingTheOption) {
  auto options = ParseRunnerOptions(GetParam().args);
  EXPECT_FALSE(options);
  EXPECT_EQ(options.error, GetParam().error);
}

// Many rows sit one step past a limit: 1999 rounds where two samples of 1000 need 2000, 9 where
// two of 5 need 10, 130 digits for 65 bytes where 64 fit, 546 for 273 where 272 fit. 0xF0000000 is
// aligned, but its 256 MiB reach 0xFFFFFFFF and so cover 0xFD000000. UnknownOptionAndBadValue
// fixes precedence: the unknown option is reported although a bad value comes first. An option
// that needs a value takes the next word whatever it is, as TimerBitsTakesTheImage shows.
const BadLine kBadLines[] = {
    // The image.
    {"NoImage", {}, "IMAGE is required"},
    {"TwoImages", {"a.efi", "b.efi"}, "The following argument was not expected: b.efi"},
    // An unknown option is named, with or without an image, whatever else is wrong.
    {"UnknownOption", {"--bogus", "x.efi"}, "unknown option --bogus"},
    {"UnknownOptionWithoutImage", {"--no-such-option"}, "unknown option --no-such-option"},
    {"UnknownShortOption", {"-q", "x.efi"}, "unknown option -q"},
    {"UnknownOptionAndBadValue", {"--lpc-id", "0x10000", "--bogus", "x.efi"}, "unknown option --bogus"},
    {"ValueMissing", {"--lpc-id"}, "--lpc-id: 1 required ID:0..0xFFFF missing"},
    {"FlagWithValue", {"--raw=x", "x.efi"}, "Could not convert: --raw = x"},
    // Ranges.
    {"LpcIdTooLarge", {"--lpc-id", "0x10000", "x.efi"}, "--lpc-id: 0x10000 is out of range 0..0xFFFF"},
    {"NoInstances", {"--instances", "0", "x.efi"}, "--instances: 0 is out of range 1..16"},
    {"TooManyInstances", {"--instances", "17", "x.efi"}, "--instances: 17 is out of range 1..16"},
    {"NoSoakRounds", {"--soak", "0", "x.efi"}, "--soak: 0 is out of range 1..10000000"},
    {"TooManySoakRounds", {"--soak", "10000001", "x.efi"}, "--soak: 10000001 is out of range 1..10000000"},
    {"SoakEveryZero", {"--soak", "10", "--soak-every", "0", "x.efi"}, "--soak-every: 0 is out of range 1..10000000"},
    {"SoakOfOneSample",
     {"--soak", "1999", "x.efi"},
     "--soak N takes two samples at least: N of twice --soak-every (1000) or more"},
    {"SoakOfOneSampleEvery",
     {"--soak", "9", "--soak-every", "5", "x.efi"},
     "--soak N takes two samples at least: N of twice --soak-every (5) or more"},
    {"SoakEveryWithoutSoak", {"--soak-every", "10", "x.efi"}, "--soak-every samples a soak: add --soak N"},
    {"SoakWithTrace",
     {"--soak", "2000", "--trace", "x.efi"},
     "--soak runs quietly: it takes no --trace, --raw or phase steps"},
    {"SoakWithRaw",
     {"--soak", "2000", "--raw", "x.efi"},
     "--soak runs quietly: it takes no --trace, --raw or phase steps"},
    {"SoakWithPhases",
     {"--soak", "2000", "--ready-to-lock", "x.efi"},
     "--soak runs quietly: it takes no --trace, --raw or phase steps"},
    {"PresetTooLarge", {"--debug-preset", "256", "x.efi"}, "--debug-preset: 256 is out of range 0..255"},
    {"PresetNegative", {"--debug-preset", "-1", "x.efi"}, "--debug-preset: takes a number 0..255: -1"},
    {"PresetWord", {"--debug-preset", "low", "x.efi"}, "--debug-preset: takes a number 0..255: low"},
    {"TscHzZero", {"--clock", "virtual", "--tsc-hz", "0", "x.efi"}, "--tsc-hz: 0 is out of range 1..2^64-1"},
    {"TscHzFloat", {"--clock", "virtual", "--tsc-hz", "2.4e9", "x.efi"}, "--tsc-hz: takes a number 1..2^64-1: 2.4e9"},
    {"TscTableNegative", {"--tsc-table", "-5", "x.efi"}, "--tsc-table: takes a number 0..2^64-1: -5"},
    {"TscTableOverflow",
     {"--tsc-table", "18446744073709551616", "x.efi"},
     "--tsc-table: takes a number 0..2^64-1: 18446744073709551616"},
    {"TimerOffsetTooLarge",
     {"--pm-timer-offset", "0x100000000", "x.efi"},
     "--pm-timer-offset: 0x100000000 is out of range 0..0xFFFFFFFF"},
    {"AcpiBaseTooLarge", {"--acpi-base", "0x10000", "x.efi"}, "--acpi-base: 0x10000 is out of range 0..0xFFFF"},
    // Choices.
    {"ClockUnknown", {"--clock", "fast", "x.efi"}, "--clock: takes real or virtual: fast"},
    {"TimerBits", {"--pm-timer-bits", "16", "x.efi"}, "--pm-timer-bits: takes 24 or 32: 16"},
    {"TimerBitsTakesTheImage", {"--pm-timer-bits", "x.efi"}, "--pm-timer-bits: takes 24 or 32: x.efi"},
    // Dependencies and repeats.
    {"TscHzOnTheRealClock",
     {"--tsc-hz", "2000000000", "x.efi"},
     "--tsc-hz sets the virtual clock's rate: add --clock virtual"},
    {"TscHzOnTheRealClockNamed",
     {"--clock", "real", "--tsc-hz", "2000000000", "x.efi"},
     "--tsc-hz sets the virtual clock's rate: add --clock virtual"},
    {"ConfigAndPreset",
     {"--debug-config", "00", "--debug-preset", "1", "x.efi"},
     "--debug-config excludes --debug-preset"},
    {"TwoPresets",
     {"--debug-preset", "1", "--debug-preset", "2", "x.efi"},
     "--debug-preset: At Most 1 required but received 2"},
    // The project's grammars.
    {"RoutesTooFew",
     {"--pirq-routes", "1,2,3", "x.efi"},
     "--pirq-routes: takes eight hex bytes, e.g. 0B,0A,8B,0A,0B,80,05,8A"},
    {"RoutesTooMany",
     {"--pirq-routes", "1,2,3,4,5,6,7,8,9", "x.efi"},
     "--pirq-routes: takes eight hex bytes, e.g. 0B,0A,8B,0A,0B,80,05,8A"},
    {"RouteNotAByte", {"--pirq-routes", "1,2,3,4,5,6,7,100", "x.efi"}, "--pirq-routes: not a hex byte: 100"},
    {"RouteEmpty", {"--pirq-routes", "1,2,3,,5,6,7,8", "x.efi"}, "--pirq-routes: not a hex byte: "},
    {"WriteWithoutValue",
     {"--write-pirq", "3", "x.efi"},
     "--write-pirq: takes N=VALUE with N 0..7 and VALUE 0..255, e.g. 3=0x0B"},
    {"WriteValueTooLarge",
     {"--write-pirq", "3=0x100", "x.efi"},
     "--write-pirq: takes N=VALUE with N 0..7 and VALUE 0..255, e.g. 3=0x0B"},
    {"WritePirqBeyondTheRouter", {"--write-pirq", "8=0x0B", "x.efi"}, "--write-pirq: PIRQ 8 is out of range 0..7"},
    {"FaultWithoutService", {"--fail", ":2", "x.efi"}, "--fail: no service named"},
    {"FaultUnknownService",
     {"--fail", "NoSuchService", "x.efi"},
     "--fail: no boot or runtime service is called NoSuchService"},
    {"FaultServiceMisspelt",
     {"--fail", "allocatepool:2", "x.efi"},
     "--fail: no boot or runtime service is called allocatepool"},
    {"FaultServiceWithoutStatus",
     {"--fail", "RestoreTPL", "x.efi"},
     "--fail: RestoreTPL returns no status and cannot fail"},
    {"FaultCallZero", {"--fail", "Stall:0", "x.efi"}, "--fail: N counts calls from 1: 0"},
    {"FaultUnknownStatus", {"--fail", "Stall=NO_SUCH_STATUS", "x.efi"}, "--fail: unknown status: NO_SUCH_STATUS"},
    {"GuidFaultUnknownService",
     {"--fail-guid", "LocateProtocols:hob-list", "x.efi"},
     "--fail-guid: no boot or runtime service is called LocateProtocols"},
    {"GuidFaultWithoutGuid",
     {"--fail-guid", "LocateProtocol", "x.efi"},
     "--fail-guid: takes SERVICE:GUID[=STATUS], GUID as 8-4-4-4-12 hex or legacy-interrupt, status-code, "
     "loaded-image, hob-list, debug-mask"},
    {"GuidFaultShortGuid",
     {"--fail-guid", "LocateProtocol:1234", "x.efi"},
     "--fail-guid: takes SERVICE:GUID[=STATUS], GUID as 8-4-4-4-12 hex or legacy-interrupt, status-code, "
     "loaded-image, hob-list, debug-mask"},
    {"ConfigEmpty",
     {"--debug-config", "", "x.efi"},
     "--debug-config: takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101"},
    {"ConfigOnlySeparators",
     {"--debug-config", ",", "x.efi"},
     "--debug-config: takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101"},
    {"ConfigOddGroup",
     {"--debug-config", "0,01", "x.efi"},
     "--debug-config: takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101"},
    {"ConfigHexPrefix",
     {"--debug-config", "0x01", "x.efi"},
     "--debug-config: takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101"},
    {"ConfigSemicolon",
     {"--debug-config", "00;01", "x.efi"},
     "--debug-config: takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101"},
    {"Config65Bytes",
     {"--debug-config", std::string(130, '0'), "x.efi"},
     "--debug-config: takes 1 to 64 two-digit hex bytes, e.g. 00,00,00,00,01,01 or 000000000101"},
    {"HobLevelTooLarge",
     {"--debug-level-hob", "0x100000000", "x.efi"},
     "--debug-level-hob: takes LEVEL[:HOBLENGTH] with LEVEL a 32-bit number, e.g. 0x80000004:40"},
    {"HobWithoutLevel",
     {"--debug-level-hob", ":40", "x.efi"},
     "--debug-level-hob: takes LEVEL[:HOBLENGTH] with LEVEL a 32-bit number, e.g. 0x80000004:40"},
    {"HobThreeParts",
     {"--debug-level-hob", "1:40:8", "x.efi"},
     "--debug-level-hob: takes LEVEL[:HOBLENGTH] with LEVEL a 32-bit number, e.g. 0x80000004:40"},
    {"HobShorterThanItsHeader",
     {"--debug-level-hob", "1:23", "x.efi"},
     "--debug-level-hob: HOBLENGTH is 24..65535: 23"},
    {"HobLengthTooLarge",
     {"--debug-level-hob", "1:65536", "x.efi"},
     "--debug-level-hob: HOBLENGTH is 24..65535: 65536"},
    {"HobLengthEmpty", {"--debug-level-hob", "1:", "x.efi"}, "--debug-level-hob: HOBLENGTH is 24..65535: "},
    // Where the board's segment map may put segment 0.
    {"MmcfgBaseWord", {"--mmcfg-base", "high", "x.efi"}, "--mmcfg-base: takes an address: high"},
    {"MmcfgBaseUnaligned",
     {"--mmcfg-base", "0xC8000000", "x.efi"},
     "--mmcfg-base: 0xC8000000 is not a multiple of 256 MiB (0x10000000)"},
    {"MmcfgBaseAbove4GiB", {"--mmcfg-base", "0x100000000", "x.efi"}, "--mmcfg-base: 0x100000000 is not below 4 GiB"},
    {"MmcfgBaseOverThePcrWindow",
     {"--mmcfg-base", "0xF0000000", "x.efi"},
     "--mmcfg-base: 0xF0000000 overlaps the PCR window at 0xFD000000"},
    {"MmcfgBaseOverTheCoreMemory",
     {"--mmcfg-base", "0x40000000", "x.efi"},
     "--mmcfg-base: 0x40000000 overlaps the DXE core's memory at 0x40000000"},
    {"MmcfgBaseZero",
     {"--mmcfg-base", "0", "x.efi"},
     "--mmcfg-base: 0 overlaps the null page, which no process can map"},
    {"MmcfgTableEmpty",
     {"--mmcfg-table", "", "x.efi"},
     "--mmcfg-table: takes 1 to 272 two-digit hex bytes, separated by commas, spaces or nothing"},
    {"MmcfgTableOddGroup",
     {"--mmcfg-table", "4D434", "x.efi"},
     "--mmcfg-table: takes 1 to 272 two-digit hex bytes, separated by commas, spaces or nothing"},
    {"MmcfgTableLargerThanTheSetting",
     {"--mmcfg-table", std::string(546, '0'), "x.efi"},
     "--mmcfg-table: takes 1 to 272 two-digit hex bytes, separated by commas, spaces or nothing"},
    {"MmcfgBaseAndTable",
     {"--mmcfg-base", "0xC0000000", "--mmcfg-table", "00", "x.efi"},
     "--mmcfg-base excludes --mmcfg-table"},
};

// The function at the end names each test after its row, giving
// BadLines/RunnerOptionsRefusal.IsOneLineNamingTheOption/NoImage and so on, instead of a bare
// index. GoogleTest stops the program at start-up if two names are equal or one has an invalid
// character.
INSTANTIATE_TEST_SUITE_P(BadLines, RunnerOptionsRefusal, testing::ValuesIn(kBadLines),
                         [](const testing::TestParamInfo<BadLine> &info) { return std::string(info.param.name); });

// The rule grammars on their own: what a well-formed rule turns into.
TEST(RunnerOptions, FaultRulesNameAServiceACallOrAGuidAndAStatus) {
  // One row per rule: the text, which grammar reads it, and the parts it must turn into.
  struct Case {
    const char *text;
    // Selects the parser, and is also the expectation that the rule carries a GUID.
    bool names_guid;
    const char *service;
    // Counted from 1, which is also the value when the rule names no call. Hex is taken, so 0x10
    // is the 16th call.
    uint64_t nth;
    // EFI_OUT_OF_RESOURCES when the rule gives none. A number works as well as a name: in 64-bit
    // UEFI the top bit marks an error, so 0x8000000000000002 is error 2, EFI_INVALID_PARAMETER.
    EFI_STATUS status;
  } cases[] = {
      {"AllocatePool", false, "AllocatePool", 1, EFI_OUT_OF_RESOURCES},
      {"AllocatePool:3", false, "AllocatePool", 3, EFI_OUT_OF_RESOURCES},
      {"GetVariable=EFI_NOT_AVAILABLE_YET", false, "GetVariable", 1, EFI_NOT_AVAILABLE_YET},
      {"LocateProtocol:0x10=DEVICE_ERROR", false, "LocateProtocol", 16, EFI_DEVICE_ERROR},
      {"Stall=0x8000000000000002", false, "Stall", 1, EFI_INVALID_PARAMETER},
      {"LocateProtocol:debug-mask", true, "LocateProtocol", 1, EFI_OUT_OF_RESOURCES},
      {"InstallMultipleProtocolInterfaces:legacy-interrupt=ACCESS_DENIED", true, "InstallMultipleProtocolInterfaces", 1,
       EFI_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    // The two grammars differ in what follows the colon, a call number in one and a GUID in the
    // other, so the row has to say which applies. Both parsers yield the same kind of rule, which
    // lets one set of checks serve both.
    auto rule = c.names_guid ? ParseGuidFaultRule(c.text) : ParseFaultRule(c.text);
    ASSERT_TRUE(rule) << c.text << ": " << rule.error;
    EXPECT_EQ(rule->service, c.service) << c.text;
    EXPECT_EQ(rule->nth, c.nth) << c.text;
    EXPECT_EQ(rule->status, c.status) << c.text;
    // Checks presence alone; which GUID a name or a string of digits stands for is the next test's
    // subject.
    EXPECT_EQ(rule->guid.has_value(), c.names_guid) << c.text;
  }
  EXPECT_FALSE(ParseFaultRule("RaiseTPL")) << "cannot fail: returns no status";
}

// The short names and the 8-4-4-4-12 form go through the same function. In the digit form the
// first three groups become numbers and the last two are taken byte by byte in the order written,
// so 8d16-8e38... gives 8D, 16, 8E, 38. Lower-case digits are accepted.
TEST(RunnerOptions, GuidsByNameOrDigits) {
  struct Case {
    const char *text;
    // Written out in digits instead of using the GUID constants, so a wrong constant behind a name
    // would show.
    EFI_GUID guid;
  } cases[] = {
      {"legacy-interrupt", {0x31CE593D, 0x108A, 0x485D, {0xAD, 0xB2, 0x78, 0xF2, 0x1F, 0x29, 0x66, 0xBE}}},
      {"hob-list", {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}},
      {"091aae73-6d75-479e-8d16-8e38d8c858c6",
       {0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}}},
  };
  for (const Case &c : cases) {
    auto guid = ParseGuidOrName(c.text);
    ASSERT_TRUE(guid) << c.text;
    EXPECT_TRUE(CompareGuid(*guid, c.guid)) << c.text;
  }
  // Names are matched exactly: another case is refused here, and a mere beginning of a name on the
  // next line.
  EXPECT_FALSE(ParseGuidOrName("Legacy-Interrupt"));
  EXPECT_FALSE(ParseGuidOrName("legacy"));
}

// The help text with every run of spaces and line breaks made one space: what
// it says, whichever line the layout breaks it on.
std::string Flowed(const std::string &text) {
  // Grows one character at a time, and its last character tells whether a space was already
  // written for the current run. "  --raw\n    text" becomes "--raw text".
  std::string flowed;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space) {
      flowed += c;
    } else if (!flowed.empty() && flowed.back() != ' ') {
      // Reached for the first blank after a word. Later blanks of the run are dropped, and so are
      // blanks before the first word, which is why the expected "Usage:" text has no leading
      // space.
      flowed += ' ';
    }
  }
  // A run of blanks at the end stays as one space, so an expected text that ends in a space can
  // also match the last words of a help text ending in a line break.
  return flowed;
}

// --help comes from the same declarations as the parser: every option with
// its value form, range and default.
TEST(RunnerOptions, HelpShowsEveryOptionWithItsRangeAndDefault) {
  // The help is flowed first so that the texts below do not depend on where the layout breaks a
  // line.
  const std::string help = Flowed(RunnerUsage());
  // The form is NAME:range=default, with no = where there is no default. The space at each end
  // makes the match exact: "=1 " is not satisfied by a default of 10, nor "--fail " by
  // --fail-guid.
  for (const char *text : {
           "Usage: efi-run [OPTIONS] IMAGE ",
           " --lpc-id ID:0..0xFFFF=0xA1C1 ",
           " --pirq-routes B,...=0B,0A,8B,0A,0B,80,05,8A ",
           " --table-revision REV:0..0xFFFFFFFF=0x00020046 ",
           " --fail SERVICE[:N][=STATUS] ",
           " --fail-guid SERVICE:GUID[=STATUS] ",
           " --debug-config BYTES Excludes: --debug-preset ",
           " --debug-preset N:0..255 Excludes: --debug-config ",
           " --debug-level-hob LEVEL[:HOBLENGTH] ",
           " --clock real|virtual=real ",
           " --tsc-hz HZ:1..2^64-1=2400000000 ",
           "needs --clock virtual ",
           " --pm-timer-bits 24|32=24 ",
           " --pm-timer-offset N:0..0xFFFFFFFF=0 ",
           " --acpi-base N:0..0xFFFF=0x0501 ",
           " --tsc-table HZ:0..2^64-1 ",
           " --trace-control BYTE:0..0xFF=0x00 ",
           " --mmcfg-base ADDR Excludes: --mmcfg-table ",
           " --mmcfg-table HEX Excludes: --mmcfg-base ",
           " --instances N:1..16=1 ",
           " --soak N:1..10000000 ",
           " --soak-every K:1..10000000=1000 ",
           " --write-pirq N=VALUE ",
           " --timeout MS:0..4294967295=5000 ",
           " --app PATH ",
           " -h,--help ",
           "exit status: 0 started and answered 1 not a loadable image 2 bad command line 3 image faulted, did not "
           "return or made a system call (or a call the boundary refuses) 4 the image or a protocol call returned an "
           "error, or an S3 phase step failed ",
       }) {
    // Searches the flowed text but prints the help as laid out, which is easier to read in a
    // failure.
    EXPECT_NE(help.find(text), std::string::npos) << "missing: " << text << "\nin:\n" << RunnerUsage();
  }
  for (const char *flag : {"--no-hob-list", "--no-status-code", "--variables-not-ready", "--no-variable-service",
                           "--pm-timer-frozen", "--acpi-decoding-off", "--raw", "--trace"}) {
    // The spaces around the flag keep --trace from being found inside --trace-control.
    EXPECT_NE(help.find(std::string(" ") + flag + " "), std::string::npos) << flag;
  }
}

// A shown default is one the option takes: --pirq-routes' default, typed as
// the help shows it, gives the platform's routes.
TEST(RunnerOptions, HelpShowsTheRoutesDefaultAsItIsTyped) {
  // Taken as laid out, not flowed: the text searched for starts with the two spaces of an entry's
  // indent, which Flowed would shrink to one.
  const std::string help = RunnerUsage();
  const std::string option = "  --pirq-routes B,...=";
  const size_t at = help.find(option);
  // Has to stop the test: npos plus the option's length would wrap round to a small index, and the
  // text cut out below would be nonsense.
  ASSERT_NE(at, std::string::npos) << help;
  const size_t start = at + option.size();
  // The default runs from just after the = to the next space or line break; the routes are joined
  // by commas, so nothing inside ends it early. If neither followed, the count would be huge and
  // substr would stop at the end of the help.
  const std::string shown = help.substr(start, help.find_first_of(" \n", start) - start);
  const auto options = ParseRunnerOptions({"--pirq-routes", shown, "x.efi"});
  ASSERT_TRUE(options) << shown << ": " << options.error;
  EXPECT_EQ(PirqRoutes(options->platform),
            (std::array<uint8_t, kPirqCount>{0x0B, 0x0A, 0x8B, 0x0A, 0x0B, 0x80, 0x05, 0x8A}))
      << shown;
}

// --help fits a terminal of 80 columns, and each heading ("platform:", "exit
// status:") lists something of its own: no group is empty or holds only the
// help flag.
TEST(RunnerOptions, HelpFits80ColumnsWithNoEmptyGroup) {
  // Two passes: the first splits the help into lines and measures them, the second finds the
  // headings and counts what stands under each.
  const std::string help = RunnerUsage();
  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    // getline drops the line break, so a line of exactly 80 characters passes.
    EXPECT_LE(line.size(), 80u) << line;
    lines.push_back(line);
  }
  size_t headings = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &heading = lines[i];
    // A heading is a line that starts in the first column and ends in a colon; "Usage: efi-run
    // ..." has its colon inside and is passed over. The test for an empty line must stay first,
    // since the other two read the first and last characters.
    if (heading.empty() || heading[0] == ' ' || heading.back() != ':') {
      continue;
    }
    headings++;
    // Its entries: the lines up to the next blank one that start two
    // spaces in (the lines a long entry continues on start further in).
    size_t entries = 0;
    // Ends at the blank line that closes the group or at the end of the help. A heading with a
    // blank line right below it counts no entries and fails.
    for (size_t j = i + 1; j < lines.size() && !lines[j].empty(); j++) {
      const std::string &line = lines[j];
      // The length is tested first so that line[2] exists. A non-space there tells an entry from a
      // continuation line. The 11 characters compared last are the length of "  -h,--help", the
      // one entry that does not count.
      if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ' &&
          line.compare(0, 11, "  -h,--help") != 0) {
        entries++;
      }
    }
    EXPECT_GT(entries, 0u) << "empty group: " << heading << "\nin:\n" << help;
  }
  // Positionals, the six option groups and the exit statuses.
  EXPECT_EQ(headings, 8u) << help;
}

// The options as the image meets them: a Platform built from the parsed
// configuration answers GetVariable and carries the HOB as asked. (A
// Platform alone maps no fixed windows, so this runs sanitized.)
TEST(RunnerOptions, PlatformFromTheOptionsAnswersAsAsked) {
  // Pairs a command line with what GetVariable must answer, which covers each outcome the variable
  // options can set up: missing, present, not yet available and no service at all.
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
    auto options = ParseRunnerOptions(c.args);
    ASSERT_TRUE(options) << line << ": " << options.error;
    // A new platform for each row, so no variable carries over from the row before.
    Platform platform(options->platform);
    // The firmware's read: a 22-byte buffer, no attributes wanted.
    uint8_t buffer[kDebugMessageConfigSize] = {};
    // Goes in as the buffer's capacity and comes back as the variable's length, so it has to be
    // set afresh before each call.
    UINTN size = sizeof(buffer);
    // Called through the system table, the way an image reaches it. UEFI lets the attributes
    // pointer be null when they are not wanted.
    EFI_STATUS status = platform.SystemTable()->RuntimeServices->GetVariable(
        kDebugMessageConfigName, &gDebugMessageConfigGuid, nullptr, &size, buffer);
    EXPECT_EQ(status, c.get_variable) << line;
    // The buffer and size describe a variable only on success; the failing rows have no bytes to
    // compare.
    if (status == EFI_SUCCESS) {
      // Built from the returned size, so the length is checked too: 6 bytes for the typed
      // configuration, the full buffer for the preset.
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.bytes) << line;
    }
  }

  auto options = ParseRunnerOptions({"--debug-level-hob", "0x80000004:40", "x.efi"});
  ASSERT_TRUE(options) << options.error;
  Platform platform(options->platform);
  // The first HOB after the 56-byte phase hand-off HOB is ours.
  const auto *hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(static_cast<const uint8_t *>(platform.HobList()) +
                                                                sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  // The length forced by :40, not the 32 that a 24-byte header and 8 data bytes would make.
  EXPECT_EQ(hob->Header.HobLength, 40);
  EXPECT_TRUE(CompareGuid(hob->Name, gDebugMessageConfigGuid));
  uint32_t level;
  // hob + 1 is the first byte after the header, where a GUID HOB's data begins. Copying avoids
  // reading raw bytes through a pointer of another type.
  std::memcpy(&level, hob + 1, sizeof(level));
  EXPECT_EQ(level, 0x80000004u);
}

// What the register-access trace of the firmware reads from port 0x81 on a
// platform built from --trace-control, and without it.
TEST(RunnerOptions, PlatformFromTraceControlAnswersOnPort0x81) {
  // The command line and the byte the port must give. The first row shows that without the option
  // the port reads as zero.
  const std::pair<Args, uint32_t> cases[] = {{{"x.efi"}, 0x00}, {{"--trace-control", "0xFD", "x.efi"}, 0xFD}};
  for (const auto &[args, control] : cases) {
    auto options = ParseRunnerOptions(args);
    ASSERT_TRUE(options) << options.error;
    Platform platform(options->platform);
    // A one-byte read of the port through the device model, so the option is followed from the
    // command line to what an access returns.
    EXPECT_EQ(platform.Device().PortRead(0x81, 1), control) << testing::PrintToString(args);
  }
}

// What the firmware's TSC calibration finds on a platform built from the
// time options: the LPC bridge and PMC registers, the timer and clock, and
// a record an earlier image left.
TEST(RunnerOptions, PlatformFromTheTimeOptionsIsSetUpAsAsked) {
  // Parses the options and builds the platform for the blocks below. Each block owns its platform,
  // which is gone before the next one is built.
  auto make = [](const Args &args) {
    auto options = ParseRunnerOptions(args);
    // EXPECT because the lambda returns a value. When parsing fails, the default board stands in
    // below, so a block gets a platform instead of a null pointer and the failure is still
    // reported.
    EXPECT_TRUE(options) << options.error;
    return std::make_unique<Platform>(options ? options->platform : LegacyInterruptBoard());
  };
  {
    auto platform = make({"x.efi"});
    DeviceModel &device = platform->Device();
    // 0x80 at offset 0x44 is the decoding switch: the next block, with decoding off, finds 0x00 in
    // the same place.
    EXPECT_EQ(device.PeekPciConfig(0, 31, 0, 0x44, 1), 0x80u);
    EXPECT_EQ(device.PeekPciConfig(0, 31, 0, 0x40, 2), 0x0501u);
    // Function 2 holds the base as well as function 0. The two part ways once decoding is off.
    EXPECT_EQ(device.PeekPciConfig(0, 31, 2, 0x40, 2), 0x0501u);
    // 0x0501 without its low bit is 0x0500, and the timer sits 8 above it.
    EXPECT_EQ(platform->PmTimer().Port(), 0x0508);
    EXPECT_EQ(platform->PlatformClock().Kind(), ClockKind::Real);
    // There is a virtual clock to ask for only when --clock virtual was given; on the real clock
    // the pointer is null.
    EXPECT_EQ(platform->Virtual(), nullptr);
    EXPECT_FALSE(platform->PublishedTscFrequency());
  }
  {
    auto platform = make({"--acpi-decoding-off", "--acpi-base", "0x1801", "x.efi"});
    DeviceModel &device = platform->Device();
    EXPECT_EQ(device.PeekPciConfig(0, 31, 0, 0x44, 1), 0x00u);
    EXPECT_EQ(device.PeekPciConfig(0, 31, 0, 0x40, 2), 0x0000u) << "left for the firmware to program";
    // The base typed on the command line still reaches function 2, while function 0 is left at
    // zero.
    EXPECT_EQ(device.PeekPciConfig(0, 31, 2, 0x40, 2), 0x1801u);
    // Without decoding the timer has no port, even though a base was given.
    EXPECT_EQ(platform->PmTimer().Port(), std::nullopt);
  }
  {
    auto platform = make({"--clock", "virtual", "--tsc-hz", "1000000000", "--pm-timer-bits", "32", "--pm-timer-offset",
                          "0xFFFFFFFE", "x.efi"});
    // Has to stop the test here, as the next line reads through the pointer.
    ASSERT_NE(platform->Virtual(), nullptr);
    EXPECT_EQ(platform->Virtual()->TscHz(), 1000000000u);
    // Read through the configuration mechanism, then the timer: five port
    // accesses of 1 us each; the timer read completes at 5 us, 17 ticks on.
    DeviceModel &device = platform->Device();
    // The address word of PCI configuration mechanism 1: bit 31 enables, device 31 shifted by 11
    // is 0xF800, function 2 shifted by 8 is 0x200, and 0x40 is the offset, together 0x8000FA40.
    device.PortWrite(0xCF8, 4, 0x8000FA40);
    EXPECT_EQ(device.PortRead(0xCFC, 2), 0x0501u);
    // Clears the enable bit, and is the third of the five accesses. Adding or removing a port
    // access anywhere in this block shifts both results below.
    device.PortWrite(0xCF8, 4, 0);
    (void)device.PortRead(0x80, 1);  // only its cost matters
    // The ACPI timer runs at 3.579545 MHz, so 5 us are 17.9 ticks, of which 17 are complete.
    // 0xFFFFFFFE + 17 is 0x10000000F, and its low 32 bits are 0x0F.
    EXPECT_EQ(device.PortRead(0x0508, 4), 0x0000000Fu) << "0xFFFFFFFE + 17, wrapped at 32 bits";
    // 5 us at the 1 GHz asked for are 5000 counts; the other 20 come on top of the time of the
    // port accesses.
    EXPECT_EQ(device.Cpu().ReadTsc(), 5020u);
  }
  {
    auto platform = make({"--tsc-table", "1234567890", "x.efi"});
    // The frequency is read back as published, and the lines below look at the record that holds
    // it.
    EXPECT_EQ(platform->PublishedTscFrequency(), 1234567890u);
    const void *record = platform->Dxe().FindConfigurationTable(gTscFrequencyGuid);
    EXPECT_EQ(platform->Dxe().Mem().PoolTypeOf(record), EfiBootServicesData);
    // One 64-bit number and nothing else.
    EXPECT_EQ(platform->Dxe().Mem().PoolSizeOf(record), 8u);
    EXPECT_EQ(platform->Dxe().Log().CountOf("AllocatePool"), 0u) << "the platform's doing, not the image's";
  }
}

// What this process has mapped where the board would decode segment 0:
// the stack is always somewhere.
TEST(RunnerOptions, MmcfgBaseInTheWayNamesTheMapping) {
  int on_the_stack = 0;
  // Rounds the variable's address down to the start of its slot by clearing the low bits, which
  // works because the alignment is a power of two. With 256 MiB slots, 0x7FFC12345678 becomes
  // 0x7FFC10000000. The function is called directly because --mmcfg-base refuses bases from 4 GiB
  // up, where a 64-bit process usually has its stack.
  const uint64_t slot = reinterpret_cast<uintptr_t>(&on_the_stack) & ~(kMmcfgBaseAlignment - 1);
  const std::optional<std::string> why = MmcfgBaseInTheWay(slot);
  ASSERT_TRUE(why);
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with the text. What follows the bracket depends on the process and is left open.
  EXPECT_EQ(why->rfind(HexUpper(slot) + " overlaps this process's memory (", 0), 0u) << *why;
}

// A platform built from --mmcfg-base holds the filled map in the setting and
// answers segment 0's configuration space at the base, the same bytes as at
// 0x80000000; one built from --mmcfg-table holds exactly the bytes given.
TEST(RunnerOptions, PlatformFromTheSegmentMapOptionsHoldsTheMap) {
  // A PCD setting is found by its token space and number; the map is token 17 of this space in
  // both halves of the test.
  const EFI_GUID token_space = {0xFCDD2EFC, 0x6CA8, 0x4D0B, {0x9D, 0x00, 0x6F, 0x9C, 0xFA, 0x57, 0x8F, 0x98}};
  {
    // The LPC id differs from the default 0xA1C1, so reading it back shows that the configured
    // device answers.
    auto options = ParseRunnerOptions({"--mmcfg-base", "0xC0000000", "--lpc-id", "0x9D41", "x.efi"});
    ASSERT_TRUE(options) << options.error;
    Platform platform(options->platform);
    EXPECT_EQ(platform.Pcd().Bytes(token_space, 17), test::expect::FilledSegmentMap(0xC0000000));
    EXPECT_EQ(platform.Pcd().GetSize(&token_space, 17), 272u);
    // In memory-mapped configuration space a device takes 32 KiB, so device 31 starts at 31 x
    // 0x8000 = 0xF8000 on bus 0. Offset 2 from there is the device id.
    EXPECT_EQ(platform.Device().MmioRead(0xC00F8002, 2), 0x9D41u);
    // The base is an additional window: 0x80000000 keeps answering with the same bytes.
    EXPECT_EQ(platform.Device().MmioRead(0x800F8002, 2), 0x9D41u);
  }
  auto options = ParseRunnerOptions({"--mmcfg-table", "4D434647 90000000", "x.efi"});
  ASSERT_TRUE(options) << options.error;
  Platform platform(options->platform);
  // Eight bytes, as typed: a table given by hand is neither completed nor padded to 272.
  EXPECT_EQ(platform.Pcd().Bytes(token_space, 17), (std::vector<uint8_t>{0x4D, 0x43, 0x46, 0x47, 0x90, 0, 0, 0}));
  EXPECT_EQ(platform.Device().MmioRead(0xC00F8002, 2), 0xFFFFu) << "nothing decodes 0xC0000000 without --mmcfg-base";
  // Looks at the newest entry of the log, so it has to follow the read above with no other access
  // in between. It tells an undecoded read from a register that happens to hold 0xFFFF.
  EXPECT_FALSE(platform.Device().Log().back().decoded);
}

}  // namespace
}  // namespace emu
