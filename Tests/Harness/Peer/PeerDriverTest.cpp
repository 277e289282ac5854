// The peer driver records boot-time entries into the shared table the way
// the boot script recorder does: creation, growth by two pages, and the
// refusals after the lock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Harness/Peer/PeerDriver.h"
#include "Protocol/Pcd.h"

namespace emu {
namespace {

constexpr uint64_t kPage = 4096;
constexpr UINTN kControlToken = 0x30000;

class PeerDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    // The record as the first image's constructor leaves it: one reserved page, zeroed.
    EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
    ASSERT_EQ(platform_.Dxe().Mem().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &page), EFI_SUCCESS);
    record_ = reinterpret_cast<BOOT_SCRIPT_TABLE_CONTROL *>(page);
    std::memset(record_, 0, 24);
    SetControlPtr(page);
  }

  // PcdS3BootScriptControlPtr, through the platform's PCD protocol.
  void SetControlPtr(uint64_t value) {
    ASSERT_EQ(platform_.Pcd().Protocol()->Set64(&gS3BootScriptTokenSpaceGuid, kControlToken, value), EFI_SUCCESS);
  }

  const uint8_t *Table() const { return reinterpret_cast<const uint8_t *>(record_->TableAddress); }

  Platform platform_;
  BOOT_SCRIPT_TABLE_CONTROL *record_ = nullptr;
};

TEST_F(PeerDriverTest, TheFirstRecordingCreatesEightReservedPagesBelow4GiBWithTheHeader) {
  PeerDriver peer(platform_);
  ASSERT_EQ(peer.RecordWrite({.address = 0xFDC43100, .width = 2, .value = 0x0B}), EFI_SUCCESS) << peer.LastRefusal();

  EXPECT_EQ(record_->PageCount, 8);
  EXPECT_LE(record_->TableAddress + 8 * kPage - 1, 0xFFFFFFFFu);
  EXPECT_EQ(platform_.Dxe().Mem().PageTypeAt(record_->TableAddress), EfiReservedMemoryType);
  EXPECT_EQ(record_->UsedLength, 13u + 23u);
  constexpr uint8_t kOld = Memory::kFreshPageFill;  // what the fresh pages held
  const std::vector<uint8_t> expected = {
      0xAA, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,                    // header, TableLength 0
      kOld, kOld, kOld, kOld,                                                  // reserved: left as they were
      0x02, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,        // mem-write, 23, Uint32, count 1
      0x00, 0x31, 0xC4, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00,  // address, value
      kOld, kOld, kOld};                                                       // no terminator at boot time
  EXPECT_EQ(std::vector<uint8_t>(Table(), Table() + expected.size()), expected);
  EXPECT_TRUE(peer.Growths().empty());
}

TEST_F(PeerDriverTest, GrowsByTwoPagesWhenTheTerminatorWouldNotFitTheBootTimePages) {
  PeerDriver peer(platform_);
  // 1066 entries of 23 bytes, then one of 42: UsedLength + 3 is exactly the
  // 6 boot-time pages (24576 bytes) of the 8.
  for (int i = 0; i < 1066; ++i) {
    ASSERT_EQ(peer.RecordWrite({.address = 0xFDC40000u + 4u * i, .width = 2, .value = uint64_t(i)}), EFI_SUCCESS);
  }
  const std::vector<uint8_t> values(23, 0x5A);
  ASSERT_EQ(peer.RecordMemWrite(0, 0xFDC48000, 23, values), EFI_SUCCESS) << peer.LastRefusal();
  EXPECT_EQ(record_->UsedLength + 3, 6 * kPage);
  EXPECT_EQ(record_->PageCount, 8);
  const uint64_t old_table = record_->TableAddress;
  const std::vector<uint8_t> before(Table(), Table() + record_->UsedLength);

  ASSERT_EQ(peer.RecordWrite({.address = 0xFDC4FFFF, .width = 0, .value = 0x80}), EFI_SUCCESS);

  EXPECT_EQ(record_->PageCount, 10);
  EXPECT_NE(record_->TableAddress, old_table);
  EXPECT_LE(record_->TableAddress + 10 * kPage - 1, 0xFFFFFFFFu);
  EXPECT_EQ(record_->UsedLength, 6 * kPage - 3 + 20);
  EXPECT_EQ(std::vector<uint8_t>(Table(), Table() + before.size()), before) << "the used bytes move along";
  EXPECT_FALSE(platform_.Dxe().Mem().PageTypeAt(old_table).has_value()) << "the 8 old pages are freed";
  ASSERT_EQ(peer.Growths().size(), 1u);
  EXPECT_EQ(peer.Growths()[0].old_pages, 8);
  EXPECT_EQ(peer.Growths()[0].new_pages, 10);
  EXPECT_EQ(peer.Growths()[0].bytes_copied, 6 * kPage - 3);
}

TEST_F(PeerDriverTest, JoinsATableTheImageAlreadyMovedAndPlacesBehindItsEntries) {
  PeerDriver first(platform_);
  PeerDriver second(platform_);
  ASSERT_EQ(first.RecordWrite({.address = 0xFDC43100, .width = 0, .value = 0x0B}), EFI_SUCCESS);
  ASSERT_EQ(second.RecordWrite({.address = 0xFDC43101, .width = 0, .value = 0x0A}), EFI_SUCCESS);
  EXPECT_EQ(record_->UsedLength, 13u + 20u + 20u);
  EXPECT_EQ(Table()[13 + 20 + 2], 20) << "the second entry's length byte";
  EXPECT_EQ(Table()[13 + 20 + 19], 0x0A);
}

TEST_F(PeerDriverTest, Refusals) {
  PeerDriver peer(platform_);
  ASSERT_EQ(peer.RecordWrite({.address = 0xFDC43100, .width = 0, .value = 0x0B}), EFI_SUCCESS);
  const BOOT_SCRIPT_TABLE_CONTROL kept = *record_;

  // More than one entry holds: 237 one-byte values.
  EXPECT_EQ(peer.RecordMemWrite(0, 0xFDC43100, 237, std::vector<uint8_t>(237)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(peer.RecordMemWrite(2, 0xFDC43100, 2, std::vector<uint8_t>(4)), EFI_INVALID_PARAMETER);

  // After the lock the shared record takes nothing outside SMM.
  record_->Locked = 1;
  EXPECT_EQ(peer.RecordWrite({.address = 0xFDC43100, .width = 0, .value = 0x0B}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(peer.LastRefusal(), "after the lock, outside SMM: the shared table takes no more entries");
  EXPECT_EQ(std::memcmp(record_, &kept, 20), 0) << "nothing moved";
  record_->Locked = 0;

  // A table that is not the core's pages is not written.
  record_->TableAddress = 0x1000;
  EXPECT_EQ(peer.RecordWrite({.address = 0xFDC43100, .width = 0, .value = 0x0B}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_->UsedLength, kept.UsedLength);
  record_->TableAddress = kept.TableAddress;

  SetControlPtr(0x1000);
  EXPECT_EQ(peer.RecordWrite({.address = 0xFDC43100, .width = 0, .value = 0x0B}), EFI_NOT_STARTED);
  SetControlPtr(0);
  EXPECT_EQ(peer.RecordWrite({.address = 0xFDC43100, .width = 0, .value = 0x0B}), EFI_NOT_STARTED);
  EXPECT_EQ(peer.LastRefusal(), "no control record: the setting of token 0x30000 is 0");
}

TEST(PeerDriverNoPcd, IsNotStartedWithoutThePcdProtocol) {
  Platform platform(PlatformConfig{.pcd_protocol = false});
  PeerDriver peer(platform);
  EXPECT_EQ(peer.RecordWrite({.address = 0xFDC43100, .width = 0, .value = 0x0B}), EFI_NOT_STARTED);
  EXPECT_EQ(peer.LastRefusal(), "no PCD protocol");
}

}  // namespace
}  // namespace emu
