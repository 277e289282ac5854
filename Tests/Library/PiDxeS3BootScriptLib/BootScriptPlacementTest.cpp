// Placement of boot script entries: the entry bytes, the table's creation and
// growth at boot time, the terminator, placement after the lock inside SMM,
// the refusal outside it, and the reset after a resume.
#include <algorithm>
#include <iterator>

#include "Emulator/Smm/SmmCore.h"
#include "Tests/Emulator/Smm/LockBoxMessages.h"
#include "Tests/Library/PiDxeS3BootScriptLib/BootScriptFixture.h"

namespace {

using test::Address;
using test::Assertion;
using test::kBootScriptSave;
using test::kLockBoxClient;
using test::LockBoxMessage;

// The whole table, from the lock on: {AEA6B965-DCF5-4311-B4B8-0F12464494D2}.
constexpr EFI_GUID kDataLockBox = {0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};
// The boot-time part: {B5AF1D7A-B8CF-4EB3-8925-A820E16B687D}.
constexpr EFI_GUID kBootTimeLockBox = {0xB5AF1D7A, 0xB8CF, 0x4EB3, {0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D}};
// The lock box handler's communicate GUID {2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0}.
constexpr EFI_GUID kLockBoxHandler = {0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}};
constexpr uint32_t kUpdate = 2;
constexpr uint32_t kRestore = 3;

class BootScriptPlacementTest : public test::BootScriptTest {
 protected:
  void SetUp() override {
    BootScriptTest::SetUp();
    RunConstructors();  // the first image: the shared record, no table yet
    ASSERT_NE(mS3BootScriptTablePtr, nullptr);
    Dxe().Log().Clear();
  }
  // From here on, every lock box message as it reaches the handler (the
  // whole buffer, head included), then handled by the platform's handler.
  void RecordLockBoxMessages() {
    P().Communication().Register(kLockBoxHandler, [this](void *body, uint64_t size) {
      const uint8_t *bytes = static_cast<const uint8_t *>(body);
      std::vector<uint8_t> message(bytes - 24, bytes + size);
      lock_box_messages_.push_back(message);
      return P().LockBoxes().Handle(body, size);
    });
  }
  // The lock as the platform announces it, then the record as the SMM copy has it.
  void LockInsideSmm() {
    ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
    ASSERT_EQ(Control().Locked, 1);
    Control().InsideSmm = 1;
  }
  // One entry recorded, the lock, then runtime: the table's boot-time part
  // (the header, the entry and the terminator) is saved.
  void ReachRuntimeWithOneEntry() {
    ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
    LockInsideSmm();
    ASSERT_EQ(S3BootScriptOnSmmRuntime(nullptr, nullptr, nullptr), EFI_SUCCESS);
  }

  std::vector<std::vector<uint8_t>> lock_box_messages_;
};

TEST_F(BootScriptPlacementTest, FirstRecordingCreatesTheTableAndWritesTheEntry) {
  ASSERT_EQ(RecordU32(0xFED00010, 0x11223344), EFI_SUCCESS);
  // 4 + 2 + 2 reserved pages below 4 GiB.
  auto ranges = Dxe().Mem().PageRanges();
  ASSERT_EQ(Dxe().Log().CountOf("AllocatePages"), 1u);
  EXPECT_EQ(Control().PageCount, 8);
  EXPECT_LE(Control().TableAddress + 8 * 4096 - 1, 0xFFFFFFFFull);
  EXPECT_EQ(Dxe().Mem().PageTypeAt(Control().TableAddress), EfiReservedMemoryType);
  // The header: opcode 0xAA, length 13, version 1, TableLength 0.
  EXPECT_EQ(TableBytes(0, 9), (std::vector<uint8_t>{0xAA, 0x00, 13, 0x01, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(Control().UsedLength, 13u + 23u);
  // The entry at 13: opcode 2, length 23, width 2, count 1, address, data; no terminator.
  EXPECT_EQ(TableBytes(13, 23), (std::vector<uint8_t>{0x02, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                                      0x00, 0x10, 0x00, 0xD0, 0xFE, 0x00, 0x00, 0x00, 0x00,  //
                                                      0x44, 0x33, 0x22, 0x11}));
  EXPECT_NE(TableBytes(36, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  EXPECT_TRUE(Assertions().empty());
}

struct EntryCase {
  const char *name;
  uint32_t width;
  uint64_t count;
  uint8_t length;  // 19 + value size x count
};

class EntryLengthTest : public BootScriptPlacementTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryLengthTest, WidthCodeIsStoredWholeAndSizesTheValues) {
  const EntryCase &c = GetParam();
  std::vector<uint8_t> data(c.length - 19);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(0xA0 + i);
  }
  ASSERT_EQ(S3BootScriptRecordMemWrite(c.width, 0x1000, c.count, data.data()), EFI_SUCCESS);
  EXPECT_EQ(Control().UsedLength, 13u + c.length);
  auto entry = TableBytes(13, c.length);
  EXPECT_EQ(entry[2], c.length);
  uint32_t width, count;
  std::memcpy(&width, &entry[3], 4);
  std::memcpy(&count, &entry[7], 4);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(std::vector<uint8_t>(entry.begin() + 19, entry.end()), data);
}

INSTANTIATE_TEST_SUITE_P(Widths, EntryLengthTest,
                         ::testing::Values(EntryCase{"Uint8", 0, 1, 20}, EntryCase{"Uint64", 3, 1, 27},
                                           EntryCase{"FifoUint32", 6, 1, 23}, EntryCase{"FifoUint32x3", 6, 3, 31},
                                           EntryCase{"FillUint16x2", 9, 2, 23},
                                           EntryCase{"Uint64x29Largest", 3, 29, 251}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each refusal says what did not fit, as an error, and asserts nothing.
TEST_F(BootScriptPlacementTest, EntryLongerThan255BytesIsRefusedAndNothingIsWritten) {
  std::vector<uint8_t> data(8 * 30);
  StatusCode().Clear();
  // 19 + 8 x 30 = 259 would wrap the one-byte length; 2^32 + 1 values would wrap Count.
  EXPECT_EQ(S3BootScriptRecordMemWrite(EfiBootScriptWidthUint64, 0x1000, 30, data.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(S3BootScriptRecordMemWrite(EfiBootScriptWidthUint8, 0x1000, 0x100000001ull, data.data()),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(S3BootScriptRecordMemWrite(EfiBootScriptWidthUint8, 0x1000, 237, data.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Control().TableAddress, 0u);  // not even created
  EXPECT_EQ(Dxe().Log().CountOf("AllocatePages"), 0u);
  EXPECT_TRUE(Assertions().empty());
  EXPECT_EQ(Console(),
            "S3BootScriptRecordMemWrite: 30 values of 8 bytes do not fit in one entry\n"
            "S3BootScriptRecordMemWrite: 4294967297 values of 1 bytes do not fit in one entry\n"
            "S3BootScriptRecordMemWrite: 237 values of 1 bytes do not fit in one entry\n");
  ASSERT_EQ(DebugMessages().size(), 3u);
  for (const test::DebugMessage &message : DebugMessages()) {
    EXPECT_EQ(message.level, 0x80000000u);
  }
  // 236 one-byte values still fit: 255 bytes.
  EXPECT_EQ(S3BootScriptRecordMemWrite(EfiBootScriptWidthUint8, 0x1000, 236, data.data()), EFI_SUCCESS);
  EXPECT_EQ(Control().UsedLength, 13u + 255u);
}

TEST_F(BootScriptPlacementTest, BootTimeCapacityBoundaryAndGrowth) {
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  // Fill the used part with a pattern the growth must carry over.
  const uint32_t capacity = 6 * 4096;
  for (uint32_t i = 36; i < capacity; i++) {
    Table()[i] = static_cast<uint8_t>(i * 7);
  }
  // An entry that makes UsedLength + 3 equal to the capacity: no growth.
  Control().UsedLength = capacity - 3 - 23;
  const uint64_t old_table = Control().TableAddress;
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  EXPECT_EQ(Control().TableAddress, old_table);
  EXPECT_EQ(Control().PageCount, 8);
  EXPECT_EQ(Control().UsedLength, capacity - 3);
  EXPECT_EQ(Dxe().Log().CountOf("AllocatePages"), 1u);

  // One byte more: 10 pages, the used bytes copied, the 8 old pages freed.
  Control().UsedLength = capacity - 3 - 23 + 1;
  const std::vector<uint8_t> used = TableBytes(0, Control().UsedLength);
  ASSERT_EQ(RecordU32(0x3000, 3), EFI_SUCCESS);
  EXPECT_NE(Control().TableAddress, old_table);
  EXPECT_EQ(Control().PageCount, 10);
  EXPECT_LE(Control().TableAddress + 10 * 4096 - 1, 0xFFFFFFFFull);
  EXPECT_EQ(Dxe().Mem().PageTypeAt(Control().TableAddress), EfiReservedMemoryType);
  EXPECT_EQ(TableBytes(0, used.size()), used);
  EXPECT_EQ(Control().UsedLength, capacity - 3 + 1);
  EXPECT_FALSE(Dxe().Mem().PageTypeAt(old_table).has_value());
  EXPECT_FALSE(Dxe().Mem().PageTypeAt(old_table + 7 * 4096).has_value());
  EXPECT_EQ(Dxe().Log().CountOf("FreePages"), 1u);
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(BootScriptPlacementTest, FailedAllocationAtCreationChangesNothing) {
  Dxe().Faults().FailNthCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  const BOOT_SCRIPT_TABLE_CONTROL before = Control();
  EXPECT_EQ(RecordU32(0x1000, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(&before, &Control(), sizeof(before)), 0);
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kBootScriptSave, 120, "!EFI_ERROR (Status)"}}));
  // The next one succeeds.
  EXPECT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  EXPECT_EQ(Control().UsedLength, 36u);
}

TEST_F(BootScriptPlacementTest, FailedAllocationAtGrowthChangesNothing) {
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  Control().UsedLength = 6 * 4096 - 3 - 22;
  const BOOT_SCRIPT_TABLE_CONTROL before = Control();
  const std::vector<uint8_t> used = TableBytes(0, 64);
  Dxe().Faults().FailNthCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RecordU32(0x2000, 2), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(&before, &Control(), sizeof(before)), 0);
  EXPECT_EQ(TableBytes(0, 64), used);
  EXPECT_EQ(Dxe().Log().CountOf("FreePages"), 0u);
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kBootScriptSave, 150, "!EFI_ERROR (Status)"}}));
}

TEST_F(BootScriptPlacementTest, TerminatorGoesAtTheSamePlaceEachTime) {
  EXPECT_EQ(S3BootScriptAppendTerminator(), nullptr);  // no table: nothing written
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  for (int close = 0; close < 2; close++) {
    EXPECT_EQ(S3BootScriptAppendTerminator(), Table());
    EXPECT_EQ(Control().UsedLength, 36u);
    EXPECT_EQ(TableBytes(36, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
    EXPECT_EQ(HeaderTableLength(), 39u);
  }
  // The next boot-time entry goes over the terminator.
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  EXPECT_EQ(TableBytes(36, 3), (std::vector<uint8_t>{0x02, 0x00, 0x17}));
  EXPECT_EQ(HeaderTableLength(), 39u);  // kept from the last close
}

TEST_F(BootScriptPlacementTest, AfterTheLockInsideSmmEveryEntryIsTerminatedAndCopiedToTheLockBox) {
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  LockInsideSmm();
  RecordLockBoxMessages();
  for (uint32_t offset : {36u, 59u}) {
    lock_box_messages_.clear();
    ASSERT_EQ(RecordU32(0x2000, offset), EFI_SUCCESS);
    EXPECT_EQ(Control().UsedLength, offset + 23);
    EXPECT_EQ(TableBytes(offset + 23, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
    EXPECT_EQ(HeaderTableLength(), offset + 23 + 3);
    // One update of the data lock box: at the entry's offset, from the
    // entry, 23 + 3 bytes: the entry and its terminator, nothing more.
    EXPECT_EQ(lock_box_messages_, (std::vector<std::vector<uint8_t>>{
                                      LockBoxMessage(kUpdate, kDataLockBox, {offset, Address(Table() + offset), 26})}));
    EXPECT_EQ(LockBoxBytes(kDataLockBox, offset, 26), TableBytes(offset, 26));
  }
  // Its header keeps the TableLength of the lock: only entries are copied.
  uint32_t saved_length;
  auto head = LockBoxBytes(kDataLockBox, 5, 4);
  ASSERT_EQ(head.size(), 4u);
  std::memcpy(&saved_length, head.data(), 4);
  EXPECT_EQ(saved_length, 13u + 23u + 3u);
  EXPECT_EQ(Control().PageCount, 8);
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(BootScriptPlacementTest, AfterTheLockTheWholeTableIsTheLimit) {
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  LockInsideSmm();
  // The terminator ends exactly at the last byte of the 8 pages: accepted.
  Control().UsedLength = 8 * 4096 - 3 - 23;
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  EXPECT_EQ(Control().UsedLength, 8u * 4096 - 3);
  EXPECT_EQ(TableBytes(8 * 4096 - 3, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  // One byte closer to the end: refused, nothing changes, no message.
  Control().UsedLength = 8 * 4096 - 3 - 23 + 1;
  const BOOT_SCRIPT_TABLE_CONTROL before = Control();
  const std::vector<uint8_t> tail = TableBytes(8 * 4096 - 32, 32);
  const size_t messages = DebugMessages().size();
  EXPECT_EQ(RecordU32(0x3000, 3), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(&before, &Control(), sizeof(before)), 0);
  EXPECT_EQ(TableBytes(8 * 4096 - 32, 32), tail);
  EXPECT_EQ(DebugMessages().size(), messages);
  EXPECT_EQ(Dxe().Log().CountOf("AllocatePages"), 1u);  // never grown after the lock
}

TEST_F(BootScriptPlacementTest, AfterTheLockOutsideSmmRecordingIsRefusedWithAMessage) {
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  ASSERT_EQ(emu::SmmCore::InstallDxeSmmReadyToLock(Dxe()), EFI_SUCCESS);
  const BOOT_SCRIPT_TABLE_CONTROL before = Control();
  const std::vector<uint8_t> table = TableBytes(0, 64);
  StatusCode().Clear();
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(RecordU32(0x2000, 2), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(std::memcmp(&before, &Control(), sizeof(before)), 0);
  EXPECT_EQ(TableBytes(0, 64), table);
  EXPECT_EQ(Console(),
            "FATAL ERROR: Set boot script outside SMM after SmmReadyToLock!!!\n"
            "FATAL ERROR: Set boot script outside SMM after SmmReadyToLock!!!\n");
  ASSERT_EQ(DebugMessages().size(), 2u);
  EXPECT_EQ(DebugMessages()[0].level, 0x80000000u);
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(BootScriptPlacementTest, FirstPlacementAfterAResumeResetsTheTableToItsBootTimePart) {
  ASSERT_NO_FATAL_FAILURE(ReachRuntimeWithOneEntry());
  ASSERT_EQ(Control().BootTimeLength, 13u + 23u + 3u);
  const std::vector<uint8_t> boot_time = TableBytes(0, 39);
  // An entry placed at runtime before the sleep, then the resume writes the
  // saved record back: RestoredOnResume reads 1.
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  Control().RestoredOnResume = 1;
  Table()[20] ^= 0xFF;  // memory outside SMRAM that someone changed meanwhile
  Dxe().Log().Clear();
  RecordLockBoxMessages();

  ASSERT_EQ(RecordU32(0x3000, 3), EFI_SUCCESS);
  EXPECT_EQ(Control().RestoredOnResume, 0);
  // In this order: the boot-time part restored into the table with its 39
  // bytes as the room, the data lock box updated from offset 0 with the 39
  // bytes the restore gave back, then the new entry's own update at 36.
  EXPECT_EQ(lock_box_messages_, (std::vector<std::vector<uint8_t>>{
                                    LockBoxMessage(kRestore, kBootTimeLockBox, {Address(Table()), 39}),
                                    LockBoxMessage(kUpdate, kDataLockBox, {0, Address(Table()), 39}),
                                    LockBoxMessage(kUpdate, kDataLockBox, {36, Address(Table() + 36), 26})}));
  // The boot-time part came back, and the new entry sits over its terminator.
  // (The header's TableLength is the new close's, 62.)
  EXPECT_EQ(TableBytes(9, 27), std::vector<uint8_t>(boot_time.begin() + 9, boot_time.begin() + 36));
  EXPECT_EQ(HeaderTableLength(), 62u);
  EXPECT_EQ(Control().UsedLength, 36u + 23u);
  EXPECT_EQ(TableBytes(36 + 11, 8), (std::vector<uint8_t>{0x00, 0x30, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(TableBytes(59, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  // The data lock box was brought up to date from offset 0 with the
  // boot-time part (its header keeps the boot-time TableLength, 39), then got
  // the new entry and its terminator.
  std::vector<uint8_t> expected_box = TableBytes(0, 62);
  expected_box[5] = 39;
  EXPECT_EQ(LockBoxBytes(kDataLockBox, 0, 62), expected_box);
  EXPECT_TRUE(Assertions().empty());
}

// The boot-time lock box keeps fewer bytes (30, all 0x5C) than BootTimeLength
// (39): what the restore brought back goes into the table and, with the
// length the restore answered, into the data lock box, and the next entry
// still goes over the boot-time terminator. (A box that keeps more than the
// room is refused: ResetAfterAResumeUpdatesTheDataLockBoxOnlyWithWhatTheRestoreGave.)
TEST_F(BootScriptPlacementTest, ResetAfterAResumeUpdatesWithTheLengthTheRestoreAnswered) {
  constexpr size_t kKept = 30;  // bytes the boot-time lock box holds, shorter than the room
  ASSERT_NO_FATAL_FAILURE(ReachRuntimeWithOneEntry());
  ASSERT_EQ(Control().BootTimeLength, 39u);
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  const std::vector<uint8_t> kept(kKept, 0x5C);
  ASSERT_TRUE(P().LockBoxes().Replace(kBootTimeLockBox, kept));
  Control().RestoredOnResume = 1;
  StatusCode().Clear();
  RecordLockBoxMessages();

  ASSERT_EQ(RecordU32(0x3000, 3), EFI_SUCCESS);
  EXPECT_EQ(lock_box_messages_, (std::vector<std::vector<uint8_t>>{
                                    LockBoxMessage(kRestore, kBootTimeLockBox, {Address(Table()), 39}),
                                    LockBoxMessage(kUpdate, kDataLockBox, {0, Address(Table()), kKept}),
                                    LockBoxMessage(kUpdate, kDataLockBox, {36, Address(Table() + 36), 26})}));
  // What the restore brought back went into the data lock box; in the
  // table the new entry's close has set the header's TableLength to 62
  // since. The new entry sits over the boot-time terminator.
  const std::vector<uint8_t> updated(kKept, 0x5C);
  EXPECT_EQ(LockBoxBytes(kDataLockBox, 0, kKept), updated);
  std::vector<uint8_t> table = updated;
  const uint8_t table_length[] = {62, 0, 0, 0};
  std::copy(std::begin(table_length), std::end(table_length), table.begin() + 5);
  EXPECT_EQ(TableBytes(0, kKept), table);
  EXPECT_EQ(TableBytes(36, 3), (std::vector<uint8_t>{0x02, 0x00, 0x17}));
  EXPECT_EQ(Control().UsedLength, 36u + 23u);
  EXPECT_TRUE(Assertions().empty());
}

// The lock boxes do not answer at all: the restore is reported and, with no
// table restored, the data lock box is not updated from memory; the table is
// still reset to its boot-time length, and the entry is placed over the
// boot-time terminator (its own update is reported too).
TEST_F(BootScriptPlacementTest, FailedResetAfterAResumeIsReportedAndStillSetsTheBootTimeLength) {
  ASSERT_NO_FATAL_FAILURE(ReachRuntimeWithOneEntry());
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  ASSERT_EQ(Control().UsedLength, 36u + 23u);
  Control().RestoredOnResume = 1;
  StatusCode().Clear();
  P().Communication().SetFault(emu::CommunicateFault{EFI_DEVICE_ERROR});

  ASSERT_EQ(RecordU32(0x3000, 3), EFI_SUCCESS);
  EXPECT_EQ(Control().RestoredOnResume, 0);
  EXPECT_EQ(Control().UsedLength, 36u + 23u);
  EXPECT_EQ(TableBytes(36 + 11, 8), (std::vector<uint8_t>{0x00, 0x30, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(TableBytes(59, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  // Each lock box call asserts in the client first, then here.
  EXPECT_EQ(Assertions(), (std::vector<Assertion>{{kLockBoxClient, 332, "!EFI_ERROR (Status)"},
                                                  {kBootScriptSave, 230, "!EFI_ERROR (Status)"},
                                                  {kLockBoxClient, 250, "!EFI_ERROR (Status)"},
                                                  {kBootScriptSave, 200, "!EFI_ERROR (Status)"}}));
}

// The boot-time lock box keeps 39 bytes, and the record after the resume
// asks for another length. With more room the restore succeeds and answers
// 39: the data lock box is updated with those 39 bytes. With less room the
// restore is refused: memory was not restored, so whatever was written into
// it meanwhile must not become the protected copy; only the entry's own
// update follows. Either way UsedLength comes from BootTimeLength.
TEST_F(BootScriptPlacementTest, ResetAfterAResumeUpdatesTheDataLockBoxOnlyWithWhatTheRestoreGave) {
  struct Case {
    const char *name;
    uint32_t boot_time_length;  // the record's, against the 39 bytes kept
    std::vector<std::vector<uint8_t>> (*messages)(const uint8_t *table);
    std::vector<Assertion> assertions;
  };
  const Case cases[] = {
      {"room for 59 bytes",
       59,
       [](const uint8_t *table) {
         return std::vector<std::vector<uint8_t>>{LockBoxMessage(kRestore, kBootTimeLockBox, {Address(table), 59}),
                                                  LockBoxMessage(kUpdate, kDataLockBox, {0, Address(table), 39}),
                                                  LockBoxMessage(kUpdate, kDataLockBox, {56, Address(table + 56), 26})};
       },
       {}},
      {"room for 30 bytes",
       30,
       [](const uint8_t *table) {
         return std::vector<std::vector<uint8_t>>{LockBoxMessage(kRestore, kBootTimeLockBox, {Address(table), 30}),
                                                  LockBoxMessage(kUpdate, kDataLockBox, {27, Address(table + 27), 26})};
       },
       {{kBootScriptSave, 230, "!EFI_ERROR (Status)"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform();
    RunConstructors();
    ASSERT_NO_FATAL_FAILURE(ReachRuntimeWithOneEntry());
    ASSERT_EQ(LockBox(kBootTimeLockBox)->length, 39u);
    const std::vector<uint8_t> saved = LockBoxBytes(kDataLockBox, 0, 27);
    ASSERT_EQ(saved.size(), 27u);
    Control().RestoredOnResume = 1;
    Control().BootTimeLength = c.boot_time_length;
    Table()[20] ^= 0xFF;  // memory outside SMRAM that someone changed meanwhile
    lock_box_messages_.clear();
    RecordLockBoxMessages();
    StatusCode().Clear();

    ASSERT_EQ(RecordU32(0x3000, 3), EFI_SUCCESS);
    EXPECT_EQ(lock_box_messages_, c.messages(Table()));
    EXPECT_EQ(Assertions(), c.assertions);
    EXPECT_EQ(Control().UsedLength, c.boot_time_length - 3 + 23);
    // In front of the new entry, the data lock box is as the lock saved it:
    // the changed byte 20 did not get in.
    EXPECT_EQ(LockBoxBytes(kDataLockBox, 0, 27), saved);
  }
}

TEST_F(BootScriptPlacementTest, FailedLockBoxUpdateIsReportedAndTheEntryStays) {
  ASSERT_EQ(RecordU32(0x1000, 1), EFI_SUCCESS);
  LockInsideSmm();
  P().Communication().SetFault(emu::CommunicateFault{EFI_DEVICE_ERROR});
  ASSERT_EQ(RecordU32(0x2000, 2), EFI_SUCCESS);
  EXPECT_EQ(Control().UsedLength, 36u + 23u);
  auto assertions = Assertions();
  ASSERT_FALSE(assertions.empty());
  EXPECT_EQ(assertions.back(), (Assertion{kBootScriptSave, 200, "!EFI_ERROR (Status)"}));
}

}  // namespace
