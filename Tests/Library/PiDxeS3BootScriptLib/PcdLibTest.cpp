// The PCD library: the protocol found once and kept, the pointer entries,
// and a platform without the protocol.
#include "Guid/S3BootScriptTable.h"
#include "Library/PcdLib.h"
#include "Protocol/Pcd.h"
#include "Tests/Support/FirmwareTest.h"

namespace {

using test::Assertion;

// Drives the PCD entry points against the emulated platform and checks both the values they return
// and the trail they leave in the DXE call log and the status code records. The fixture runs the
// constructors first and then clears both records, so a case sees what its own calls caused. The
// first two cases declare their tokens under kSpace before using them; the last restarts the
// platform without the protocol and compares the assertions of four calls as one ordered list.
constexpr EFI_GUID kSpace = {0x5EC70001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

class PcdLibTest : public test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RunConstructors();
    // Has to follow the constructors: the lookup made there would otherwise break the count of
    // zero expected after start-up.
    Dxe().Log().Clear();
    StatusCode().Clear();
  }
};

TEST_F(PcdLibTest, SettingsGoThroughOneLookupOfTheProtocol) {
  P().Pcd().Declare(kSpace, 7, emu::PcdKind::kUint64, 0x1122334455667788ull);
  EXPECT_EQ(LibPcdGetEx64(&kSpace, 7), 0x1122334455667788ull);
  EXPECT_EQ(LibPcdSetEx64S(&kSpace, 7, 42), EFI_SUCCESS);
  EXPECT_EQ(LibPcdGetEx64(&kSpace, 7), 42u);
  EXPECT_EQ(LibPcdSetEx64S(&kSpace, 8, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Dxe().Log().CountOf("LocateProtocol", gEfiPcdProtocolGuid), 0u);  // kept from start-up
  EXPECT_TRUE(Assertions().empty());
}

TEST_F(PcdLibTest, PointerEntriesKeepTheirBufferAndRefuseMoreThanTheirMaximum) {
  const std::vector<uint8_t> header(16, 0x00);
  P().Pcd().DeclarePointer(kSpace, 9, 48, header);
  uint8_t *buffer = static_cast<uint8_t *>(LibPcdGetExPtr(&kSpace, 9));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(LibPcdGetExSize(&kSpace, 9), 16u);
  std::vector<uint8_t> map(32, 0xC3);
  UINTN size = map.size();
  EXPECT_EQ(LibPcdSetExPtrS(&kSpace, 9, &size, map.data()), EFI_SUCCESS);
  EXPECT_EQ(LibPcdGetExPtr(&kSpace, 9), buffer);
  EXPECT_EQ(LibPcdGetExSize(&kSpace, 9), 32u);
  EXPECT_EQ(buffer[31], 0xC3);
  std::vector<uint8_t> too_big(49, 0x11);
  size = too_big.size();
  // One byte over the maximum of 48: the set is refused whole, size comes back as the maximum, and
  // the 32 bytes of 0xC3 stay in place.
  EXPECT_EQ(LibPcdSetExPtrS(&kSpace, 9, &size, too_big.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(LibPcdGetExSize(&kSpace, 9), 32u);
  EXPECT_EQ(buffer[0], 0xC3);
}

TEST_F(PcdLibTest, WithoutTheProtocolGetsReadZeroSetsAreRefusedAndEachLookupIsReported) {
  StartPlatform({.pcd_protocol = false});
  RunConstructors();  // the boot script constructor meets the missing protocol first
  StatusCode().Clear();
  EXPECT_EQ(LibPcdGetEx64(&gS3BootScriptTokenSpaceGuid, 0x30000), 0u);
  EXPECT_EQ(LibPcdSetEx64S(&gS3BootScriptTokenSpaceGuid, 0x30000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdGetExPtr(&kSpace, 9), nullptr);
  EXPECT_EQ(LibPcdGetExSize(&kSpace, 9), 0u);
  const std::vector<Assertion> one = {{"Library/DxePcdLib/DxePcdLib", 43, "!EFI_ERROR (Status)"},
                                      {"Library/DxePcdLib/DxePcdLib", 44, "mPcd != ((void *) 0)"}};
  // A failed lookup is not remembered, so four calls report the same pair each: 4 x 2 = 8 entries,
  // in call order.
  std::vector<Assertion> expected;
  for (int call = 0; call < 4; call++) {
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(Assertions(), expected);
}

}  // namespace
