// What the platform reads back of what the image left: the TSC frequency
// record, through a pointer the image chose; and the console it offers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>

#include "Emulator/Dxe/Crc32.h"
#include "Emulator/Platform/Platform.h"
#include "Guid/Guids.h"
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

}  // namespace
