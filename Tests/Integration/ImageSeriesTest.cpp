// The real image learns the PCH series on its first PIRQ write: it resolves
// the LPC bridge through the shared segment map (filling an empty one),
// reads the Device ID there once, and keeps a supported answer. An
// unsupported ID is read and reported on every write, at every TPL, with
// the diagnostics' buffer rules; the write itself still goes out.
#include <gtest/gtest.h>

#include "Emulator/StatusCode/AssertRecord.h"
#include "Emulator/StatusCode/DebugRecord.h"
#include "Guid/MmcfgTable.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"

namespace {

using emu::Access;

std::vector<Access> Then(std::vector<Access> first, const std::vector<Access> &second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

class ImageSeriesTest : public test::ImageTest {
 protected:
  // Boots `config` with the windows traced or not, starts the image and
  // forgets what start-up did.
  void StartOn(const emu::PlatformConfig &config, const char *image = LI_IMAGE_PATH,
               emu::MmioMode mmio = emu::MmioMode::Traced) {
    Boot(config, {.mmio = mmio});
    ASSERT_EQ(Start(Load(image)), EFI_SUCCESS);
    protocol_ = LegacyInterruptProtocols(*platform_).at(0);
    Forget();
  }
  void Forget() {
    platform_->StatusCode().Clear();
    platform_->Device().ClearLog();
    platform_->Dxe().Log().Clear();
  }
  EFI_STATUS WritePirq(uint8_t pirq, uint8_t value) {
    return Guarded([&] { return protocol_->WritePirq(protocol_, pirq, value); });
  }
  std::vector<uint8_t> SegmentMap() { return *platform_->Pcd().Bytes(gEfiTamrikPkgTokenSpaceGuid, 17); }

  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol_ = nullptr;
};

TEST_F(ImageSeriesTest, FirstWriteFillsTheEmptyMapAndReadsTheIdWhereItSays) {
  StartOn({});
  ASSERT_EQ(SegmentMap(), std::vector<uint8_t>(272, 0));
  EXPECT_EQ(WritePirq(3, 0x0B), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), Then(test::expect::SeriesQuery(0x800F8002, 0xA1C1), test::expect::WritePirq(3, 0x0B)));
  EXPECT_EQ(SegmentMap(), test::expect::FilledSegmentMap(0x80000000));
  // The series is kept: the second write asks the hardware nothing more.
  EXPECT_EQ(WritePirq(4, 0x0A), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), test::expect::WritePirq(4, 0x0A));
  EXPECT_TRUE(platform_->StatusCode().Records().empty()) << Console();
}

// A platform module stored the map first, with segment 0 where this board
// decodes it: the ID is read there and the map is left as it was. Untraced,
// only that window is trapped; the PIRQ byte still lands in the register.
TEST_F(ImageSeriesTest, StoredMapDecidesWhereTheIdIsRead) {
  const std::vector<uint8_t> map = test::expect::FilledSegmentMap(0xC0000000);
  for (emu::MmioMode mmio : {emu::MmioMode::Traced, emu::MmioMode::Untraced}) {
    SCOPED_TRACE(mmio == emu::MmioMode::Traced ? "traced" : "untraced");
    StartOn({.lpc_device_id = 0x9D41, .mmcfg_table = map, .ecam_alias = 0xC0000000}, LI_IMAGE_PATH, mmio);
    EXPECT_EQ(WritePirq(3, 0x0B), EFI_SUCCESS);
    const std::vector<Access> query = test::expect::SeriesQuery(0xC00F8002, 0x9D41);
    EXPECT_EQ(TakeLog(), mmio == emu::MmioMode::Traced ? Then(query, test::expect::WritePirq(3, 0x0B)) : query);
    EXPECT_EQ(PirqRoutes(*platform_)[3], 0x0B);
    EXPECT_EQ(SegmentMap(), map);
    EXPECT_TRUE(platform_->StatusCode().Records().empty()) << Console();
  }
}

TEST_F(ImageSeriesTest, UnsupportedIdIsReportedOnEveryWriteAtEveryTpl) {
  StartOn({.lpc_device_id = 0xA250});
  EFI_BOOT_SERVICES *bs = platform_->SystemTable()->BootServices;
  struct Case {
    EFI_TPL tpl;
    size_t pool_calls;  // the record buffers: from the pool up to TPL_NOTIFY, local above it
  } cases[] = {{TPL_APPLICATION, 2}, {TPL_CALLBACK, 2}, {TPL_NOTIFY, 2}, {TPL_HIGH_LEVEL, 0}};
  uint8_t value = 0x03;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "TPL " << c.tpl);
    const EFI_TPL old = bs->RaiseTPL(c.tpl);
    Forget();
    EXPECT_EQ(WritePirq(5, value), EFI_SUCCESS);
    ASSERT_EQ(platform_->Dxe().CurrentTpl(), c.tpl) << "the image restores what it raised";
    bs->RestoreTPL(old);

    EXPECT_EQ(TakeLog(), Then(test::expect::SeriesQuery(0x800F8002, 0xA250), test::expect::WritePirq(5, value)));
    EXPECT_EQ(PirqRoutes(*platform_)[5], value);
    EXPECT_EQ(Console(), test::expect::UnsupportedSkuConsole(0xA250));
    const auto &records = platform_->StatusCode().Records();
    ASSERT_EQ(records.size(), 2u);
    const auto message = emu::DecodeDebugRecord(records[0].data);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->error_level, 0x80000000u);
    EXPECT_EQ(message->format, "Unsupported PCH SKU, LpcDeviceId: 0x%04x!\n");
    EXPECT_EQ(static_cast<uint32_t>(message->slots[0]), 0xA250u);
    const auto assertion = emu::DecodeAssertRecord(records[1].data);
    ASSERT_TRUE(assertion);
    EXPECT_EQ(assertion->file, "Library/PeiDxeSmmPchInfoLib/PchInfoLib");
    EXPECT_EQ(assertion->line, 264u);
    EXPECT_EQ(assertion->condition, "((BOOLEAN)(0==1))");
    const emu::CallLog &calls = platform_->Dxe().Log();
    EXPECT_EQ(calls.CountOf("AllocatePool"), c.pool_calls);
    EXPECT_EQ(calls.CountOf("FreePool"), c.pool_calls);
    EXPECT_TRUE(calls.CallerBugs().empty());
    value++;
  }
}

// Without debug-only code there is no gate: no series is asked for, so no
// map is filled and nothing is reported.
TEST_F(ImageSeriesTest, ImageWithoutDebugCodeNeverReadsTheId) {
  StartOn({.lpc_device_id = 0xA250}, LI_IMAGE_MASK03_PATH);
  EXPECT_EQ(WritePirq(3, 0x0B), EFI_SUCCESS);
  EXPECT_EQ(TakeLog(), test::expect::WritePirq(3, 0x0B));
  EXPECT_TRUE(platform_->StatusCode().Records().empty()) << Console();
  EXPECT_EQ(SegmentMap(), std::vector<uint8_t>(272, 0));
}

}  // namespace
