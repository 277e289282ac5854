// Debug records and assertion records, byte for byte.
#include <cstring>

#include "Guid/Guids.h"
#include "Library/DebugLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

// Sends messages and assertions through DebugPrint, DebugAssert and ASSERT_EFI_ERROR, then checks
// the raw records captured by StatusCode() and the text they give in Console(). SetUp clears the
// capture only after the constructors have run, so nothing sent during construction is counted.
// OnlyRecordBody checks the 20-byte header and returns the bytes behind it, and Slot picks single
// arguments out of a debug message's body. OnlyRecordBody wants exactly one record, so a test that
// has already sent one must clear StatusCode() before it sends the next.
class DebugLibTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();
    StatusCode().Clear();
  }

  // Body of the only record sent (header stripped), checking the header.
  std::vector<uint8_t> OnlyRecordBody(uint32_t type, const EFI_GUID &data_type) {
    const auto &records = StatusCode().Records();
    EXPECT_EQ(records.size(), 1u);
    // The EXPECT_EQ above does not stop the function, so this return keeps records[0] from being
    // read when nothing was sent.
    if (records.size() != 1) {
      return {};
    }
    const emu::StatusCodeRecord &r = records[0];
    EXPECT_EQ(r.type, type);
    EXPECT_TRUE(r.caller && CompareGuid(*r.caller, gLegacyInterruptFileGuid));
    EFI_STATUS_CODE_DATA header;
    memcpy(&header, r.data.data(), sizeof(header));
    EXPECT_EQ(header.HeaderSize, 20);
    // Size counts only the bytes behind the header: a 224-byte record has Size 204.
    EXPECT_EQ(header.Size, r.data.size() - 20);
    EXPECT_TRUE(CompareGuid(header.Type, data_type));
    return std::vector<uint8_t>(r.data.begin() + 20, r.data.end());
  }

  // A debug body starts with the 4-byte level, then come 8-byte slots: slot 0 is at byte 4 and
  // slot 11 at bytes 92 to 99. That leaves the slots off 8-byte alignment, hence the memcpy. The
  // index is not checked here.
  uint64_t Slot(const std::vector<uint8_t> &body, int index) {
    uint64_t v;
    memcpy(&v, body.data() + 4 + 8 * index, 8);
    return v;
  }
};

TEST_F(DebugLibTest, RecordCarriesLevelSlotsAndFormat) {
  static const char kName[] = "PIRQ";
  DebugPrint(0x40, "%a=%d %lx %Lx %*d %% %5.2f %g!\n", kName, -2, 0x1122334455667788ULL, 0x99ULL, 7, 42,
             &gEfiHobListGuid);
  auto body = OnlyRecordBody(EFI_DEBUG_CODE, gEfiStatusCodeDataTypeDebugGuid);
  const char *format = "%a=%d %lx %Lx %*d %% %5.2f %g!\n";
  // The format starts at 4 + 12 * 8 = 100 even though this message fills only seven slots, and its
  // terminator is sent too.
  ASSERT_EQ(body.size(), 100 + strlen(format) + 1);
  EXPECT_EQ(StatusCode().Records()[0].value, 0x03050000u);
  uint32_t level;
  memcpy(&level, body.data(), 4);
  EXPECT_EQ(level, 0x40u);
  EXPECT_EQ(Slot(body, 0), (uint64_t)(uintptr_t)kName);
  EXPECT_EQ((uint32_t)Slot(body, 1), (uint32_t)-2);  // %d: low 4 bytes
  EXPECT_EQ(Slot(body, 2), 0x1122334455667788ULL);
  EXPECT_EQ(Slot(body, 3), 0x99ULL);
  EXPECT_EQ((uint32_t)Slot(body, 4), 7u);  // '*' takes its own slot
  EXPECT_EQ((uint32_t)Slot(body, 5), 42u);
  // "%%" and "%5.2f" take none: the GUID pointer is next.
  EXPECT_EQ(Slot(body, 6), (uint64_t)(uintptr_t)&gEfiHobListGuid);
  EXPECT_STREQ(reinterpret_cast<const char *>(body.data() + 100), format);
  // The width 7 pads 42 with five spaces, and one more comes from the format. "%5.2f" is printed
  // as it stands.
  EXPECT_EQ(Console(), "PIRQ=-2 1122334455667788 99      42 % %5.2f 7739F24C-93D7-11D4-9A3A-0090273FC14D!\n");
}

TEST_F(DebugLibTest, FormatLengthLimitIs103Characters) {
  std::string fits(103, 'a');
  std::string too_long(104, 'a');
  // The overlong message sends nothing at all, so the next one is still the only record and no
  // Clear is needed.
  DebugPrint(DEBUG_ERROR, too_long.c_str());
  EXPECT_TRUE(StatusCode().Records().empty());
  DebugPrint(DEBUG_ERROR, fits.c_str());
  auto body = OnlyRecordBody(EFI_DEBUG_CODE, gEfiStatusCodeDataTypeDebugGuid);
  // 204 = 4 for the level + 96 for the slots + 103 characters + the terminator.
  EXPECT_EQ(body.size(), 204u);
}

TEST_F(DebugLibTest, TwelveSlotsAreSentAThirteenthDropsTheMessage) {
  DebugPrint(DEBUG_ERROR, "%x%x%x%x%x%x%x%x%x%x%x%x", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
  auto body = OnlyRecordBody(EFI_DEBUG_CODE, gEfiStatusCodeDataTypeDebugGuid);
  EXPECT_EQ((uint32_t)Slot(body, 11), 12u);

  StatusCode().Clear();
  DebugPrint(DEBUG_ERROR, "%x%x%x%x%x%x%x%x%x%x%x%x%x", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  EXPECT_EQ(DebugMessages().size(), 0u);
  EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{{"Library/PeiDxeDebugLibReportStatusCode/DebugLib", 211,
                                                         "(CHAR8 *)BaseListMarker <= FormatString"}}));
}

TEST_F(DebugLibTest, LevelMustShareABitWithTheCurrentLevel) {
  // The current level is the build default, 0x8800004F.
  DebugPrint(0x00000100, "variables\n");
  EXPECT_TRUE(StatusCode().Records().empty());
  DebugPrint(0x08000000, "bit 27\n");
  DebugPrint(0x00000001, "bit 0\n");
  EXPECT_EQ(Console(), "bit 27\nbit 0\n");
}

TEST_F(DebugLibTest, NullFormatIsAnAssertionAndNothingElse) {
  DebugPrint(DEBUG_ERROR, nullptr);
  EXPECT_EQ(DebugMessages().size(), 0u);
  EXPECT_EQ(Assertions(), (std::vector<test::Assertion>{
                              {"Library/PeiDxeDebugLibReportStatusCode/DebugLib", 68, "Format != ((void *) 0)"}}));
}

TEST_F(DebugLibTest, AssertionRecordLayout) {
  DebugAssert("Some/File", 0x12345, "x == y");
  auto body = OnlyRecordBody(0x90000002, gEfiStatusCodeSpecificDataGuid);
  EXPECT_EQ(StatusCode().Records()[0].value, 0x03050007u);
  // 40 fixed bytes, then "Some/File" and "x == y" with their terminators, which puts the
  // description at byte 50. The line number needs more than 16 bits, so a cut to a short would
  // show.
  ASSERT_EQ(body.size(), 40u + 10 + 7);
  uint32_t line;
  memcpy(&line, body.data() + 20, 4);
  EXPECT_EQ(line, 0x12345u);
  EXPECT_STREQ(reinterpret_cast<const char *>(body.data() + 40), "Some/File");
  EXPECT_STREQ(reinterpret_cast<const char *>(body.data() + 50), "x == y");
  EXPECT_EQ(Console(), "ASSERT [LegacyInterrupt] Some/File(74565): x == y\n");
}

TEST_F(DebugLibTest, LongStringsAreCutToTwoHundredBytes) {
  struct Case {
    size_t file_length, description_length;
    size_t kept_file, kept_description;
  } cases[] = {
      {100, 100, 100, 58},  // the description gives way
      {170, 10, 158, 0},    // a file name too long alone keeps 158 characters, no description
      {100, 58, 100, 58},   // exactly 200 bytes: nothing cut
  };
  for (const Case &c : cases) {
    StatusCode().Clear();
    std::string file(c.file_length, 'f'), description(c.description_length, 'd');
    DebugAssert(file.c_str(), 1, description.c_str());
    auto body = OnlyRecordBody(0x90000002, gEfiStatusCodeSpecificDataGuid);
    // The 200 bytes less 40 fixed and two terminators leave 158 characters for both strings. A
    // 100-character file name leaves 58, and one of 170 is cut to 158 with only the terminator of
    // the description left, at byte 199.
    EXPECT_EQ(body.size(), 40 + c.kept_file + 1 + c.kept_description + 1) << c.file_length;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(body.data() + 40)), file.substr(0, c.kept_file));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(body.data() + 40 + c.kept_file + 1)),
              description.substr(0, c.kept_description));
  }
}

TEST_F(DebugLibTest, AssertionReturnsWithTheShippedMask) {
  DebugAssert("f", 1, "c");
  // Neither a breakpoint nor a dead loop follows an assertion, which the other tests rely on when
  // they read the records afterwards.
  EXPECT_EQ(Device().Cpu().Breakpoints(), 0u);
  EXPECT_EQ(Device().Cpu().DeadLoopEntries(), 0u);
}

TEST_F(DebugLibTest, StatusAssertionSendsTheStatusMessageFirst) {
  constexpr DEBUG_ASSERT_SITE kWhere = {"Where", 7, "!EFI_ERROR (Status)"};
  ASSERT_EFI_ERROR(EFI_NOT_FOUND, kWhere);
  EXPECT_EQ(Console(),
            "\nASSERT_EFI_ERROR (Status = Not Found)\nASSERT [LegacyInterrupt] Where(7): !EFI_ERROR (Status)\n");
  StatusCode().Clear();
  ASSERT_EFI_ERROR(EFI_SUCCESS, kWhere);
  EXPECT_TRUE(StatusCode().Records().empty());
}

TEST_F(DebugLibTest, BuildingARecordAllocatesNothingAboveNotify) {
  // UEFI allows pool calls only up to TPL_NOTIFY, so a message sent at this level has to be built
  // without them.
  EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  Dxe().Log().Clear();
  DebugPrint(DEBUG_ERROR, "at high level %d\n", 31);
  gBS->RestoreTPL(old);
  EXPECT_EQ(Dxe().Log().CountOf("AllocatePool"), 0u);
  EXPECT_EQ(Console(), "at high level 31\n");
}

}  // namespace
