// The release image beside the shipped one: no assertion is checked, no debug
// message built and no debug-only code run, so it sends no status code at
// all, and its PCR writes pass no write gate. Everything it does on the
// hardware and through the protocol is the shipped image's, less the gate's
// one read of the LPC Device ID.
#include <algorithm>

#include "Guid/Guids.h"
#include "Harness/Runner/Consumer.h"
#include "Tests/Integration/ImageFixture.h"
#include "Tests/Support/Expectations.h"
#include "Tests/Support/ImageFile.h"

namespace {

// What one start and one consumer session of an image did.
struct Session {
  EFI_STATUS status = EFI_SUCCESS;
  size_t records = 0;              // status code records the console received
  size_t status_code_lookups = 0;  // LocateProtocol calls for the status code protocol
  bool installed = false;
  std::vector<emu::Access> startup;  // the access log of the start, image sites aside
  std::vector<std::string> consumer;
  std::vector<emu::Access> consumer_log;
};

class ImageReleaseVariantTest : public test::ImageTest {
 protected:
  // Starts `path` on a fresh platform of `config`, with `fail_install` making
  // the protocol's installation fail, then runs the consumer if it started.
  Session Run(const char *path, const emu::PlatformConfig &config, bool fail_install) {
    Boot(config);
    emu::HostedImage &image = Load(path);
    if (fail_install) {
      platform_->Dxe().Faults().FailCallsWithGuid("InstallMultipleProtocolInterfaces", gEfiLegacyInterruptProtocolGuid,
                                                  EFI_OUT_OF_RESOURCES);
    }
    Session session;
    session.status = Start(image);
    session.startup = emu::WithoutSites(platform_->Device().Log());
    session.installed = !LegacyInterruptProtocols(*platform_).empty();
    if (session.installed) {
      platform_->Device().ClearLog();
      emu::ConsumerResult result = emu::RunConsumer(*host_, *platform_, {{0, 0x80}, {3, 0x05}, {9, 0x01}});
      EXPECT_TRUE(result.ok);
      session.consumer = result.lines;
      session.consumer_log = emu::WithoutSites(platform_->Device().Log());
    }
    session.records = platform_->StatusCode().Records().size();
    session.status_code_lookups = platform_->Dxe().Log().CountOf("LocateProtocol", gEfiStatusCodeRuntimeProtocolGuid);
    return session;
  }
};

struct StartCase {
  const char *name;
  emu::PlatformConfig config;
  bool fail_install;
  EFI_STATUS status;  // of the entry point, for both images
  size_t shipped_records;
};

// The virtual clock makes both starts' timer waits the same length, so their
// access logs compare entry by entry.
const StartCase kStartCases[] = {
    {"DefaultPlatform", {.clock = emu::ClockKind::Virtual}, false, EFI_SUCCESS, 2},
    {"NoHobList", {.hob_list = false, .clock = emu::ClockKind::Virtual}, false, EFI_SUCCESS, 7},
    {"InstallFails", {.clock = emu::ClockKind::Virtual}, true, EFI_OUT_OF_RESOURCES, 5},
};

class ImageReleaseStart : public ImageReleaseVariantTest, public testing::WithParamInterface<StartCase> {};

TEST_P(ImageReleaseStart, StartsAsTheShippedImageWithoutAStatusCode) {
  const StartCase &c = GetParam();
  const Session shipped = Run(LI_IMAGE_PATH, c.config, c.fail_install);
  const Session release = Run(LI_IMAGE_RELEASE_PATH, c.config, c.fail_install);
  EXPECT_EQ(shipped.status, c.status);
  EXPECT_EQ(release.status, c.status);
  EXPECT_EQ(release.installed, !c.fail_install);
  EXPECT_EQ(shipped.records, c.shipped_records);
  // Nothing is sent, and the protocol that would carry it is never looked for.
  EXPECT_EQ(release.records, 0u);
  EXPECT_EQ(release.status_code_lookups, 0u);
  test::expect::ExpectCalibration(release.startup, test::expect::CalibrationDecodingOn(0));
  EXPECT_EQ(release.startup, shipped.startup);
}

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Platforms, ImageReleaseStart, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase> &info) { return info.param.name; });

TEST_F(ImageReleaseVariantTest, ServesTheProtocolAsTheShippedImageLessTheGatesRead) {
  const Session shipped = Run(LI_IMAGE_PATH, {}, false);
  const Session release = Run(LI_IMAGE_RELEASE_PATH, {}, false);
  ASSERT_TRUE(release.installed);
  EXPECT_EQ(release.consumer, shipped.consumer);
  ASSERT_GE(release.consumer.size(), 13u);
  EXPECT_EQ(release.consumer[10], "WritePirq(0, 0x80): Success");
  EXPECT_EQ(release.consumer[12], "WritePirq(9, 0x01): Invalid Parameter");

  // The shipped image's gate reads the LPC Device ID once, before its first
  // write; take that read out and the rest is the release image's log.
  const std::vector<emu::Access> gate_read = test::expect::SeriesQuery();
  std::vector<emu::Access> shipped_less_gate = shipped.consumer_log;
  auto at = std::search(shipped_less_gate.begin(), shipped_less_gate.end(), gate_read.begin(), gate_read.end());
  ASSERT_NE(at, shipped_less_gate.end()) << "the shipped image's gate did not read the LPC Device ID";
  shipped_less_gate.erase(at);
  EXPECT_EQ(std::search(shipped_less_gate.begin(), shipped_less_gate.end(), gate_read.begin(), gate_read.end()),
            shipped_less_gate.end())
      << "the gate read the series more than once";
  EXPECT_EQ(release.consumer_log, shipped_less_gate);
  EXPECT_EQ(release.records, 0u);
}

TEST_F(ImageReleaseVariantTest, FirstWriteGoesStraightToTheRegister) {
  Boot();
  ASSERT_EQ(Start(Load(LI_IMAGE_RELEASE_PATH)), EFI_SUCCESS);
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = LegacyInterruptProtocols(*platform_).at(0);
  platform_->Device().ClearLog();
  emu::ImageCall call = host_->Call([&] { return protocol->WritePirq(protocol, 3, 0x0B); });
  ASSERT_TRUE(call.Returned()) << call.guard.description;
  EXPECT_EQ(call.status, EFI_SUCCESS);
  EXPECT_EQ(emu::WithoutSites(platform_->Device().Log()), test::expect::WritePirq(3, 0x0B));
  EXPECT_EQ(PirqRoutes(*platform_)[3], 0x0B);
}

TEST(ImageReleaseSize, IsSmallerThanTheShippedImage) {
  const std::vector<uint8_t> shipped = test::ReadFileBytes(LI_IMAGE_PATH);
  const std::vector<uint8_t> release = test::ReadFileBytes(LI_IMAGE_RELEASE_PATH);
  ASSERT_GT(release.size(), 0u);
  EXPECT_LT(release.size(), shipped.size());
  EXPECT_LT(test::SizeOfImage(release), test::SizeOfImage(shipped));
}

}  // namespace
