// The current debug level: where it comes from, when it settles, and the
// debug mask protocol.
#include "Guid/Guids.h"
#include "Library/DebugLib.h"
#include "Library/DebugPrintErrorLevelLib.h"
#include "Library/DebugSupportLib/DebugLevelInternal.h"
#include "Protocol/DebugMask.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

// Starts platforms that differ in their configuration variable, HOBs and variable service, then
// checks the level the constructors arrive at. A variable, its absence or a usable HOB settles the
// level and ends the lookups. While the service is not ready and no HOB helps, the level stays
// open, and a later GetDebugPrintErrorLevel call looks again. The closing tests replace the level
// through the debug mask functions.
constexpr uint32_t kNvBsRt = 7;

// Lays out the 22-byte variable: the preset in byte 0, the custom switch in byte 4 and seventeen
// flag bytes in 5 to 21. A flag index beyond the end throws from `at`.
std::vector<uint8_t> Config(uint8_t preset, uint8_t custom = 0, std::initializer_list<int> flag_bytes = {}) {
  std::vector<uint8_t> bytes(22, 0);
  bytes[0] = preset;
  bytes[4] = custom;
  for (int index : flag_bytes) {
    bytes.at(index) = 1;
  }
  return bytes;
}

emu::PlatformVariable DebugConfigVariable(std::vector<uint8_t> bytes) {
  return {u"DebugMessageConfig", gDebugMessageConfigGuid, kNvBsRt, std::move(bytes)};
}

// The level fills the first four of eight data bytes. With the 24-byte GUID HOB header that makes
// 32 bytes, so a raw_length of 40 describes a HOB of another length.
emu::GuidHob LevelHob(uint32_t level, std::optional<uint16_t> raw_length = std::nullopt) {
  std::vector<uint8_t> data(8, 0);
  memcpy(data.data(), &level, 4);
  return {gDebugMessageConfigGuid, data, raw_length};
}

class DebugLevelTest : public test::FirmwareTest {
 protected:
  void StartWith(emu::PlatformConfig config) {
    StartPlatform(config);
    RunConstructors();
  }
  size_t VariableReads() { return Dxe().Log().CountOf("GetVariable", gDebugMessageConfigGuid); }
};

TEST_F(DebugLevelTest, NoVariableSettlesAtTheBuildDefault) {
  StartWith({});
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x8800004Fu);
  EXPECT_EQ(VariableReads(), 1u);
  DebugPrint(DEBUG_INFO, "a\n");
  DebugPrint(DEBUG_INFO, "b\n");
  EXPECT_EQ(VariableReads(), 1u);  // settled: never read again
  EXPECT_EQ(Console(), "a\nb\n");
}

TEST_F(DebugLevelTest, VariableSelectsTheLevel) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    uint32_t level;
  } cases[] = {
      {"preset 0", Config(0), 0x8800004F},
      {"preset 1", Config(1), 0x00000040},
      {"preset 2", Config(2), 0x80000000},
      {"preset 3", Config(3), 0x00000002},
      {"preset 4", Config(4), 0xFFFFFFCF},
      {"preset 7", Config(7), 0},
      {"custom, bits 0 and 31", Config(2, 1, {5, 21}), 0x80000001},
      {"custom, no flags", Config(2, 1), 0},
      {"custom, every flag", Config(0, 0xFF, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}),
       0x807B55CF},
      {"short: 5 bytes, custom without flags", {0, 0, 0, 0, 1}, 0},
      {"short: 1 byte, preset 2", {2}, 0x80000000},
      {"too long: not read, default kept", std::vector<uint8_t>(30, 2), 0x8800004F},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StartWith({.variables = {DebugConfigVariable(c.bytes)}});
    EXPECT_TRUE(mDebugLevelSettled);
    EXPECT_EQ(GetDebugPrintErrorLevel(), c.level);
  }
}

TEST_F(DebugLevelTest, EachFlagByteSetsItsBit) {
  // Entry i belongs to byte 5 + i and the bit numbers have gaps: byte 9 is entry 4 and sets bit 6,
  // which is 0x40. All entries together give the 0x807B55CF expected for every flag.
  const int bits[17] = {0, 1, 2, 3, 6, 7, 8, 10, 12, 14, 16, 17, 19, 20, 21, 22, 31};
  for (int byte = 5; byte <= 21; byte++) {
    DEBUG_MESSAGE_CONFIG config{};
    config.Custom = 1;
    // Any nonzero value sets the flag, not just 1.
    config.LevelFlags[byte - 5] = 0x80;
    EXPECT_EQ(ConvertDebugMessageConfig(&config), 1u << bits[byte - 5]) << "byte " << byte;
  }
}

TEST_F(DebugLevelTest, LevelDecidesWhatTheConsoleShows) {
  StartWith({.variables = {DebugConfigVariable(Config(2))}});
  DebugPrint(DEBUG_INFO, "info\n");
  DebugPrint(DEBUG_ERROR, "error\n");
  // One shared bit is enough to print: the level holds bit 31 alone, and this message carries bits
  // 27 and 31.
  DebugPrint(DEBUG_DEADLOOP, "bit 27 with 31\n");
  EXPECT_EQ(Console(), "error\nbit 27 with 31\n");
}

TEST_F(DebugLevelTest, HobStandsInWhileTheVariableServiceIsNotReady) {
  StartWith({.guid_hobs = {LevelHob(0x40)}, .variables_not_ready = true});
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x40u);
}

TEST_F(DebugLevelTest, HobOfAnotherLengthIsIgnoredAndTheLookupRetried) {
  StartWith({.guid_hobs = {LevelHob(0x40, 40), LevelHob(0x2)}, .variables_not_ready = true});
  EXPECT_FALSE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x8800004Fu);  // neither HOB: only the first counts
  // One read came from the constructor and one from the call above, which tried again because the
  // level was open.
  EXPECT_EQ(VariableReads(), 2u);
  P().Variables().SetNotAvailableYet(false);
  // This third lookup learns that no variable exists, which settles the level at the default.
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x8800004Fu);
  EXPECT_TRUE(mDebugLevelSettled);
}

TEST_F(DebugLevelTest, NotReadyWithoutHobListStaysUnsettled) {
  StartWith({.hob_list = false, .variables_not_ready = true});
  EXPECT_FALSE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x8800004Fu);
}

TEST_F(DebugLevelTest, NoLookupAboveTplCallback) {
  // Leaves the level open, since a settled one would cause no reads at any TPL and the test would
  // prove nothing.
  StartWith({.variables_not_ready = true});
  Dxe().Log().Clear();
  EFI_TPL old = gBS->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x8800004Fu);
  gBS->RestoreTPL(old);
  EXPECT_EQ(VariableReads(), 0u);
  EXPECT_FALSE(mDebugLevelSettled);
  old = gBS->RaiseTPL(TPL_CALLBACK);
  GetDebugPrintErrorLevel();
  gBS->RestoreTPL(old);
  EXPECT_EQ(VariableReads(), 1u);
}

TEST_F(DebugLevelTest, BeforeTheConstructorTheLevelIsTheBuildDefault) {
  // Without this the stored level could already equal the default and the check would show
  // nothing.
  mCurrentDebugLevel = 0;
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x8800004Fu);
  EXPECT_EQ(Dxe().Log().CountOf("GetVariable"), 0u);
}

TEST_F(DebugLevelTest, MaskProtocolReadsAndReplacesTheLevel) {
  StartWith({});
  auto *mask = static_cast<DEBUG_MASK_PROTOCOL *>(Dxe().FindProtocol(image_handle_, gDebugMaskProtocolGuid));
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->Revision, 0x10000u);
  UINTN level = 0;
  EXPECT_EQ(mask->GetDebugMask(mask, &level), EFI_SUCCESS);
  EXPECT_EQ(level, 0x8800004Fu);
  EXPECT_EQ(mask->GetDebugMask(mask, nullptr), EFI_INVALID_PARAMETER);
  // The low half is zero, so the level becomes 0. That is a valid setting which suppresses even
  // errors and is not replaced by the default.
  EXPECT_EQ(mask->SetDebugMask(mask, 0xABCD00000000ULL), EFI_SUCCESS);  // only the low 32 bits count
  EXPECT_EQ(mask->GetDebugMask(mask, &level), EFI_SUCCESS);
  EXPECT_EQ(level, 0u);
  DebugPrint(DEBUG_ERROR, "suppressed\n");
  EXPECT_TRUE(StatusCode().Records().empty());
}

TEST_F(DebugLevelTest, SetWhileUnsettledIsReplacedByTheNextLookup) {
  StartWith({.variables_not_ready = true, .variables = {DebugConfigVariable(Config(2))}});
  // Setting a level does not settle it, so the first lookup that succeeds overwrites 0x40 with
  // preset 2.
  SetDebugMask(nullptr, 0x40);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x40u);  // still not ready: the set level stands
  P().Variables().SetNotAvailableYet(false);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x80000000u);
}

}  // namespace
