// A build that records no KOVA writes in the S3 boot script: records with
// the S3 attribute are written like any other, and the boot script gains no
// entry for them.
#include <cstdint>
#include <vector>

#include "Tests/Library/KovaLib/KovaFixture.h"

namespace {

using emu::Access;

static_assert(!PcdKovaS3Record, "built with S3 recording off");

using test::kLpc;
using test::kLpcWord;

KOVA_ADDRESS S3Record(uint32_t kind, uint32_t width, uint32_t offset, uint16_t count = 0) {
  return test::Pcie(kind, width, kLpcWord + offset, count, true);
}

class KovaNoS3RecordTest : public test::KovaTest {};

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
  EXPECT_EQ(Entries().size(), 0u);
}

}  // namespace
