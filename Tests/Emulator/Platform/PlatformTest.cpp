// What the platform reads back of what the image left: the TSC frequency
// record, through a pointer the image chose; the console it offers; and a
// reset, which leaves nothing of what a session did.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>

#include "Emulator/Device/PchSeries.h"
#include "Emulator/Dxe/Crc32.h"
#include "Emulator/Platform/Platform.h"
#include "Guid/Guids.h"
#include "Guid/S3BootScriptTable.h"
#include "Protocol/SimpleTextOut.h"

namespace {

TEST(PlatformTscRecord, ReadsTheEightBytesTheTableNames) {
  emu::Platform platform(emu::PlatformConfig{});
  uint64_t hz = 2400123456;
  ASSERT_EQ(platform.Dxe().InstallConfigurationTable(gTscFrequencyGuid, &hz), EFI_SUCCESS);
  std::string why;
  EXPECT_EQ(platform.PublishedTscFrequency(&why), 2400123456u);
  EXPECT_EQ(why, "");
}

// An image that publishes a pointer to nothing must not take the host down.
TEST(PlatformTscRecord, UnreadableRecordIsNoneAndSaysWhere) {
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  {
    emu::Platform platform(emu::PlatformConfig{});
    ASSERT_EQ(platform.Dxe().InstallConfigurationTable(gTscFrequencyGuid, page), EFI_SUCCESS);
    std::string why;
    EXPECT_EQ(platform.PublishedTscFrequency(&why), std::nullopt);
    char expected[80];
    std::snprintf(expected, sizeof(expected), "the TSC frequency record at 0x%" PRIXPTR " cannot be read",
                  reinterpret_cast<uintptr_t>(page));
    EXPECT_EQ(why, expected);
    EXPECT_EQ(platform.PublishedTscFrequency(), std::nullopt);  // no place to say why: still none
  }
  munmap(page, 4096);
}

// A console device's protocol sits on a handle of its own, and the system
// table names it for ConOut and StdErr; the header is sealed after.
TEST(PlatformConsole, TheTextOutputProtocolIsOnTheHandleTheSystemTableNames) {
  emu::Platform platform(emu::PlatformConfig{});
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  ASSERT_NE(st->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st->StandardErrorHandle, st->ConsoleOutHandle);
  VOID *found = nullptr;
  EXPECT_EQ(st->BootServices->HandleProtocol(st->ConsoleOutHandle, &gEfiSimpleTextOutProtocolGuid, &found),
            EFI_SUCCESS);
  EXPECT_EQ(found, st->ConOut);
  EXPECT_EQ(st->StdErr, st->ConOut);

  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(st->Hdr.CRC32, emu::Crc32(&copy, sizeof(copy)));
}

// What a session can change and a driver can see, as one line each.
std::vector<std::string> Observed(emu::Platform &platform) {
  emu::DxeServices &dxe = platform.Dxe();
  const auto yes_no = [](bool found) { return std::string(found ? "yes" : "no"); };
  uint8_t variable[8] = {};
  UINTN size = sizeof(variable);
  UINT32 attributes = 0;
  const EFI_STATUS got =
      platform.Variables().GetVariable(u"DebugMessageConfig", &gDebugMessageConfigGuid, &attributes, &size, variable);
  return {
      "handles " + std::to_string(dxe.Handles().size()),
      "pages " + std::to_string(dxe.Mem().PagesHeld()) + ", pool " + std::to_string(dxe.Mem().PoolBlocksHeld()),
      "events " + std::to_string(dxe.OpenEventCount()),
      "calls " + std::to_string(dxe.Log().Calls().size()),
      "TSC record " + yes_no(dxe.FindConfigurationTable(gTscFrequencyGuid) != nullptr),
      "HOB list " + yes_no(platform.HobList() != nullptr),
      "variable " + std::to_string(got) + " " + std::to_string(size) + " bytes, first " + std::to_string(variable[0]),
      "control record " +
          std::to_string(platform.Pcd().Get(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken,
                                            emu::PcdKind::kUint64, "Get64")),
      "LPC device " + std::to_string(platform.Device().PeekPciConfig(0, emu::kLpcDevice, emu::kLpcFunction, 2, 2)),
      "accesses " + std::to_string(platform.Device().Log().size()),
      "records " + std::to_string(platform.StatusCode().Records().size()),
      "lock boxes " + std::to_string(platform.LockBoxes().LockBoxes().size()),
      "fault rules " + std::to_string(dxe.Faults().ActiveRules()),
  };
}

// A platform reset to a configuration shows what a new platform made from
// it shows, whatever the session before it did, and the system table it
// hands out is the new core's.
TEST(PlatformReset, LeavesNothingOfTheSessionBeforeIt) {
  emu::PlatformConfig before;
  before.lpc_device_id = 0xA1C2;
  before.tsc_table = 2'000'000'000;
  before.variables.push_back({u"DebugMessageConfig", gDebugMessageConfigGuid, 7, {1, 2, 3}});
  emu::PlatformConfig after;
  after.lpc_device_id = 0x1BC1;
  after.hob_list = false;

  std::vector<std::string> fresh;
  {
    emu::Platform reference(after);
    fresh = Observed(reference);
  }
  emu::Platform platform(before);
  // A session's traces: pages and pool taken, an event, a protocol, a
  // setting, a variable, a register, a record and a lock box, a fault armed.
  emu::DxeServices &dxe = platform.Dxe();
  EFI_BOOT_SERVICES *bs = platform.SystemTable()->BootServices;
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  VOID *pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &pool), EFI_SUCCESS);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  static int interface;
  ASSERT_EQ(dxe.InstallProtocol(&handle, gTscFrequencyGuid, &interface), EFI_SUCCESS);
  ASSERT_EQ(
      platform.Pcd().Set(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken, emu::PcdKind::kUint64, 0x1234),
      EFI_SUCCESS);
  platform.Variables().Set(u"DebugMessageConfig", gDebugMessageConfigGuid, 7, {9, 9, 9, 9});
  platform.Device().PortWrite(0x80, 1, 0x55);
  (void)platform.CreateImageHandle(nullptr, 0);
  dxe.Faults().FailNthCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_NE(Observed(platform), fresh);

  platform.Reset(after);
  EXPECT_EQ(Observed(platform), fresh);
  EXPECT_EQ(platform.SystemTable(), platform.Dxe().SystemTable());
  EXPECT_EQ(platform.Config().lpc_device_id, 0x1BC1);
  VOID *again = nullptr;
  EXPECT_EQ(platform.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 24, &again), EFI_SUCCESS);
}

// A configuration no platform is laid out from is refused before anything
// is torn down: the platform still holds the session it had.
TEST(PlatformReset, RefusedConfigurationLeavesThePlatformAsItStood) {
  emu::PlatformConfig config;
  config.lpc_device_id = 0xA1C2;
  emu::Platform platform(config);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(platform.SystemTable()->BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages),
            EFI_SUCCESS);
  const std::vector<std::string> before = Observed(platform);

  emu::PlatformConfig too_long = config;
  too_long.guid_hobs.push_back({gDebugMessageConfigGuid, std::vector<uint8_t>(0x10000, 0)});
  EXPECT_THROW(platform.Reset(too_long), std::length_error);
  emu::PlatformConfig odd_timer = config;
  odd_timer.pm_timer_bits = 16;
  EXPECT_THROW(platform.Reset(odd_timer), std::invalid_argument);
  EXPECT_EQ(Observed(platform), before);
  EXPECT_EQ(platform.Config().guid_hobs.size(), 0u);
}

}  // namespace
