// The configuration table array, as the image walks it through the system table.
#include "DxeFixture.h"
#include "Emulator/Dxe/Crc32.h"

namespace emu::test {
namespace {

using ConfigTableTest = DxeTest;

// What an image sees: walk St->ConfigurationTable for Guid.
VOID *Walk(const EFI_SYSTEM_TABLE *st, const EFI_GUID &guid) {
  // The count alone bounds the walk, since nothing here looks for a terminating entry. A count
  // left too high after a removal would make this read a stale slot.
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    if (CompareGuid(st->ConfigurationTable[i].VendorGuid, guid)) {
      return st->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

// The checksum field lies inside the bytes it covers, so it is zeroed before hashing. That happens
// in a copy, which leaves the live table untouched.
bool SystemTableCrcHolds(const EFI_SYSTEM_TABLE *st) {
  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  return Crc32(&copy, sizeof(copy)) == st->Hdr.CRC32;
}

TEST_F(ConfigTableTest, AddReplaceAndRemove) {
  int table_a = 0, table_a2 = 0, table_b = 0;
  EXPECT_EQ(st_->NumberOfTableEntries, 0u);
  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidA, &table_a), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidB, &table_b), EFI_SUCCESS);
  EXPECT_EQ(st_->NumberOfTableEntries, 2u);
  EXPECT_EQ(Walk(st_, kGuidA), &table_a);
  EXPECT_TRUE(SystemTableCrcHolds(st_));

  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidA, &table_a2), EFI_SUCCESS);  // replace, not add
  EXPECT_EQ(st_->NumberOfTableEntries, 2u);
  EXPECT_EQ(Walk(st_, kGuidA), &table_a2);

  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);  // remove
  EXPECT_EQ(st_->NumberOfTableEntries, 1u);
  EXPECT_EQ(Walk(st_, kGuidA), nullptr);
  EXPECT_EQ(Walk(st_, kGuidB), &table_b);  // the gap is closed
  EXPECT_EQ(dxe_.FindConfigurationTable(kGuidB), &table_b);
  EXPECT_TRUE(SystemTableCrcHolds(st_));

  // A is already gone, so a second removal has nothing to act on. Neither this call nor the one
  // with a null GUID may change the count.
  EXPECT_EQ(bs_->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->InstallConfigurationTable(nullptr, &table_a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st_->NumberOfTableEntries, 1u);
}

TEST_F(ConfigTableTest, ManyTablesStayWalkable) {
  // The GUIDs differ only in Data1, which the loop overwrites with 0 to 99. Both vectors get their
  // full size up front, so the installed addresses stay valid.
  std::vector<EFI_GUID> guids(100, kGuidC);
  std::vector<int> tables(100);
  for (size_t i = 0; i < guids.size(); i++) {
    guids[i].Data1 = static_cast<UINT32>(i);
    ASSERT_EQ(dxe_.InstallConfigurationTable(guids[i], &tables[i]), EFI_SUCCESS);
  }
  EXPECT_EQ(st_->NumberOfTableEntries, 100u);
  // Walking starts after the last install, so an entry lost or misplaced while the array grew
  // would show here.
  for (size_t i = 0; i < guids.size(); i++) {
    EXPECT_EQ(Walk(st_, guids[i]), &tables[i]);
  }
}

TEST_F(ConfigTableTest, InstallSignalsTheEventGroupOfTheTable) {
  std::vector<NotifyRun> runs;
  NotifyProbe probe{1, &runs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &probe, &kGuidA, &event), EFI_SUCCESS);
  int table = 0;
  // B goes first to show that a table with another GUID leaves A's event group alone.
  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidB, &table), EFI_SUCCESS);
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidA, &table), EFI_SUCCESS);
  EXPECT_EQ(runs.size(), 1u);
}

}  // namespace
}  // namespace emu::test
