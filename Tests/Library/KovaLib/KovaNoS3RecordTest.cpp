// A build that records no KOVA writes in the S3 boot script: records with
// the S3 attribute are written like any other, and the boot script gains no
// entry for them.
#include <cstdint>
#include <vector>

#include "Guid/S3BootScriptTable.h"
#include "Library/KovaLib.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using emu::Access;

static_assert(!PcdKovaS3Record, "built with S3 recording off");

// The boot script's shared control record: token space
// A1AFF049-FDEB-442A-B320-13AB4CB72BBC, token 0x30000.
constexpr EFI_GUID kBootScriptTokenSpace = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
constexpr UINTN kControlToken = 0x30000;
constexpr uint32_t kHeaderEntryLength = 13;

// 0:31.0 in segment 0's window at 0x80000000.
constexpr uint32_t kLpcWord = 31u << 15;
constexpr uint64_t kLpc = 0x80000000ull + (31u << 15);
constexpr uint32_t kS3 = 0x2000;

KOVA_ADDRESS S3Record(uint32_t kind, uint32_t width, uint32_t offset, uint16_t count = 0) {
  KOVA_ADDRESS a{};
  a.Pcie.Address = kLpcWord + offset;
  a.Pcie.Count = count;
  a.Attribute = kind | (width << 8) | kS3;
  return a;
}

class KovaNoS3RecordTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();  // boot services and the boot script's control record
    Device().ClearLog();
  }
  // Bytes recorded behind the table's header (none while there is no table).
  uint32_t RecordedBytes() {
    auto at = P().Pcd().Value(kBootScriptTokenSpace, kControlToken);
    EXPECT_TRUE(at.has_value() && *at != 0);
    const auto *control = reinterpret_cast<const BOOT_SCRIPT_TABLE_CONTROL *>(static_cast<uintptr_t>(at.value_or(0)));
    if (control == nullptr || control->TableAddress == 0) {
      return 0;
    }
    return control->UsedLength - kHeaderEntryLength;
  }
};

TEST_F(KovaNoS3RecordTest, S3FlaggedWritesReachTheRegisterButNotTheBootScript) {
  Device().SetByte(kLpc + 0x3C, 0x80);

  const uint32_t dword = 0x12345678;
  KOVA_ADDRESS single = S3Record(KovaAddrTypePcie, 2, 0x10);
  EXPECT_EQ(KovaRegisterWrite(&single, &dword), EFI_SUCCESS);

  const uint16_t words[2] = {0xBEEF, 0xCAFE};
  KOVA_ADDRESS block = S3Record(KovaAddrTypePcieBlk, 1, 0x20, 2);
  EXPECT_EQ(KovaRegisterWrite(&block, words), EFI_SUCCESS);

  // A modify writes back through the same write handler.
  const uint8_t bit0 = 0x01;
  KOVA_ADDRESS modify = S3Record(KovaAddrTypePcie, 0, 0x3C);
  EXPECT_EQ(KovaRegisterModify(&modify, nullptr, &bit0), EFI_SUCCESS);

  EXPECT_EQ(emu::WithoutSites(Device().Log()),
            (std::vector<Access>{Access::Write(kLpc + 0x10, 4, 0x12345678), Access::Write(kLpc + 0x20, 2, 0xBEEF),
                                 Access::Write(kLpc + 0x22, 2, 0xCAFE), Access::Read(kLpc + 0x3C, 1, 0x80),
                                 Access::Write(kLpc + 0x3C, 1, 0x81)}));
  EXPECT_EQ(RecordedBytes(), 0u);
}

}  // namespace
