// The KOVA table tests' fixture: the default platform after the image's
// constructors (boot services and the boot script's control record), with
// the LPC bridge's records and the boot script entries their S3-flagged
// writes leave. Values the tests expect are written out in them.
#pragma once

#include <cstdint>
#include <vector>

#include "Guid/S3BootScriptTable.h"
#include "Library/KovaLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace test {

// The boot script's shared control record: token space
// A1AFF049-FDEB-442A-B320-13AB4CB72BBC, token 0x30000.
inline constexpr EFI_GUID kBootScriptTokenSpace = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
inline constexpr UINTN kControlToken = 0x30000;
inline constexpr uint32_t kHeaderEntryLength = 13;

// 0:31.0 in segment 0's window at 0x80000000.
inline constexpr uint32_t kLpcWord = 31u << 15;
inline constexpr uint64_t kLpc = 0x80000000ull + (31u << 15);

// A PCI Express record of `kind` (0 single, 1 block) and width code `width`.
inline KOVA_ADDRESS Pcie(uint32_t kind, uint32_t width, uint32_t word, uint16_t count = 0, bool s3 = false) {
  KOVA_ADDRESS a{};
  a.Pcie.Address = word;
  a.Pcie.Count = count;
  a.Attribute = kind | (width << 8) | (s3 ? 0x2000u : 0u);
  return a;
}

class KovaTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();  // boot services and the boot script's control record
    StatusCode().Clear();
    Device().ClearLog();
  }
  // The record the constructors published; nullptr (and a failure) when none.
  const BOOT_SCRIPT_TABLE_CONTROL *ControlRecord() {
    auto at = P().Pcd().Value(kBootScriptTokenSpace, kControlToken);
    EXPECT_TRUE(at.has_value() && *at != 0);
    return reinterpret_cast<const BOOT_SCRIPT_TABLE_CONTROL *>(static_cast<uintptr_t>(at.value_or(0)));
  }
  const BOOT_SCRIPT_TABLE_CONTROL &Control() { return *ControlRecord(); }
  // The entries recorded behind the table's header (none while there is no table).
  std::vector<uint8_t> Entries() {
    const BOOT_SCRIPT_TABLE_CONTROL *c = ControlRecord();
    if (c == nullptr || c->TableAddress == 0) {
      return {};
    }
    auto *table = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(c->TableAddress));
    return std::vector<uint8_t>(table + kHeaderEntryLength, table + c->UsedLength);
  }
};

}  // namespace test
