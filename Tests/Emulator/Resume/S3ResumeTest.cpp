// Suspend and resume through the lock boxes: the in-place restore comes
// first, so a table changed in ordinary memory after the lock is replayed as
// it was saved; a missing or unreadable table is refused without a write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Emulator/Common/Text.h"
#include "Emulator/Resume/S3Resume.h"
#include "Guid/S3BootScriptTable.h"
#include "Guid/SmmLockBox.h"

namespace emu {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPirqA = 0xFDC43100;

class S3ResumeTest : public testing::Test {
 protected:
  void SetUp() override {
    EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
    ASSERT_EQ(platform_.Dxe().Mem().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 2, &pages), EFI_SUCCESS);
    table_ = reinterpret_cast<uint8_t *>(pages);
    // Header, PIRQA <- 0x0B, the PCR dword at 0xFDC73418 <- 0x12345678, terminator.
    const std::vector<uint8_t> bytes = {
        0xAA, 0x00, 0x0D, 0x01, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, TableLength 60
        0x02, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,              // Uint8, count 1
        0x00, 0x31, 0xC4, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x0B,                          // at PIRQA: 0x0B
        0x02, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,              // Uint32, count 1
        0x18, 0x34, 0xC7, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,        // at 0xFDC73418
        0xFF, 0x00, 0x03};
    std::memcpy(table_, bytes.data(), bytes.size());
    address_ = pages;
  }

  EFI_STATUS Send(void *parameters, uint64_t size) { return platform_.LockBoxes().Handle(parameters, size); }

  // What the recorder does at the DXE SMM ready-to-lock point: the table's
  // pages and its address, both restore-in-place.
  void SaveTable(uint64_t attributes = LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) {
    Save(gBootScriptDataLockBoxGuid, address_, 2 * kPage, attributes);
    Save(gBootScriptHeaderLockBoxGuid, reinterpret_cast<uint64_t>(&address_), 8, attributes);
  }
  void Save(const EFI_GUID &guid, uint64_t buffer, uint64_t length, uint64_t attributes) {
    LOCK_BOX_SAVE_PARAMETERS save{{LOCK_BOX_COMMAND_SAVE, sizeof(save), ~0ull}, guid, buffer, length};
    ASSERT_EQ(Send(&save, sizeof(save)), EFI_SUCCESS);
    ASSERT_EQ(save.Header.ReturnStatus, EFI_SUCCESS) << platform_.LockBoxes().LastRefusal();
    LOCK_BOX_SET_ATTRIBUTES_PARAMETERS set{{LOCK_BOX_COMMAND_SET_ATTRIBUTES, sizeof(set), ~0ull}, guid, attributes};
    ASSERT_EQ(Send(&set, sizeof(set)), EFI_SUCCESS);
    ASSERT_EQ(set.Header.ReturnStatus, EFI_SUCCESS);
  }

  Platform platform_;
  uint8_t *table_ = nullptr;
  uint64_t address_ = 0;
};

TEST_F(S3ResumeTest, SuspendClearsTheRecordedRegistersAndResumeWritesThemBackInTableOrder) {
  SaveTable();
  DeviceModel &device = platform_.Device();
  device.SetByte(kPirqA + 1, 0x0A);  // not in the table: kept across the sleep
  EXPECT_EQ(SuspendToS3(platform_.LockBoxes(), device).registers_cleared, 2u);
  EXPECT_EQ(device.PeekByte(kPirqA), 0x00);
  EXPECT_EQ(device.PeekByte(kPirqA + 1), 0x0A);
  device.ClearLog();

  const S3ResumeReport report = ResumeFromS3(platform_.LockBoxes(), device);

  ASSERT_TRUE(report) << report.error;
  ASSERT_EQ(report.restored.size(), 2u);
  EXPECT_EQ(report.restored[0].address, address_);
  EXPECT_EQ(report.restored[0].length, 8192u);
  EXPECT_EQ(report.table_address, address_);
  EXPECT_EQ(report.table_size, 8192u);
  EXPECT_EQ(report.replay.entries, 2u);
  EXPECT_EQ(WithoutSites(device.Log()),
            (std::vector<Access>{Access::Write(kPirqA, 1, 0x0B), Access::Write(0xFDC73418, 4, 0x12345678)}));
  EXPECT_EQ(device.PeekByte(kPirqA), 0x0B);
  EXPECT_EQ(device.PeekDword(0xFDC73418), 0x12345678u);
}

TEST_F(S3ResumeTest, ATableRewrittenInOrdinaryMemoryAfterTheLockIsReplayedAsSaved) {
  SaveTable();
  // Code outside SMM turns PIRQA's value into 0x05 and the address into the
  // ACPI base register, and appends an entry over the terminator.
  table_[13 + 19] = 0x05;
  table_[33 + 11] = 0x40;
  const uint8_t extra[] = {0x02, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07,
                           0x31, 0xC4, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x00, 0x03};
  std::memcpy(table_ + 56, extra, sizeof(extra));

  const S3ResumeReport report = ResumeFromS3(platform_.LockBoxes(), platform_.Device());

  ASSERT_TRUE(report) << report.error;
  EXPECT_EQ(report.replay.entries, 2u);
  EXPECT_EQ(WithoutSites(platform_.Device().Log()),
            (std::vector<Access>{Access::Write(kPirqA, 1, 0x0B), Access::Write(0xFDC73418, 4, 0x12345678)}));
  EXPECT_EQ(table_[13 + 19], 0x0B) << "the saved table is back in place";
  EXPECT_EQ(table_[56], 0xFF);
}

TEST_F(S3ResumeTest, ATableThatIsNotRestoredInPlaceIsReplayedAsMemoryHoldsIt) {
  // Without the attribute, the resume path cannot put the table back: what
  // memory holds is what runs. The attribute is what protects the table.
  SaveTable(0);
  table_[13 + 19] = 0x05;
  const S3ResumeReport report = ResumeFromS3(platform_.LockBoxes(), platform_.Device());
  ASSERT_TRUE(report) << report.error;
  EXPECT_TRUE(report.restored.empty());
  EXPECT_EQ(platform_.Device().PeekByte(kPirqA), 0x05);
}

TEST_F(S3ResumeTest, NothingSavedIsRefusedAndClearsNothing) {
  const S3ResumeReport report = ResumeFromS3(platform_.LockBoxes(), platform_.Device());
  EXPECT_EQ(report.error, "no header lock box 1810AB4A-2314-4DF6-81EB-67C6EC058591: the table was never saved");
  EXPECT_EQ(SuspendToS3(platform_.LockBoxes(), platform_.Device()).registers_cleared, 0u);
  EXPECT_TRUE(platform_.Device().Log().empty());
}

TEST_F(S3ResumeTest, ATableSavedMalformedIsRefusedWhole) {
  table_[56] = 0x00;  // the terminator's opcode byte: opcode 0x0000 is unknown
  SaveTable();
  const S3ResumeReport report = ResumeFromS3(platform_.LockBoxes(), platform_.Device());
  EXPECT_EQ(report.error,
            "the table at " + HexUpper(address_) + " is malformed: entry at 0x0038: unknown opcode 0x0000");
  EXPECT_TRUE(platform_.Device().Log().empty());
  EXPECT_EQ(SuspendToS3(platform_.LockBoxes(), platform_.Device()).registers_cleared, 0u);
}

TEST_F(S3ResumeTest, AnAddressThatReadsNothingIsRefused) {
  Save(gBootScriptDataLockBoxGuid, address_, 2 * kPage, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  uint64_t wild = 0x1000;  // the first pages of the address space are never mapped
  Save(gBootScriptHeaderLockBoxGuid, reinterpret_cast<uint64_t>(&wild), 8, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  const S3ResumeReport report = ResumeFromS3(platform_.LockBoxes(), platform_.Device());
  EXPECT_EQ(report.error, "the table at 0x1000 cannot be read past byte 0 of 8192");
  EXPECT_TRUE(platform_.Device().Log().empty());
}

}  // namespace
}  // namespace emu
