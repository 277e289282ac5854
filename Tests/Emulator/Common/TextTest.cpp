// The text forms every part of the emulator reads and prints: unsigned
// numbers and hex byte lists as command lines give them, GUIDs, and status
// names in the console's spelling and the C constant's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"

namespace emu {
namespace {

// Feeds tables of texts and values to the parsers and formatters and compares the results. The
// parsers answer with an optional, so refused text is told apart from a valid 0 or an empty list.
// The tests share no state, and most checks stream the input into the failure message to show
// which row failed.
TEST(Text, UnsignedNumbersAreDecimalOrHexWithinTheirMaximum) {
  struct Case {
    const char *text;
    // Inclusive: with a maximum of 255, "255" is accepted and "256" refused.
    uint64_t max;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", UINT64_MAX, 0},
      {"501", UINT64_MAX, 501},
      {"0501", UINT64_MAX, 501},  // not octal
      {"0x1f", UINT64_MAX, 0x1F},
      {"0XA1C1", UINT64_MAX, 0xA1C1},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // one past 2^64 - 1: no wrap to 0
      {"0x10000000000000000", UINT64_MAX, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"0x100", 0xFF, std::nullopt},
      {"5", 0, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"0x", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
      {"0b101", UINT64_MAX, std::nullopt},
      {"12a", UINT64_MAX, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ParseUnsigned(c.text, c.max), c.value) << '"' << c.text << "\" max " << c.max;
  }
}

TEST(Text, HexByteListsReadInAnyGroupingAndPrintSpaced) {
  struct Case {
    const char *text;
    // An engaged but empty vector is a valid list of no bytes, as for ","; nullopt is a refusal.
    // Separators may stand between bytes or trail, but each byte needs both its digits, so "000"
    // is refused.
    std::optional<std::vector<uint8_t>> bytes;
  } cases[] = {
      {"00,01,0a", std::vector<uint8_t>{0x00, 0x01, 0x0A}},
      {"00 01\t0A", std::vector<uint8_t>{0x00, 0x01, 0x0A}},
      {"00010A", std::vector<uint8_t>{0x00, 0x01, 0x0A}},
      {"0001 0a,,", std::vector<uint8_t>{0x00, 0x01, 0x0A}},
      {"", std::vector<uint8_t>{}},
      {",", std::vector<uint8_t>{}},
      {"0", std::nullopt},
      {"0,01", std::nullopt},
      {"000", std::nullopt},
      {"0x01", std::nullopt},
      {"00;01", std::nullopt},
      {"0g", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ParseHexBytes(c.text), c.bytes) << '"' << c.text << '"';
  }
  // 0x02 must keep its leading zero, and the space goes between bytes only.
  const uint8_t bytes[] = {0x02, 0x00, 0xAB};
  EXPECT_EQ(HexByteList(bytes), "02 00 AB");
  EXPECT_EQ(HexByteList({}), "");
}

TEST(Text, GuidsPrintUpperCaseAndReadInEitherCase) {
  // The first three fields print as numbers, the eight array bytes in order: 0x8D and 0x16 form
  // the fourth group, the other six the last.
  const EFI_GUID config = {0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}};
  EXPECT_EQ(FormatGuid(config), "091AAE73-6D75-479E-8D16-8E38D8C858C6");
  for (const char *text : {"091AAE73-6D75-479E-8D16-8E38D8C858C6", "091aae73-6d75-479e-8d16-8e38d8c858c6"}) {
    auto guid = ParseGuid(text);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(guid) << text;
    EXPECT_TRUE(CompareGuid(*guid, config)) << text;
  }
  // The text without dashes has a 0 where each dash belongs, so its length and digits are right
  // and only a check of the dash positions refuses it.
  for (const char *text : {
           "091AAE73-6D75-479E-8D16-8E38D8C858CG",   // not a hex digit
           "091AAE73-6D75-479E-8D16-8E38D8C858C",    // one digit short
           "091AAE73-6D75-479E-8D168-E38D8C858C6",   // a dash out of place
           "091AAE73-6D75-479E-8D16-8E38D8C858C6 ",  // trailing space
           "{091AAE73-6D75-479E-8D16-8E38D8C858C6}",
           "091AAE7306D750479E08D1608E38D8C858C6",
           "",
       }) {
    EXPECT_FALSE(ParseGuid(text)) << text;
  }
}

// One table holds both spellings, so every status the console names can be
// asked for by its C name, and reads back as the same value.
TEST(Text, StatusesPrintAsTheConsoleDoesAndReadByTheirCNames) {
  struct Case {
    // The whole value selects the name: 0x8000000000000002 and 0xA000000000000002 both end in 2
    // but are different statuses.
    EFI_STATUS status;
    const char *console;
    const char *c_name;
  } cases[] = {
      {0, "Success", "EFI_SUCCESS"},
      {1, "Warning Unknown Glyph", "EFI_WARN_UNKNOWN_GLYPH"},
      {0x8000000000000002, "Invalid Parameter", "EFI_INVALID_PARAMETER"},
      {0x8000000000000007, "Device Error", "EFI_DEVICE_ERROR"},
      {0x8000000000000009, "Out of Resources", "EFI_OUT_OF_RESOURCES"},
      {0x800000000000000E, "Not Found", "EFI_NOT_FOUND"},
      {0x8000000000000012, "Time out", "EFI_TIMEOUT"},
      {0x8000000000000021, "Compromised Data", "EFI_COMPROMISED_DATA"},
      {0xA000000000000002, "Not Available Yet", "EFI_NOT_AVAILABLE_YET"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(StatusText(c.status), c.console);
    EXPECT_EQ(StatusCName(c.status), c.c_name);
    EXPECT_EQ(ParseStatus(c.c_name), c.status) << c.c_name;
    // Skips "EFI_", so "NOT_FOUND" must read the same as "EFI_NOT_FOUND".
    EXPECT_EQ(ParseStatus(c.c_name + 4), c.status) << c.c_name + 4;
  }
  EXPECT_EQ(StatusText(0x800000000000001E), "800000000000001E") << "no name: hex";
  EXPECT_FALSE(StatusCName(0x800000000000001E));
  EXPECT_EQ(ParseStatus("0x8000000000000007"), 0x8000000000000007u);
  // A number is taken as it stands: 7 does not gain the error bit that would make it Device Error.
  EXPECT_EQ(ParseStatus("7"), 7u);
  // Console spellings, lower case, a doubled prefix and a trailing space are refused, as is a
  // prefix with no name after it.
  for (const char *text : {"EFI_", "", "Out of Resources", "out_of_resources", "EFI_EFI_NOT_FOUND", "NOT_FOUND "}) {
    EXPECT_FALSE(ParseStatus(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace emu
