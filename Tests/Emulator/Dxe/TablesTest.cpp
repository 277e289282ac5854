// The tables themselves: every slot filled, headers sealed, one current
// instance, unsupported services answered and recorded, the call log.
#include <cstring>

#include "DxeFixture.h"
#include "Emulator/Dxe/Crc32.h"
#include "Emulator/Dxe/ServiceNames.h"

namespace emu::test {
namespace {

template <typename Table>
void ExpectEverySlotFilled(const Table &t, std::span<const std::string_view> names) {
  const auto *slots =
      reinterpret_cast<const void *const *>(reinterpret_cast<const uint8_t *>(&t) + sizeof(EFI_TABLE_HEADER));
  ASSERT_EQ(names.size(), (sizeof(Table) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *));
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_NE(slots[i], nullptr) << names[i];
  }
}

// Recomputes the checksum over a copy of the whole table. The CRC field counts as zero while the
// sum is formed, so it is cleared in the copy before comparing.
void ExpectSealed(const EFI_TABLE_HEADER &header, UINT64 signature, UINT32 size) {
  EXPECT_EQ(header.Signature, signature);
  EXPECT_EQ(header.Revision, EFI_2_70_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(header.HeaderSize, size);
  alignas(8) UINT8 copy[sizeof(EFI_BOOT_SERVICES)];  // the biggest table
  // Must come before the memcpy, which would overrun the buffer if a larger table were passed.
  ASSERT_LE(size, sizeof(copy));
  // The header is the first member of its table, so size bytes from its address cover the services
  // behind it too.
  std::memcpy(copy, &header, size);
  std::memset(copy + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
  EXPECT_EQ(header.CRC32, Crc32(copy, size));
}

using TablesTest = DxeTest;

TEST_F(TablesTest, EverySlotIsFilledAndEveryHeaderSealed) {
  ExpectEverySlotFilled(*bs_, BootServiceNames());
  ExpectEverySlotFilled(*st_->RuntimeServices, RuntimeServiceNames());
  ExpectSealed(st_->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
  ExpectSealed(bs_->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES));
  ExpectSealed(st_->RuntimeServices->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES));
  EXPECT_EQ(st_->BootServices, bs_);
  EXPECT_NE(st_->FirmwareVendor, nullptr);
}

// A plain TEST, because the DxeTest fixture owns a DxeServices of its own and the first check
// needs none to exist.
TEST(TablesLifetime, OneCurrentInstanceAtATime) {
  EXPECT_EQ(DxeServices::CurrentOrNull(), nullptr);
  {
    DxeServices first;
    EXPECT_EQ(DxeServices::CurrentOrNull(), &first);
    // The second constructor runs in a child process and must die with this message; the parent's
    // instance stays current, as the next line checks.
    EXPECT_DEATH({ DxeServices Second; }, "second instance");
    EXPECT_EQ(DxeServices::CurrentOrNull(), &first);
  }
  EXPECT_EQ(DxeServices::CurrentOrNull(), nullptr);
  DxeServices again;  // the arena was given back
  EXPECT_EQ(DxeServices::CurrentOrNull(), &again);
}

TEST_F(TablesTest, UnsupportedServicesAnswerUnsupportedAndAreRecorded) {
  UINTN index = 0;
  EFI_TIME time{};
  EXPECT_EQ(bs_->WaitForEvent(0, nullptr, &index), EFI_UNSUPPORTED);
  EXPECT_EQ(bs_->ExitBootServices(nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(st_->RuntimeServices->GetTime(&time, nullptr), EFI_UNSUPPORTED);
  UINTN size = 0;
  EXPECT_EQ(st_->RuntimeServices->GetVariable(u"X", &kGuidA, nullptr, &size, nullptr), EFI_UNSUPPORTED);
  // Has no status to return, so only the log can show the refusal. The call also has to come back,
  // or the rest of the test would not run.
  st_->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  const std::vector<std::string> expected = {"WaitForEvent", "ExitBootServices", "GetTime", "GetVariable",
                                             "ResetSystem"};
  // Compares the whole list, so the order of the calls counts and an extra entry would fail the
  // test.
  EXPECT_EQ(dxe_.Log().Unsupported(), expected);
}

TEST_F(TablesTest, CallLogNamesServiceAndGuidAndClears) {
  VOID *iface = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->Stall(10), EFI_SUCCESS);
  ASSERT_EQ(dxe_.Log().Calls().size(), 2u);
  EXPECT_EQ(dxe_.Log().Calls()[0].service, "LocateProtocol");
  // The GUID is logged although the lookup failed, so the log shows what was asked for and not
  // just what was found.
  EXPECT_TRUE(dxe_.Log().Calls()[0].Names(kGuidA));
  EXPECT_EQ(dxe_.Log().Calls()[1].service, "Stall");
  EXPECT_TRUE(dxe_.Log().Calls()[1].guids.empty());
  EXPECT_EQ(dxe_.StalledMicroseconds(), 10u);

  // Host-side helpers set the scene and stay out of the log.
  EFI_HANDLE handle = nullptr;
  // Goes through dxe_ and not through the boot services table, so the count below stays at two.
  ASSERT_EQ(dxe_.InstallProtocol(&handle, kGuidA, &iface_a_), EFI_SUCCESS);
  EXPECT_EQ(dxe_.Log().Calls().size(), 2u);

  dxe_.Log().Clear();
  EXPECT_TRUE(dxe_.Log().Calls().empty());
}

TEST_F(TablesTest, CalculateCrc32MatchesTheKnownCheckValue) {
  char digits[] = "123456789";
  UINT32 crc = 0;
  // The length of 9 leaves out the terminator, which would change the sum.
  ASSERT_EQ(bs_->CalculateCrc32(digits, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(bs_->CalculateCrc32(digits, 0, &crc), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu::test
