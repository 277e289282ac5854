// The real image on platforms whose data is broken: a HOB list with a HobLength
// no producer writes or one that runs past the list's end, a debug level
// variable of a size the image cannot use, a TSC table entry without its
// record, a segment map whose Length is wrong. The image reports what its
// checks see and starts; nothing it reads lies outside what the platform
// gave it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "Guid/Guids.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"
#include "Tests/Support/SegmentMap.h"

namespace {

// Some producer's GUID HOB, ahead of the debug level HOB.
constexpr EFI_GUID kOtherHob = {0xC1E2A7B9, 0x4F03, 0x4D6E, {0xA8, 0x5B, 0x90, 0x3C, 0x1D, 0x7E, 0x26, 0xF4}};
// Non-volatile, boot and runtime access: how the setup writes the variable.
constexpr uint32_t kNvBsRt = 7;

emu::GuidHob LevelHob(uint32_t level) {
  std::vector<uint8_t> data(8, 0);
  std::memcpy(data.data(), &level, 4);
  return {gDebugMessageConfigGuid, data, std::nullopt};
}

class ImageBadPlatformDataTest : public test::ImageTest {
 protected:
};

// The level HOB (errors only) stands in while the variables are not ready.
// Behind a HOB whose HobLength ends the list it is never reached, and the
// build default lets the two information lines through; behind a sound HOB
// it is found and they are gone. A lead HOB of HobLength 0x1000 laid out in
// full has the level HOB behind it in the list; laid out as its 32 natural
// bytes it runs past the end-of-list HOB, and the level HOB that lies in
// the platform's memory where it lands, behind the list, is not taken.
TEST_F(ImageBadPlatformDataTest, LevelHobBehindABrokenHobLengthIsNotFound) {
  constexpr size_t kLeadAt = 56;  // behind the hand-off table
  struct Case {
    const char *what;
    std::optional<uint16_t> lead_length;  // none: the HOB's natural 32
    const std::string &console;
    bool past_end = false;  // the lead's HobLength runs past the end of the list
  } cases[] = {
      {"sound lead HOB", std::nullopt, ""},
      {"HobLength 0x1000 in the list", 0x1000, ""},
      {"HobLength 0", 0, test::expect::kStartupConsole},
      {"HobLength 4", 4, test::expect::kStartupConsole},
      {"HobLength 44", 44, test::expect::kStartupConsole},
      {"HobLength 0x1000 past the end-of-list HOB", 0x1000, test::expect::kStartupConsole, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    emu::GuidHob lead{kOtherHob, std::vector<uint8_t>(8, 0x11), c.lead_length, c.past_end};
    emu::PlatformConfig config{.guid_hobs = {lead}, .variables_not_ready = true};
    if (c.past_end) {
      config.hobs_behind_list.push_back({kLeadAt + *c.lead_length, LevelHob(0x80000000)});
    } else {
      config.guid_hobs.push_back(LevelHob(0x80000000));
    }
    Boot(config);
    EXPECT_EQ(Start(Load()), EFI_SUCCESS);
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(LegacyInterruptProtocols(*platform_).size(), 1u);
  }
}

// A DebugMessageConfig variable is read into the 22 bytes of its record.
// One longer than that is not read at all: the answer settles the level at
// the build default, and the two information lines pass. One shorter is
// taken with its missing bytes as zero, here preset 2, errors only. Either
// way the one read settles the level.
TEST_F(ImageBadPlatformDataTest, DebugConfigVariableOfAnotherSize) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const std::string &console;
  } cases[] = {
      {"22 bytes, preset 2", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"30 bytes: too long, the default kept", std::vector<uint8_t>(30, 2), test::expect::kStartupConsole},
      {"1 byte, preset 2", {2}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Boot({.variables = {{u"DebugMessageConfig", gDebugMessageConfigGuid, kNvBsRt, c.bytes}}});
    EXPECT_EQ(Start(Load()), EFI_SUCCESS);
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(platform_->Dxe().Log().CountOf("GetVariable", gDebugMessageConfigGuid), 1u);
  }
}

// An entry under the TSC table's GUID whose pointer is null, as a faulty
// earlier image might leave: the assertion, no measurement, and the null
// pointer is never read.
TEST_F(ImageBadPlatformDataTest, NullTscTableIsAnAssertionAndNothingIsMeasured) {
  Boot();
  EFI_SYSTEM_TABLE *st = platform_->SystemTable();
  std::vector<EFI_CONFIGURATION_TABLE> tables(st->ConfigurationTable,
                                              st->ConfigurationTable + st->NumberOfTableEntries);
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

// Segment map settings whose Length is wrong for what they hold. With 32
// bytes segment 0's entry is inside the setting and resolves the LPC
// function's Device ID read of the first PIRQ write at 0x800F8002, whether
// Length claims 144 bytes (8 segments) or 16 (none): the map is used as
// found. With the header alone segment 0's entry lies past the setting and
// resolves to base 0, so the identifier is read at 0xF8002, where no device
// answers: all ones, reported as unsupported, and the write (PID 0xC4,
// never gated) is still made.
TEST_F(ImageBadPlatformDataTest, SegmentMapWhoseLengthIsWrong) {
  const std::string unsupported =
      "Unsupported PCH SKU, LpcDeviceId: 0xffff!\n"
      "ASSERT [LegacyInterrupt] Library/PeiDxeSmmPchInfoLib/PchInfoLib(264): ((BOOLEAN)(0==1))\n";
  struct Case {
    uint32_t length;
    size_t setting_size;
    emu::Access device_id_read;
    std::string console_after_start;
  } cases[] = {{144, 32, emu::Access::Read(0x800F8002, 2, 0xA1C1), ""},
               {16, 32, emu::Access::Read(0x800F8002, 2, 0xA1C1), ""},
               {144, 16, emu::Access::Read(0xF8002, 2, 0xFFFF, false), unsupported}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "Length " << c.length << " in " << c.setting_size << " bytes");
    const std::vector<uint64_t> bases(c.setting_size >= 32 ? 1 : 0, 0x80000000);  // entry 0, if it fits
    Boot({.mmcfg_table = test::SegmentMapBytes(c.length, 8, 0x00FF, bases, c.setting_size)});
    ASSERT_EQ(Start(Load()), EFI_SUCCESS);
    EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = LegacyInterruptProtocols(*platform_).at(0);
    platform_->Device().ClearLog();
    platform_->StatusCode().Clear();
    EXPECT_EQ(Guarded([&] { return protocol->WritePirq(protocol, 2, 0x0B); }), EFI_SUCCESS);
    const std::vector<emu::Access> log = emu::WithoutSites(platform_->Device().Log());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), c.device_id_read);
    EXPECT_EQ(PirqRoutes(*platform_)[2], 0x0B);
    EXPECT_EQ(Console(), c.console_after_start);
  }
}

}  // namespace
