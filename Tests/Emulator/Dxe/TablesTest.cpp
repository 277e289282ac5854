// The tables themselves: every slot filled, headers sealed, one current
// instance, unsupported services answered and recorded, the call log.
#include <cstring>

#include "DxeFixture.h"
#include "Emulator/Dxe/Crc32.h"
#include "Emulator/Dxe/ServiceNames.h"

namespace emu::test {
namespace {

template <typename Table>
void ExpectEverySlotFilled(const Table &T, std::span<const std::string_view> Names) {
  const auto *Slots = reinterpret_cast<const void *const *>(reinterpret_cast<const uint8_t *>(&T) + sizeof(EFI_TABLE_HEADER));
  ASSERT_EQ(Names.size(), (sizeof(Table) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *));
  for (size_t I = 0; I < Names.size(); I++) {
    EXPECT_NE(Slots[I], nullptr) << Names[I];
  }
}

void ExpectSealed(const EFI_TABLE_HEADER &Header, UINT64 Signature, UINT32 Size) {
  EXPECT_EQ(Header.Signature, Signature);
  EXPECT_EQ(Header.Revision, EFI_2_70_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(Header.HeaderSize, Size);
  alignas(8) UINT8 Copy[sizeof(EFI_BOOT_SERVICES)];  // the biggest table
  ASSERT_LE(Size, sizeof(Copy));
  std::memcpy(Copy, &Header, Size);
  std::memset(Copy + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
  EXPECT_EQ(Header.CRC32, Crc32(Copy, Size));
}

using TablesTest = DxeTest;

TEST_F(TablesTest, EverySlotIsFilledAndEveryHeaderSealed) {
  ExpectEverySlotFilled(*Bs, BootServiceNames());
  ExpectEverySlotFilled(*St->RuntimeServices, RuntimeServiceNames());
  ExpectSealed(St->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
  ExpectSealed(Bs->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES));
  ExpectSealed(St->RuntimeServices->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES));
  EXPECT_EQ(St->BootServices, Bs);
  EXPECT_NE(St->FirmwareVendor, nullptr);
}

TEST(TablesLifetime, OneCurrentInstanceAtATime) {
  EXPECT_EQ(DxeServices::CurrentOrNull(), nullptr);
  {
    DxeServices First;
    EXPECT_EQ(DxeServices::CurrentOrNull(), &First);
    EXPECT_DEATH({ DxeServices Second; }, "second instance");
    EXPECT_EQ(DxeServices::CurrentOrNull(), &First);
  }
  EXPECT_EQ(DxeServices::CurrentOrNull(), nullptr);
  DxeServices Again;  // the arena was given back
  EXPECT_EQ(DxeServices::CurrentOrNull(), &Again);
}

TEST_F(TablesTest, UnsupportedServicesAnswerUnsupportedAndAreRecorded) {
  UINTN Index = 0;
  EFI_TIME Time{};
  EXPECT_EQ(Bs->WaitForEvent(0, nullptr, &Index), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->ExitBootServices(nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(St->RuntimeServices->GetTime(&Time, nullptr), EFI_UNSUPPORTED);
  UINTN Size = 0;
  EXPECT_EQ(St->RuntimeServices->GetVariable(u"X", &kGuidA, nullptr, &Size, nullptr), EFI_UNSUPPORTED);
  St->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  const std::vector<std::string> Expected = {"WaitForEvent", "ExitBootServices", "GetTime", "GetVariable",
                                             "ResetSystem"};
  EXPECT_EQ(Dxe.Log().Unsupported(), Expected);
}

TEST_F(TablesTest, CallLogNamesServiceAndGuidAndClears) {
  VOID *Iface = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, &Iface), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->Stall(10), EFI_SUCCESS);
  ASSERT_EQ(Dxe.Log().Calls().size(), 2u);
  EXPECT_EQ(Dxe.Log().Calls()[0].Service, "LocateProtocol");
  EXPECT_TRUE(Dxe.Log().Calls()[0].Names(kGuidA));
  EXPECT_EQ(Dxe.Log().Calls()[1].Service, "Stall");
  EXPECT_TRUE(Dxe.Log().Calls()[1].Guids.empty());
  EXPECT_EQ(Dxe.StalledMicroseconds(), 10u);

  // Host-side helpers set the scene and stay out of the log.
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Dxe.InstallProtocol(&Handle, kGuidA, &IfaceA), EFI_SUCCESS);
  EXPECT_EQ(Dxe.Log().Calls().size(), 2u);

  Dxe.Log().Clear();
  EXPECT_TRUE(Dxe.Log().Calls().empty());
}

TEST_F(TablesTest, CalculateCrc32MatchesTheKnownCheckValue) {
  char Digits[] = "123456789";
  UINT32 Crc = 0;
  ASSERT_EQ(Bs->CalculateCrc32(Digits, 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(Bs->CalculateCrc32(Digits, 0, &Crc), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu::test
