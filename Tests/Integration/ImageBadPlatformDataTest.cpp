// The real image on platforms whose data is broken: a HOB list with a HobLength
// no producer writes, a TSC table entry without its record, a segment map
// shorter than its header says. The image reports what its checks see and
// starts; nothing it reads lies outside what the platform gave it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "Guid/Guids.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

// Some producer's GUID HOB, ahead of the debug level HOB.
constexpr EFI_GUID kOtherHob = {0xC1E2A7B9, 0x4F03, 0x4D6E, {0xA8, 0x5B, 0x90, 0x3C, 0x1D, 0x7E, 0x26, 0xF4}};

emu::GuidHob LevelHob(uint32_t level) {
  std::vector<uint8_t> data(8, 0);
  std::memcpy(data.data(), &level, 4);
  return {gDebugMessageConfigGuid, data, std::nullopt};
}

class ImageBadPlatformDataTest : public test::ImageTest {
 protected:
  EFI_STATUS Guarded(const std::function<EFI_STATUS()> &body) {
    emu::ImageCall call = host_->Call(body);
    EXPECT_TRUE(call.Returned()) << call.guard.description;
    return call.status;
  }
};

// The level HOB (errors only) stands in while the variables are not ready.
// Behind a HOB whose HobLength ends the list it is never reached, and the
// build default lets the two information lines through; behind a sound HOB
// it is found and they are gone.
TEST_F(ImageBadPlatformDataTest, LevelHobBehindABrokenHobLengthIsNotFound) {
  struct Case {
    const char *what;
    std::optional<uint16_t> lead_length;  // none: the HOB's natural 32
    const std::string &console;
  } cases[] = {
      {"sound lead HOB", std::nullopt, ""},
      {"HobLength 0", 0, test::expect::kStartupConsole},
      {"HobLength 4", 4, test::expect::kStartupConsole},
      {"HobLength 44", 44, test::expect::kStartupConsole},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    emu::GuidHob lead{kOtherHob, std::vector<uint8_t>(8, 0x11), c.lead_length};
    Boot({.guid_hobs = {lead, LevelHob(0x80000000)}, .variables_not_ready = true});
    EXPECT_EQ(Start(Load()), EFI_SUCCESS);
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(platform_->LegacyInterruptProtocols().size(), 1u);
  }
}

// An entry under the TSC table's GUID whose pointer is null, as a faulty
// earlier image might leave: the assertion, no measurement, and the null
// pointer is never read.
TEST_F(ImageBadPlatformDataTest, NullTscTableIsAnAssertionAndNothingIsMeasured) {
  Boot();
  EFI_SYSTEM_TABLE *st = platform_->SystemTable();
  std::vector<EFI_CONFIGURATION_TABLE> tables(st->ConfigurationTable, st->ConfigurationTable + st->NumberOfTableEntries);
  tables.push_back({gTscFrequencyGuid, nullptr});
  EFI_CONFIGURATION_TABLE *saved = st->ConfigurationTable;
  const UINTN saved_count = st->NumberOfTableEntries;
  st->ConfigurationTable = tables.data();
  st->NumberOfTableEntries = tables.size();
  const EFI_STATUS status = Start(Load());
  st->ConfigurationTable = saved;
  st->NumberOfTableEntries = saved_count;
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Console(),
            "ASSERT [LegacyInterrupt] Library/TscTimerLib/DxeTscTimerLib(68): TscFrequency != ((void *) 0)\n"
            "LegacyInterruptInstall() Start\n"
            "LegacyInterruptInstall() End\n");
  for (const emu::Access &access : platform_->Device().Log()) {
    EXPECT_FALSE(access.space == emu::AccessSpace::Port && access.address == 0x0508) << "the PM timer was read";
  }
}

// Segment map settings whose header claims 144 bytes (8 segments) but which
// hold less. With 32 bytes segment 0's entry is inside the setting and
// resolves the LPC function's Device ID read of the first PIRQ write at
// 0x800F8002; with the header alone segment 0 resolves to base 0, so the
// identifier is read at 0xF8002, where no device answers: all ones, reported
// as unsupported, and the write (PID 0xC4, never gated) is still made.
TEST_F(ImageBadPlatformDataTest, SegmentMapShorterThanItsLength) {
  const std::string unsupported =
      "Unsupported PCH SKU, LpcDeviceId: 0xffff!\n"
      "ASSERT [LegacyInterrupt] Library/PeiDxeSmmPchInfoLib/PchInfoLib(264): ((BOOLEAN)(0==1))\n";
  struct Case {
    size_t setting_size;
    emu::Access device_id_read;
    std::string console_after_start;
  } cases[] = {{32, emu::Access::Read(0x800F8002, 2, 0xA1C1), ""},
               {16, emu::Access::Read(0xF8002, 2, 0xFFFF, false), unsupported}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting_size);
    std::vector<uint8_t> map(c.setting_size, 0);
    std::memcpy(map.data(), "MCFG", 4);
    const uint32_t length = 144;
    std::memcpy(map.data() + 4, &length, 4);
    map[8] = 1;
    map[9] = 8;
    map[10] = 0xFF;
    if (c.setting_size >= 32) {
      const uint64_t base = 0x80000000;
      std::memcpy(map.data() + 16, &base, 8);
      map[27] = 0xFF;
    }
    Boot({.mmcfg_table = map});
    ASSERT_EQ(Start(Load()), EFI_SUCCESS);
    EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = platform_->LegacyInterruptProtocols().at(0);
    platform_->Device().ClearLog();
    platform_->StatusCode().Clear();
    EXPECT_EQ(Guarded([&] { return protocol->WritePirq(protocol, 2, 0x0B); }), EFI_SUCCESS);
    const std::vector<emu::Access> log = emu::WithoutSites(platform_->Device().Log());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), c.device_id_read);
    EXPECT_EQ(platform_->PirqRoutes()[2], 0x0B);
    EXPECT_EQ(Console(), c.console_after_start);
  }
}

}  // namespace
