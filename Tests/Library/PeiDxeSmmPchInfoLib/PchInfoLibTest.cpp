// PCH series identification: the identifier table at its boundaries, the
// kept answer, the unsupported identifier read and reported on every call,
// and where the LPC function's configuration space is found.
#include <cstring>

#include "Library/PchInfoLib.h"
#include "Tests/Support/FirmwareTest.h"
#include "Tests/Support/SegmentMap.h"

namespace {

using emu::Access;

constexpr const char *kUnsupportedFormat = "Unsupported PCH SKU, LpcDeviceId: 0x%04x!\n";
const test::Assertion kUnsupportedAssert{"Library/PeiDxeSmmPchInfoLib/PchInfoLib", 264, "((BOOLEAN)(0==1))"};
// 0:31.0 offset 2 in the window at 0x80000000.
constexpr uint64_t kLpcDeviceIdAddress = 0x800F8002;

class PchInfoLibTest : public test::FirmwareTest {
 protected:
  void StartOn(emu::PlatformConfig config) {
    StartPlatform(config);
    RunConstructors();
    StatusCode().Clear();
    Device().ClearLog();
  }
  std::vector<uint8_t> SegmentMap() { return *P().Pcd().Bytes(test::kSegmentMapTokenSpace, test::kSegmentMapToken); }
};

TEST_F(PchInfoLibTest, IdentifierTableAtItsBoundaries) {
  struct Case {
    uint16_t id;
    PCH_SERIES_KIND series;
  } cases[] = {
      {0xA1BF, PchSeriesUndetermined},
      {0xA1C0, PchSeries1},
      {0xA1C6, PchSeries1},
      {0xA1CA, PchSeries1},
      {0xA1CF, PchSeries1},
      {0xA1D0, PchSeriesUndetermined},
      {0xA23F, PchSeriesUndetermined},
      {0xA240, PchSeries1},
      {0xA243, PchSeries1},
      {0xA24F, PchSeries1},
      {0xA250, PchSeriesUndetermined},
      {0x9D3F, PchSeriesUndetermined},
      {0x9D40, PchSeries2},
      {0x9D43, PchSeries2},
      {0x9D44, PchSeriesUndetermined},
      {0x9D45, PchSeriesUndetermined},
      {0x9D46, PchSeries2},
      {0x9D47, PchSeriesUndetermined},
      {0x9D48, PchSeries2},
      {0x9D49, PchSeriesUndetermined},
      {0x0000, PchSeriesUndetermined},
      {0xFFFF, PchSeriesUndetermined},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "LPC id 0x" << std::hex << c.id);
    StartOn({.lpc_device_id = c.id});
    EXPECT_EQ(QueryPchSeries(), c.series);
    EXPECT_EQ(Device().Log(), std::vector<Access>{Access::Read(kLpcDeviceIdAddress, 2, c.id)});
    auto messages = DebugMessages();
    if (c.series == PchSeriesUndetermined) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].level, 0x80000000u);
      EXPECT_EQ(messages[0].format, kUnsupportedFormat);
      EXPECT_EQ(messages[0].slots[0], c.id);
      EXPECT_EQ(Assertions(), std::vector<test::Assertion>{kUnsupportedAssert});
    } else {
      EXPECT_TRUE(StatusCode().Records().empty());
    }
  }
}

TEST_F(PchInfoLibTest, SupportedAnswerIsKeptWithoutTouchingTheHardware) {
  StartOn({.lpc_device_id = 0x9D46});
  EXPECT_EQ(QueryPchSeries(), PchSeries2);
  Device().ClearLog();
  Device().SetLpcDeviceId(0xA1C1);  // a later answer must not matter
  EXPECT_EQ(QueryPchSeries(), PchSeries2);
  EXPECT_EQ(QueryPchSeries(), PchSeries2);
  EXPECT_TRUE(Device().Log().empty());
}

TEST_F(PchInfoLibTest, UnsupportedIdentifierIsReadAndReportedOnEveryCall) {
  StartOn({.lpc_device_id = 0x9D47});
  for (int call = 0; call < 3; call++) {
    EXPECT_EQ(QueryPchSeries(), PchSeriesUndetermined);
  }
  EXPECT_EQ(Device().Log(), std::vector<Access>(3, Access::Read(kLpcDeviceIdAddress, 2, 0x9D47)));
  EXPECT_EQ(DebugMessages().size(), 3u);
  EXPECT_EQ(Assertions(), std::vector<test::Assertion>(3, kUnsupportedAssert));
  // Once the function answers a supported id, that answer is kept.
  Device().SetLpcDeviceId(0x9D48);
  EXPECT_EQ(QueryPchSeries(), PchSeries2);
}

// The first resolution fills the empty shared map from the image's template
// (segment 0 at 0x80000000), and the function's address comes from it.
TEST_F(PchInfoLibTest, FunctionBaseFillsAnEmptySegmentMap) {
  StartOn({});
  ASSERT_EQ(SegmentMap()[4], 0);  // Length 0: empty
  EXPECT_EQ(PciFunctionBase(0, 31, 0), 0x800F8000u);
  EXPECT_EQ(PciFunctionBase(2, 0x3F, 0xF), 0x802FF000u);  // device and function keep their low 5 and 3 bits
  std::vector<uint8_t> map = SegmentMap();
  uint32_t length = 0;
  uint64_t base0 = 0;
  std::memcpy(&length, &map[4], 4);
  std::memcpy(&base0, &map[16], 8);
  EXPECT_EQ(length, 144u);
  EXPECT_EQ(base0, 0x80000000u);
  EXPECT_TRUE(Device().Log().empty());  // resolving reads no register
}

// A map that another module stored first decides where the LPC function is;
// the identifier is read there and the map is left as it was.
TEST_F(PchInfoLibTest, StoredSegmentMapDecidesWhereTheIdentifierIsRead) {
  // Length 32: one entry; SegMax 1, ValidSegMap: segment 0.
  const std::vector<uint8_t> map = test::SegmentMapBytes(16 + 16, 1, 0x0001, {0xC0000000}, 16 + 16 * 16);
  StartOn({.mmcfg_table = map});
  Device().AddRegion("board ECAM", 0xC0000000, 256ULL << 20);
  Device().SetWord(0xC00F8002, 0x9D40);

  EXPECT_EQ(PciFunctionBase(0, 31, 0), 0xC00F8000u);
  EXPECT_EQ(QueryPchSeries(), PchSeries2);
  EXPECT_EQ(Device().Log(), std::vector<Access>{Access::Read(0xC00F8002, 2, 0x9D40)});
  EXPECT_EQ(SegmentMap(), map);
  EXPECT_TRUE(StatusCode().Records().empty());
}

// A map whose header claims 8 segments but whose setting holds only the
// header, or whose entry 0 has no base: segment 0 resolves to base 0 and
// the identifier is read at 0xF8002, where no device answers; all ones is
// reported as unsupported on every call.
TEST_F(PchInfoLibTest, NoWindowForSegmentZeroReadsWhereNoDeviceAnswers) {
  std::vector<uint8_t> header_only(16, 0);
  header_only[4] = 144;  // Length: 8 entries
  header_only[9] = 8;
  header_only[10] = 0xFF;
  std::vector<uint8_t> no_base(32, 0);
  std::memcpy(no_base.data(), header_only.data(), 16);
  no_base[27] = 0xFF;
  for (const std::vector<uint8_t> &map : {header_only, no_base}) {
    SCOPED_TRACE(map.size());
    StartOn({.mmcfg_table = map});
    EXPECT_EQ(PciFunctionBase(0, 31, 0), 0xF8000u);
    EXPECT_EQ(QueryPchSeries(), PchSeriesUndetermined);
    EXPECT_EQ(QueryPchSeries(), PchSeriesUndetermined);
    EXPECT_EQ(Device().Log(), std::vector<Access>(2, Access::Read(0xF8002, 2, 0xFFFF, false)));
    const std::vector<test::DebugMessage> messages = DebugMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].format, kUnsupportedFormat);
    EXPECT_EQ(messages[0].slots[0] & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(Assertions(), std::vector<test::Assertion>(2, kUnsupportedAssert));
  }
}

}  // namespace
