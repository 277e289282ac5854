// The configuration table array, as the image walks it through the system table.
#include "DxeFixture.h"
#include "Emulator/Dxe/Crc32.h"

namespace emu::test {
namespace {

using ConfigTableTest = DxeTest;

// What an image sees: walk St->ConfigurationTable for Guid.
VOID *Walk(const EFI_SYSTEM_TABLE *St, const EFI_GUID &Guid) {
  for (UINTN I = 0; I < St->NumberOfTableEntries; I++) {
    if (CompareGuid(St->ConfigurationTable[I].VendorGuid, Guid)) {
      return St->ConfigurationTable[I].VendorTable;
    }
  }
  return nullptr;
}

bool SystemTableCrcHolds(const EFI_SYSTEM_TABLE *St) {
  EFI_SYSTEM_TABLE Copy = *St;
  Copy.Hdr.CRC32 = 0;
  return Crc32(&Copy, sizeof(Copy)) == St->Hdr.CRC32;
}

TEST_F(ConfigTableTest, AddReplaceAndRemove) {
  int TableA = 0, TableA2 = 0, TableB = 0;
  EXPECT_EQ(St->NumberOfTableEntries, 0u);
  ASSERT_EQ(Bs->InstallConfigurationTable(&kGuidA, &TableA), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallConfigurationTable(&kGuidB, &TableB), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, 2u);
  EXPECT_EQ(Walk(St, kGuidA), &TableA);
  EXPECT_TRUE(SystemTableCrcHolds(St));

  ASSERT_EQ(Bs->InstallConfigurationTable(&kGuidA, &TableA2), EFI_SUCCESS);  // replace, not add
  EXPECT_EQ(St->NumberOfTableEntries, 2u);
  EXPECT_EQ(Walk(St, kGuidA), &TableA2);

  ASSERT_EQ(Bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);  // remove
  EXPECT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_EQ(Walk(St, kGuidA), nullptr);
  EXPECT_EQ(Walk(St, kGuidB), &TableB);  // the gap is closed
  EXPECT_EQ(Dxe.FindConfigurationTable(kGuidB), &TableB);
  EXPECT_TRUE(SystemTableCrcHolds(St));

  EXPECT_EQ(Bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->InstallConfigurationTable(nullptr, &TableA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(St->NumberOfTableEntries, 1u);
}

TEST_F(ConfigTableTest, ManyTablesStayWalkable) {
  std::vector<EFI_GUID> Guids(100, kGuidC);
  std::vector<int> Tables(100);
  for (size_t I = 0; I < Guids.size(); I++) {
    Guids[I].Data1 = static_cast<UINT32>(I);
    ASSERT_EQ(Dxe.InstallConfigurationTable(Guids[I], &Tables[I]), EFI_SUCCESS);
  }
  EXPECT_EQ(St->NumberOfTableEntries, 100u);
  for (size_t I = 0; I < Guids.size(); I++) {
    EXPECT_EQ(Walk(St, Guids[I]), &Tables[I]);
  }
}

TEST_F(ConfigTableTest, InstallSignalsTheEventGroupOfTheTable) {
  std::vector<NotifyRun> Runs;
  NotifyProbe Probe{1, &Runs};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &Probe, &kGuidA, &Event), EFI_SUCCESS);
  int Table = 0;
  ASSERT_EQ(Bs->InstallConfigurationTable(&kGuidB, &Table), EFI_SUCCESS);
  EXPECT_TRUE(Runs.empty());
  ASSERT_EQ(Bs->InstallConfigurationTable(&kGuidA, &Table), EFI_SUCCESS);
  EXPECT_EQ(Runs.size(), 1u);
}

}  // namespace
}  // namespace emu::test
