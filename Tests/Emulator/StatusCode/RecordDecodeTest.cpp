// Decoding raw record bytes: debug messages, assertions and other codes, and
// refusal of every short or inconsistent record without reading past it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Emulator/StatusCode/AssertRecord.h"
#include "Emulator/StatusCode/DebugRecord.h"
#include "Emulator/StatusCode/RecordDecoder.h"
#include "Emulator/StatusCode/RecordHeader.h"
#include "RecordBuilder.h"

namespace emu {
namespace {

using test::AssertBody;
using test::AssertRecordBytes;
using test::DebugBody;
using test::DebugRecordBytes;
using test::WithHeader;

constexpr uint32_t kDebugType = EFI_DEBUG_CODE;
constexpr uint32_t kDebugValue = EFI_SOFTWARE_DXE_BS_DRIVER;
// The type word combines a code kind with a severity, so a decoder has to separate the two before
// it compares the kind.
constexpr uint32_t kAssertType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr uint32_t kAssertValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
constexpr uint32_t kDebugInfo = 0x00000040;

// The decoders get exactly the bytes of the record in a vector of their own,
// so ASan catches a read of even one byte past it.
TEST(DebugRecordDecode, FieldsOfAWellFormedRecord) {
  // Twelve slots are given, with distinct values in the first, second and last. A slot array read
  // from the wrong offset, or one entry short, would therefore show in the checks below.
  const auto bytes = DebugRecordBytes(kDebugInfo, {0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xCC}, "x=%x\n");
  std::string error;
  const auto record = DecodeDebugRecord(bytes, &error);
  ASSERT_TRUE(record) << error;
  EXPECT_EQ(record->error_level, kDebugInfo);
  EXPECT_EQ(record->slots[0], 0x11u);
  EXPECT_EQ(record->slots[11], 0xCCu);
  EXPECT_EQ(record->format, "x=%x\n");
  EXPECT_EQ(FormatDebugMessage(*record, ProcessMemoryReader()), "x=11\n");

  // The longest format: 103 characters and the terminator.
  const std::string longest(103, 'f');
  // 103 characters and the terminator fill the 104 bytes allowed. The record is a temporary
  // destroyed at the end of this statement, so the result must not point into it.
  const auto full = DecodeDebugRecord(DebugRecordBytes(kDebugInfo, {}, longest), &error);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->format, longest);
}

// Shared by the debug and assertion tables. The reason is matched as a substring, so the full
// wording can change as long as this part stays.
struct MalformedCase {
  const char *what;
  std::vector<uint8_t> bytes;
  const char *reason;  // part of the reported reason
};

TEST(DebugRecordDecode, MalformedRecordsAreRefused) {
  auto truncated = DebugRecordBytes(kDebugInfo, {}, "hello");
  truncated.pop_back();  // header still claims the terminator
  auto small_header = DebugRecordBytes(kDebugInfo, {}, "hello");
  small_header[0] = 19;
  const MalformedCase cases[] = {
      {"empty", {}, "shorter than its header"},
      {"half a header", std::vector<uint8_t>(10, 0), "shorter than its header"},
      {"header size below 20", small_header, "header size"},
      {"body shorter than Size", truncated, "more bytes than the record holds"},
      {"wrong data type", WithHeader(gEfiStatusCodeSpecificDataGuid, DebugBody(0, {}, "x")), "not the debug"},
      {"no format at all", WithHeader(gEfiStatusCodeDataTypeDebugGuid, DebugBody(0, {}, "", false)), "too short"},
      {"slots cut short", WithHeader(gEfiStatusCodeDataTypeDebugGuid, std::vector<uint8_t>(50, 0)), "too short"},
      {"format unterminated", WithHeader(gEfiStatusCodeDataTypeDebugGuid, DebugBody(0, {}, "abc", false)),
       "not terminated"},
      {"format longer than 104", WithHeader(gEfiStatusCodeDataTypeDebugGuid, DebugBody(0, {}, std::string(104, 'f'))),
       "not terminated"},
      {"Size stops before the terminator",
       WithHeader(gEfiStatusCodeDataTypeDebugGuid, DebugBody(0, {}, "abc"), 100 + 3),  // the format starts at 100
       "not terminated"},
  };
  for (const MalformedCase &c : cases) {
    std::string error;
    EXPECT_FALSE(DecodeDebugRecord(c.bytes, &error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

TEST(AssertRecordDecode, FieldsAndConsoleLine) {
  std::string error;
  const auto record = DecodeAssertRecord(
      AssertRecordBytes(412, "LegacyInterrupt/Dxe/LegacyInterrupt.cpp", "PirqNumber < MAX_PIRQ_NUMBER"), &error);
  ASSERT_TRUE(record) << error;
  EXPECT_EQ(record->line, 412u);
  EXPECT_EQ(FormatAssertLine(*record, "LegacyInterrupt"),
            "ASSERT [LegacyInterrupt] LegacyInterrupt/Dxe/LegacyInterrupt.cpp(412): PirqNumber < MAX_PIRQ_NUMBER\n");

  const auto empty_strings = DecodeAssertRecord(AssertRecordBytes(1, "", ""), &error);
  ASSERT_TRUE(empty_strings) << error;
  EXPECT_EQ(FormatAssertLine(*empty_strings, "M"), "ASSERT [M] (1): \n");
}

TEST(AssertRecordDecode, MalformedRecordsAreRefused) {
  auto no_condition = AssertBody(7, "File.cpp", "");
  // AssertBody ends with two zeros here, one for the file name and one for the empty condition.
  // Dropping the last leaves a complete file name with nothing after it, so the failure has to
  // come from the condition.
  no_condition.pop_back();  // only the file name's terminator is left
  auto file_unterminated = std::vector<uint8_t>(sizeof(EFI_DEBUG_ASSERT_DATA), 0);
  file_unterminated.insert(file_unterminated.end(), {'a', 'b'});
  // The rows of 39 and 40 bytes sit on either side of the fixed part's size. At 39 the fixed part
  // itself is too short; at 40 it is complete, but no byte is left for the file name, so the
  // reason changes.
  const MalformedCase cases[] = {
      {"short", std::vector<uint8_t>(19, 0), "shorter than its header"},
      {"wrong data type", WithHeader(gEfiStatusCodeDataTypeDebugGuid, AssertBody(1, "f", "c")), "not the specific"},
      {"fixed part cut", WithHeader(gEfiStatusCodeSpecificDataGuid, std::vector<uint8_t>(39, 0)), "too short"},
      {"no strings", WithHeader(gEfiStatusCodeSpecificDataGuid, std::vector<uint8_t>(40, 0)), "file name not"},
      {"file unterminated", WithHeader(gEfiStatusCodeSpecificDataGuid, file_unterminated), "file name not"},
      {"condition missing", WithHeader(gEfiStatusCodeSpecificDataGuid, no_condition), "condition not"},
  };
  for (const MalformedCase &c : cases) {
    std::string error;
    EXPECT_FALSE(DecodeAssertRecord(c.bytes, &error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

// Runs whole status codes through DecodeStatusCode, where the tests above call one record decoder
// directly. Decode packs the arguments into a RawStatusCode, and the registry supplies the
// caller's name for the console text.
class StatusCodeDecode : public ::testing::Test {
 protected:
  // One known module is enough to test both outcomes: this GUID prints as a name, and an
  // unregistered one prints as the GUID itself.
  StatusCodeDecode() { modules_.Register(gLegacyInterruptFileGuid, "LegacyInterrupt"); }

  DecodedStatusCode Decode(uint32_t type, uint32_t value, const std::vector<uint8_t> *data,
                           const EFI_GUID *caller = &gLegacyInterruptFileGuid) {
    // Whether data was passed is kept apart from the bytes. That lets a code without data print no
    // data field, while data too short to hold a header prints as unreadable.
    RawStatusCode raw{type, value, 0, std::nullopt, data != nullptr, {}};
    if (caller != nullptr) {
      raw.caller = *caller;
    }
    if (data != nullptr) {
      raw.data = *data;
    }
    return DecodeStatusCode(raw, modules_, ProcessMemoryReader());
  }

  ModuleRegistry modules_;
};

TEST_F(StatusCodeDecode, KindsAndTheirConsoleText) {
  const auto debug = DebugRecordBytes(kDebugInfo, {3}, "PIRQ %d\n");
  const auto assertion = AssertRecordBytes(9, "F.cpp", "X");
  // A data type that is neither the debug nor the assertion one, so its three body bytes are
  // reported only by GUID and size.
  const auto progress = WithHeader(gEfiHobListGuid, {1, 2, 3});

  auto d = Decode(kDebugType, kDebugValue, &debug);
  EXPECT_EQ(d.kind, RecordKind::Debug);
  EXPECT_EQ(d.text, "PIRQ 3\n");
  EXPECT_EQ(d.error_level, kDebugInfo);

  d = Decode(kAssertType, kAssertValue, &assertion);
  EXPECT_EQ(d.kind, RecordKind::Assert);
  EXPECT_EQ(d.text, "ASSERT [LegacyInterrupt] F.cpp(9): X\n");

  static constexpr EFI_GUID kStranger = {0x31CE593D, 0x108A, 0x485D, {0xAD, 0xB2, 0x78, 0xF2, 0x1F, 0x29, 0x66, 0xBE}};
  d = Decode(kAssertType, kAssertValue, &assertion, &kStranger);
  EXPECT_EQ(d.text, "ASSERT [31CE593D-108A-485D-ADB2-78F21F2966BE] F.cpp(9): X\n");

  // Null for both data and caller: the text drops the data part altogether but keeps the caller
  // field, with a placeholder in it.
  d = Decode(EFI_PROGRESS_CODE, 0x03051001, nullptr, nullptr);
  EXPECT_EQ(d.kind, RecordKind::Other);
  EXPECT_EQ(d.text, "STATUS CODE type=0x00000001 value=0x03051001 instance=0x0 caller=<no caller>\n");

  d = Decode(EFI_PROGRESS_CODE, 0x03051001, &progress);
  EXPECT_EQ(d.text,
            "STATUS CODE type=0x00000001 value=0x03051001 instance=0x0 caller=LegacyInterrupt "
            "data=7739F24C-93D7-11D4-9A3A-0090273FC14D size=3\n");

  // The debug GUID on an error code is not a debug message.
  EXPECT_EQ(Decode(EFI_ERROR_CODE, kDebugValue, &debug).kind, RecordKind::Other);
}

TEST_F(StatusCodeDecode, MalformedDebugAndAssertRecordsSaySo) {
  // Eight bytes hold the two size fields and only the first four bytes of the type GUID, so the
  // text can't name the data type.
  const std::vector<uint8_t> stub(8, 0);  // a pointer to less than a header
  auto d = Decode(kDebugType, kDebugValue, &stub);
  EXPECT_EQ(d.kind, RecordKind::Malformed);
  EXPECT_EQ(d.text,
            "MALFORMED STATUS CODE (record shorter than its header) type=0x00000003 value=0x03050000 "
            "instance=0x0 caller=LegacyInterrupt data=<unreadable>\n");

  // The header is sound and its Size of 12 matches the body, so the refusal has to come from the
  // assertion's own 40-byte minimum.
  const auto cut = WithHeader(gEfiStatusCodeSpecificDataGuid, std::vector<uint8_t>(12, 0));
  d = Decode(kAssertType, kAssertValue, &cut);
  EXPECT_EQ(d.kind, RecordKind::Malformed);
  EXPECT_NE(d.malformed.find("too short"), std::string::npos) << d.malformed;
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason that
  // follows is left to the check above.
  EXPECT_EQ(d.text.rfind("MALFORMED STATUS CODE (", 0), 0u) << d.text;
}

}  // namespace
}  // namespace emu
