// What SMM checks before it writes through, or saves, an address or a length
// that ordinary memory, the setting or a lock box's answer gave it: the
// table's range against SMRAM and 4 GiB, the room in 64 bits, the copies it
// stages, and the attacks on each of those that ran before they were checked.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Smm/SmmCore.h"
#include "Guid/SmmLockBox.h"
#include "Porting/ModuleStateReset.h"
#include "Tests/Library/PiDxeS3BootScriptLib/BootScriptFixture.h"

namespace {

using test::Assertion;
using test::kBootScriptSave;

// SMRAM as the platform describes it: TSEG, 0x7F000000 to 0x7F7FFFFF.
constexpr uint64_t kSmramBase = 0x7F000000;
constexpr uint64_t kSmramEnd = 0x7F800000;
constexpr uint64_t k4GiB = 0x100000000;
constexpr uint64_t kPage = 4096;
const Assertion kRangeRefused = {kBootScriptSave, 445, "((BOOLEAN)(0==1))"};
constexpr char kRangeMessage[] = "S3BootScript: %Lu bytes at 0x%Lx are not outside SMRAM below 4 GiB: refused\n";

class BootScriptSmmBoundsTest : public test::BootScriptTest {
 protected:
  // The range refusals reported since the last clear: each one message at
  // the error level and the assertion of its own site.
  size_t RangeRefusals() {
    size_t messages = 0;
    for (const test::DebugMessage &m : DebugMessages()) {
      messages += m.format == kRangeMessage && m.level == 0x80000000;
    }
    size_t assertions = 0;
    for (const Assertion &a : Assertions()) {
      assertions += a == kRangeRefused;
    }
    EXPECT_EQ(messages, assertions);
    return assertions;
  }
};

// The range check on its own, inside SMM: the whole range outside SMRAM, at
// or below 4 GiB, not wrapping; address 0 is no table.
TEST_F(BootScriptSmmBoundsTest, TableRangeMustLieOutsideSmramAndEndAtOrBelow4GiB) {
  struct Case {
    const char *name;
    uint64_t address, length;
    bool safe;
  };
  const Case cases[] = {
      {"ends exactly at 4 GiB", k4GiB - 8 * kPage, 8 * kPage, true},
      {"ends one byte past 4 GiB", k4GiB - 8 * kPage + 1, 8 * kPage, false},
      {"starts above 4 GiB", 0x200000000000, kPage, false},
      {"starts inside SMRAM", kSmramEnd - kPage, 8 * kPage, false},
      {"ends inside SMRAM", kSmramBase - 8 * kPage + 1, 8 * kPage, false},
      {"covers SMRAM", kSmramBase - kPage, kSmramEnd - kSmramBase + 2 * kPage, false},
      {"ends right below SMRAM", kSmramBase - 8 * kPage, 8 * kPage, true},
      {"starts right behind SMRAM", kSmramEnd, 8 * kPage, true},
      {"wraps past the top", ~uint64_t{0} - kPage + 1, 2 * kPage, false},
      {"longer than 4 GiB", kPage, k4GiB, false},
      {"address 0: no table", 0, 8 * kPage, true},
  };
  StartPlatform();
  RunConstructors();
  S3_BOOT_SCRIPT_LIB_INSTANCE smm{}, dxe{};
  S3BootScriptLibSaveInstanceForTest(&dxe);
  StartImage(&smm, true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode().Clear();
    Use(smm);
    EXPECT_EQ(S3BootScriptSmmRangeIsSafe(c.address, c.length), c.safe ? TRUE : FALSE);
    EXPECT_EQ(RangeRefusals(), c.safe ? 0u : 1u);
    // Outside SMM there is nothing the check guards.
    Use(dxe);
    EXPECT_EQ(S3BootScriptSmmRangeIsSafe(c.address, c.length), TRUE);
  }
  // With SMRAM unknown, SMM writes through no table at all.
  P().Access().FailNextCapabilities(EFI_DEVICE_ERROR);
  StartImage(&smm, true);
  StatusCode().Clear();
  EXPECT_EQ(S3BootScriptSmmRangeIsSafe(0x40000000, 8 * kPage), FALSE);
  EXPECT_EQ(S3BootScriptSmmRangeIsSafe(0, 8 * kPage), TRUE);
  EXPECT_EQ(RangeRefusals(), 1u);
}

}  // namespace
