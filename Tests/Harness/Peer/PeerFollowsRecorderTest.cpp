// The peer and the image's boot script recorder (the library's host build)
// place boot-time entries by the same settings: the table each creates, and
// where and to what size each grows it, agree, whatever the settings are.
#include <cstdint>
#include <vector>

#include "Harness/Peer/PeerDriver.h"
#include "Tests/Library/PiDxeS3BootScriptLib/BootScriptFixture.h"

namespace {

// Where one recorder's table stood as it was made and at each growth: the
// page count, and the bytes used when the next 23-byte entry did not fit.
struct Placement {
  uint32_t created_pages = 0;
  std::vector<uint32_t> used_before_growth;
  std::vector<uint32_t> pages_after_growth;
};

class PeerFollowsRecorderTest : public test::BootScriptTest {
 protected:
  void SetUp() override {
    BootScriptTest::SetUp();
    RunConstructors();  // the shared record, no table yet
    ASSERT_NE(mS3BootScriptTablePtr, nullptr);
  }
  // The record as before the first entry: the next recorder creates a table.
  void ForgetTable() {
    Control().TableAddress = 0;
    Control().PageCount = 0;
    Control().UsedLength = 0;
  }
  // 23-byte memory writes until the table has grown `growths` times.
  template <typename RecordOne>
  Placement Record(size_t growths, RecordOne record_one) {
    Placement placement;
    for (uint32_t i = 0; placement.pages_after_growth.size() < growths; i++) {
      const uint32_t used = Control().UsedLength;
      const uint32_t pages = Control().PageCount;
      if (record_one(0xFDC40000u + 4u * (i % 0x4000), i) != EFI_SUCCESS) {
        ADD_FAILURE() << "entry " << i << " refused";
        break;
      }
      if (pages == 0) {
        placement.created_pages = Control().PageCount;
      } else if (Control().PageCount != pages) {
        placement.used_before_growth.push_back(used);
        placement.pages_after_growth.push_back(Control().PageCount);
      }
    }
    return placement;
  }
};

TEST_F(PeerFollowsRecorderTest, CreatesAndGrowsTheTableWhereTheRecorderDoes) {
  const Placement recorder = Record(2, [this](uint64_t address, uint32_t value) { return RecordU32(address, value); });
  ASSERT_EQ(recorder.pages_after_growth.size(), 2u);

  ForgetTable();
  emu::PeerDriver peer(P());
  const Placement by_peer = Record(2, [&peer](uint64_t address, uint32_t value) {
    return peer.RecordWrite({.address = address, .width = 2, .value = value});
  });

  EXPECT_EQ(by_peer.created_pages, recorder.created_pages);
  EXPECT_EQ(by_peer.used_before_growth, recorder.used_before_growth);
  EXPECT_EQ(by_peer.pages_after_growth, recorder.pages_after_growth);
}

}  // namespace
