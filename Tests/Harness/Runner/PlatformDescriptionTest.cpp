// The lines efi-run prints about the platform it built: the machine, the
// clock and timer, the debug-level settings, the injected faults and the
// TSC record found afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Device/DeviceModel.h"
#include "Harness/Runner/Options.h"
#include "Harness/Runner/PlatformDescription.h"

namespace emu {
namespace {

using Args = std::vector<std::string>;

// Parses a command line into its platform settings. A parse error is recorded as a non-fatal
// failure showing the parser's message, and a default config is returned, so the calling test
// carries on without reading an absent result.
PlatformConfig PlatformOf(const Args &args) {
  auto options = ParseRunnerOptions(args);
  EXPECT_TRUE(options) << options.error;
  return options ? options->platform : PlatformConfig{};
}

TEST(PlatformDescription, NamesTheLpcBridgeTheHobListTheRoutesAndTheSegmentMap) {
  // Pairs of a command line and the exact line it must yield. The route list is read as
  // hexadecimal without a prefix: 85 comes back as 85 and ff as FF. In the last row the table is
  // given as bytes in memory order, so 90000000 is Length 0x90 (144) and 0108FE00 holds revision
  // 1, SegMax 8 and ValidSegMap 0x00FE, whose clear bit 0 makes segment 0 not valid. A base of
  // 0x80000000 adds no "also at" clause, while 0xC0000000 does.
  const std::pair<Args, const char *> cases[] = {
      {{"x.efi"},
       "platform: LPC device id 0xA1C1, HOB list present, PIRQ routes 0B 0A 8B 0A 0B 80 05 8A, segment map: empty"},
      {{"--lpc-id", "0x9D43", "--no-hob-list", "--pirq-routes", "1,2,3,4,85,6,7,ff", "x.efi"},
       "platform: LPC device id 0x9D43, no HOB list, PIRQ routes 01 02 03 04 85 06 07 FF, segment map: empty"},
      {{"--mmcfg-base", "0xC0000000", "x.efi"},
       "platform: LPC device id 0xA1C1, HOB list present, PIRQ routes 0B 0A 8B 0A 0B 80 05 8A, segment map: segment "
       "0 at 0xC0000000, configuration space also at 0xC0000000"},
      {{"--mmcfg-base", "0x80000000", "x.efi"},
       "platform: LPC device id 0xA1C1, HOB list present, PIRQ routes 0B 0A 8B 0A 0B 80 05 8A, segment map: segment "
       "0 at 0x80000000"},
      {{"--mmcfg-table", "4D434647 90000000 0108FE00 00000000", "x.efi"},
       "platform: LPC device id 0xA1C1, HOB list present, PIRQ routes 0B 0A 8B 0A 0B 80 05 8A, segment map: segment "
       "0 not valid (SegMax 8, ValidSegMap 0x00FE)"},
  };
  for (const auto &[args, line] : cases) {
    EXPECT_EQ(DescribePlatform(PlatformOf(args)), line) << testing::PrintToString(args);
  }
}

// The map's header (16 bytes: "MCFG", Length, 1, SegMax, ValidSegMap, 0)
// and, after it, entry 0's base.
std::vector<uint8_t> Map(uint32_t length, uint8_t seg_max, uint16_t valid, std::optional<uint64_t> base0,
                         size_t size = 272) {
  // Multi-byte fields are little-endian: a length of 144 becomes 90 00 00 00. Just the low 16 bits
  // of length are stored, the upper two bytes being fixed at zero, so a larger value would be cut.
  std::vector<uint8_t> bytes = {'M', 'C', 'F', 'G',     static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                0,   0,   1,   seg_max, static_cast<uint8_t>(valid),  static_cast<uint8_t>(valid >> 8),
                                0,   0,   0,   0};
  // Entry 0's base fills offsets 16 to 23, low byte first: 0xC0000000 gives 00 00 00 C0 and four
  // zeros. Without a base the same eight bytes are zero.
  for (int i = 0; i < 8; i++) {
    bytes.push_back(static_cast<uint8_t>(base0.value_or(0) >> (8 * i)));
  }
  // Resizing either pads with zeros or cuts. 24 keeps the header and the whole base, 20 ends in
  // the middle of the base, and 12 ends inside the header.
  bytes.resize(size, 0);
  return bytes;
}

TEST(PlatformDescription, SegmentMapSaysWhereSegment0Is) {
  // The bytes actually present decide what can be read, not the Length field: with Length 144, 24
  // bytes are still enough for segment 0 (16 of header and 8 of base), but 20 are not. Segment 0
  // counts as valid when SegMax is not zero and bit 0 of ValidSegMap is set; the two "not valid"
  // rows break one condition each.
  const std::pair<std::vector<uint8_t>, const char *> cases[] = {
      {std::vector<uint8_t>(272, 0), "empty"},
      {Map(0, 8, 0xFF, 0xC0000000), "empty"},  // Length 0: not filled, whatever else it holds
      {Map(144, 8, 0xFF, 0x80000000), "segment 0 at 0x80000000"},
      {Map(144, 8, 0xFF, 0xE0000000, 24), "segment 0 at 0xE0000000"},
      {Map(144, 8, 0xFE, 0x80000000), "segment 0 not valid (SegMax 8, ValidSegMap 0x00FE)"},
      {Map(144, 0, 0xFF, 0x80000000), "segment 0 not valid (SegMax 0, ValidSegMap 0x00FF)"},
      {Map(144, 8, 0xFF, 0x80000000, 20), "no entry for segment 0"},
      {Map(144, 8, 0xFF, 0x80000000, 12), "12 bytes, shorter than its header"},
      {{0x4D, 0x43}, "2 bytes, shorter than its header"},
  };
  for (const auto &[bytes, text] : cases) {
    EXPECT_EQ(DescribeSegmentMap(bytes), text) << testing::PrintToString(bytes);
  }
  // The first argument is the map before the run and the second the map after it. The wording
  // comes from comparing them, and the text after the comma describes the later one. An empty map
  // that gains content is "filled".
  EXPECT_EQ(DescribeSegmentMapAfterRun(std::vector<uint8_t>(272, 0), Map(144, 8, 0xFF, 0x80000000)),
            "segment map: filled by the image, segment 0 at 0x80000000");
  EXPECT_EQ(DescribeSegmentMapAfterRun(std::vector<uint8_t>(272, 0), std::vector<uint8_t>(272, 0)),
            "segment map: left as it was, empty");
  EXPECT_EQ(DescribeSegmentMapAfterRun(Map(144, 8, 0xFF, 0xC0000000), Map(144, 8, 0xFF, 0xC0000000)),
            "segment map: left as it was, segment 0 at 0xC0000000");
  // Both maps are populated and differ in the base alone, which is enough for "changed" rather
  // than "filled".
  EXPECT_EQ(DescribeSegmentMapAfterRun(Map(144, 8, 0xFF, 0xC0000000), Map(144, 8, 0xFF, 0xD0000000)),
            "segment map: changed by the image, segment 0 at 0xD0000000");
}

// The series line from the image's accesses: reads of the LPC bridge's
// Device ID wherever the image made them, and its reports.
TEST(PlatformDescription, PchSeriesIsWhatTheImageReadAndReported) {
  // The id in this text is not matched against the id read: the rows that read 0xFFFF, or read
  // nothing, still count it as a report.
  const std::string report = "Unsupported PCH SKU, LpcDeviceId: 0xa250!\n";
  struct Read {
    uint64_t address;
    uint32_t width;
    // Selects the access site passed with the read, which is what separates the image's reads from
    // the host's in the device's log.
    bool by_image;
  };
  struct Case {
    const char *name;
    uint16_t id;
    std::vector<Read> reads;
    std::string console;
    // False must give "not observed" rather than "not read", since an empty log proves nothing
    // when accesses are not recorded.
    bool traced;
    const char *line;
  } cases[] = {
      {"nothing read", 0xA1C1, {}, "", true, "PCH series: not read"},
      {"first series",
       0xA1C1,
       {{0x800F8002, 2, true}},
       "",
       true,
       "PCH series: first (LPC device id 0xA1C1 read at 0x800F8002)"},
      {"at the board's base",
       0x9D41,
       {{0xC00F8002, 2, true}},
       "",
       true,
       "PCH series: second (LPC device id 0x9D41 read at 0xC00F8002)"},
      {"read again",
       0xA1C1,
       {{0x800F8002, 2, true}, {0x800F8002, 2, true}},
       "",
       true,
       "PCH series: first (LPC device id 0xA1C1 read at 0x800F8002, 2 times)"},
      {"unsupported, reported each time",
       0xA250,
       {{0x800F8002, 2, true}, {0x800F8002, 2, true}},
       report + report,
       true,
       "PCH series: undetermined, LPC device id 0xA250 not supported (read 2 times)"},
      {"unsupported, never reported",
       0xA250,
       {{0x800F8002, 2, true}},
       "",
       true,
       "PCH series: undetermined, LPC device id 0xA250 not supported (read once); the image reported nothing"},
      {"where nothing decodes",
       0xA1C1,
       {{0x000F8002, 2, true}},
       report,
       true,
       "PCH series: undetermined, LPC device id 0xFFFF not supported (read once at 0xF8002, which nothing "
       "decodes)"},
      {"host-side read", 0xA1C1, {{0x800F8002, 2, false}}, "", true, "PCH series: not read"},
      {"vendor and device as one dword", 0xA1C1, {{0x800F8000, 4, true}}, "", true, "PCH series: not read"},
      {"another function's id", 0xA1C1, {{0x800FA002, 2, true}}, "", true, "PCH series: not read"},
      {"reported without a read",
       0xA1C1,
       {},
       report,
       true,
       "PCH series: not read; the image reported an unsupported SKU once"},
      {"untraced", 0xA1C1, {}, "", false, "PCH series: not observed (the image's accesses are not traced)"},
  };
  // A named site with an offset marks an access as the image's; a default AccessSite stands for
  // the host side.
  const AccessSite image{InternSiteName("LegacyInterrupt.efi"), 0x10a5};
  for (const Case &c : cases) {
    // A new device for each case keeps one case's logged reads out of the next one's count.
    DeviceModel device;
    // Maps 256 MiB at 0xC0000000 onto 0x80000000, so 0xC00F8002 reaches the same register as
    // 0x800F8002. Offset 0xF8000 is bus 0, device 31, function 0 (31 << 15) and 2 is the Device
    // ID; 0x800FA002 is function 2 of that device, so it must not count.
    device.AddAlias("board ECAM", 0xC0000000, 256ULL << 20, 0x80000000);
    device.SetLpcDeviceId(c.id);
    for (const Read &read : c.reads) {
      (void)device.MmioRead(read.address, read.width, read.by_image ? image : AccessSite{});  // only the log counts
    }
    EXPECT_EQ(DescribePchSeries(device, c.console, c.traced), c.line) << c.name;
  }
}

TEST(PlatformDescription, FaultsSayWhichCallAnswersWhat) {
  auto options =
      ParseRunnerOptions({"--fail", "AllocatePool:2=DEVICE_ERROR", "--fail-guid", "LocateProtocol:hob-list", "x.efi"});
  ASSERT_TRUE(options) << options.error;
  // Fatal on purpose: the checks below index both entries.
  ASSERT_EQ(options->faults.size(), 2u);
  // The number after the colon picks the call that fails, and the name after the equals sign the
  // status. The GUID fault below gives no status and gets Out of Resources, and its short name is
  // printed as the full GUID.
  EXPECT_EQ(DescribeFault(options->faults[0]), "fault: call 2 of AllocatePool answers Device Error");
  EXPECT_EQ(DescribeFault(options->faults[1]),
            "fault: every LocateProtocol naming 7739F24C-93D7-11D4-9A3A-0090273FC14D answers Out of Resources");
}

TEST(PlatformDescription, DebugSettingsAreDescribedOnlyWhenGiven) {
  EXPECT_TRUE(DescribeDebugSettings(ParseRunnerOptions({"x.efi"})->platform).empty());

  auto lines = [&](const Args &args) {
    auto options = ParseRunnerOptions(args);
    EXPECT_TRUE(options) << options.error;
    return options ? DescribeDebugSettings(options->platform) : std::vector<std::string>{};
  };
  // The HOB option takes a level and, after a colon, an optional HobLength: here 40, and 32 when
  // left out, as in the next check. The variable's bytes are hexadecimal, and its attributes are
  // shown though the command line does not set them.
  EXPECT_EQ(lines({"--variables-not-ready", "--debug-config", "02,00,00,00,00", "--debug-level-hob", "0x80000004:40",
                   "x.efi"}),
            (std::vector<std::string>{
                "variables: store not ready (every call answers Not Available Yet)",
                "variable DebugMessageConfig: attributes 0x7, 5 bytes: 02 00 00 00 00",
                "HOB DebugMessageConfig: level 0x80000004, HobLength 40",
            }));
  EXPECT_EQ(lines({"--no-variable-service", "--no-hob-list", "--debug-level-hob", "2", "x.efi"}),
            (std::vector<std::string>{
                "variables: no variable service (GetVariable answers Unsupported)",
                "HOB DebugMessageConfig: level 0x2, HobLength 32 (not published: no HOB list)",
            }));
}

TEST(PlatformDescription, TimeSettingsAndTheTscRecordAreDescribed) {
  auto platform = [&](const Args &args) {
    auto options = ParseRunnerOptions(args);
    EXPECT_TRUE(options) << options.error;
    return options ? options->platform : PlatformConfig{};
  };
  // The timer port is the ACPI base with its low flag bits dropped, plus 8: 0x0501 gives 0x0508,
  // and 0x1803 below gives 0x1808.
  EXPECT_EQ(DescribeTimeSettings(platform({"x.efi"})),
            "clock: real; ACPI decoding on, base 0x0501; PM timer at port 0x0508, 24-bit, offset 0x0");
  EXPECT_EQ(DescribeTimeSettings(platform({"--clock", "virtual", "--tsc-hz", "1000000000", "--acpi-decoding-off",
                                           "--acpi-base", "0x1803", "--pm-timer-bits", "32", "--pm-timer-offset",
                                           "0xFFFFF000", "--pm-timer-frozen", "x.efi"})),
            "clock: virtual, TSC 1000000000 Hz; ACPI decoding off, base 0x1803; PM timer at port 0x1808, 32-bit, "
            "offset 0xFFFFF000, frozen");

  // The second argument is the frequency found after the run, nullopt meaning no record. A value
  // counts as the image's when the platform was not set up with one, and as "already published"
  // when the same value was given beforehand.
  EXPECT_EQ(DescribeTscFrequency(platform({"x.efi"}), std::nullopt), "TSC frequency: none published");
  EXPECT_EQ(DescribeTscFrequency(platform({"x.efi"}), 2400288000),
            "TSC frequency: 2400288000 Hz, published by the image");
  EXPECT_EQ(DescribeTscFrequency(platform({"--tsc-table", "1234", "x.efi"}), 1234),
            "TSC frequency: 1234 Hz, already published");
}

TEST(PlatformDescription, TraceControlIsNamedOnlyWhenSet) {
  EXPECT_EQ(DescribeTraceControl(PlatformOf({"x.efi"})), std::nullopt);
  EXPECT_EQ(DescribeTraceControl(PlatformOf({"--trace-control", "0x85", "x.efi"})),
            "trace control: port 0x81 holds 0x85");
}

// The serial console section: nothing when nothing was sent; otherwise the
// count, the lines, and every byte that is not plain text escaped.
TEST(PlatformDescription, SerialOutputIsItsOwnSection) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(DescribeSerialOutput(""), Lines{});
  // The 56 bytes include the final line feed, which ends the line without adding an empty one. The
  // trailing space is kept.
  EXPECT_EQ(DescribeSerialOutput("[KOVA TRACE] Read DWord  (0x800F8000)  Value: A1C18086 \n"),
            (Lines{"---- serial: 56 bytes ----", "[KOVA TRACE] Read DWord  (0x800F8000)  Value: A1C18086 ",
                   "---- end of serial ----"}));
  // The explicit length of 11 is needed because the text contains a zero byte, which would
  // otherwise end the string. A tab stays as it is, a carriage return becomes \x0D, and the
  // backslash is itself escaped as \x5C, so an escape in the output cannot be confused with text
  // that was sent.
  EXPECT_EQ(DescribeSerialOutput(std::string("a\tb\r\n\n\\\x1B\xFF\0c", 11)),
            (Lines{"---- serial: 11 bytes ----", "a\tb\\x0D", "", "\\x5C\\x1B\\xFF\\x00c", "---- end of serial ----"}))
      << "a last line without its line feed is still shown";
}

}  // namespace
}  // namespace emu
