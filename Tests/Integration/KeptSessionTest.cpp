// What the fuzzer keeps from one session to the next changes nothing a
// session shows. A platform on the page arenas the last one left
// (KeptArenas.h), and a platform reset to the session's configuration with
// the real image's host kept on it and the image rewound (KeptPlatform),
// run a session exactly as a platform made anew: the real image and the
// host build, over the image fuzzer's seeds and regression inputs, leave
// the same results, access log, status-code records and holdings, whichever
// session ran before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Emulator/Dxe/KeptArenas.h"
#include "Fuzz/DriverSession.h"
#include "Tests/Support/SweepSessions.h"

namespace {

struct Seed {
  std::string name;
  fuzz::FuzzSession session;
};

std::vector<Seed> Seeds() {
  std::vector<std::filesystem::path> files;
  for (const char *dir : {LI_SOURCE_DIR "/Fuzz/corpus/image", LI_SOURCE_DIR "/Fuzz/regressions/image"}) {
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Seed> seeds;
  for (const std::filesystem::path &file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    seeds.push_back({file.filename().string(), fuzz::DecodeSession(bytes)});
  }
  return seeds;
}

TEST(KeptSession, SessionsOnKeptArenasMatchSessionsOnFreshOnes) {
  const std::vector<Seed> seeds = Seeds();
  ASSERT_GE(seeds.size(), 4u);
  emu::ImageTarget image(LI_IMAGE_PATH, emu::ImageHost::kDefaultTimeout);
  emu::sweep::HostBuildTarget host;
  for (emu::sweep::Target *driver :
       {static_cast<emu::sweep::Target *>(&image), static_cast<emu::sweep::Target *>(&host)}) {
    const char *build = driver == &image ? "image" : "host build";
    std::vector<fuzz::SessionOutcome> fresh;
    for (const Seed &seed : seeds) {
      emu::ReleaseKeptArenas();
      fresh.push_back(fuzz::RunOnNewPlatform(seed.session, *driver));
      ASSERT_EQ(fresh.back().died, "") << build << ", " << seed.name;
      ASSERT_FALSE(fresh.back().results.empty()) << build << ", " << seed.name;
    }
    // Backwards, each on the arenas of the session after it.
    for (size_t i = seeds.size(); i-- > 0;) {
      const fuzz::SessionOutcome kept = fuzz::RunOnNewPlatform(seeds[i].session, *driver);
      EXPECT_EQ(kept.died, "") << build << ", " << seeds[i].name;
      EXPECT_EQ(fuzz::Difference(kept, fresh[i]), "") << build << ", " << seeds[i].name << " (kept | fresh)";
    }
  }
}

TEST(KeptSession, SessionsOnAResetPlatformMatchSessionsOnNewOnes) {
  const std::vector<Seed> seeds = Seeds();
  ASSERT_GE(seeds.size(), 4u);
  std::vector<fuzz::SessionOutcome> image_fresh, host_fresh;
  {
    emu::ImageTarget image(LI_IMAGE_PATH, emu::ImageHost::kDefaultTimeout);
    emu::sweep::HostBuildTarget host;
    for (const Seed &seed : seeds) {
      image_fresh.push_back(fuzz::RunOnNewPlatform(seed.session, image));
      host_fresh.push_back(fuzz::RunOnNewPlatform(seed.session, host));
      ASSERT_EQ(image_fresh.back().died, "") << seed.name;
      ASSERT_FALSE(image_fresh.back().results.empty()) << seed.name;
    }
  }
  fuzz::KeptPlatform kept(LI_IMAGE_PATH, emu::ImageHost::kDefaultTimeout);
  for (const size_t i : test::KeptRunOrder(seeds.size())) {
    const std::optional<fuzz::SessionOutcome> image = kept.RunImage(seeds[i].session);
    ASSERT_TRUE(image.has_value()) << seeds[i].name;
    EXPECT_EQ(image->died, "") << seeds[i].name;
    EXPECT_EQ(fuzz::Difference(*image, image_fresh[i]), "") << "image, " << seeds[i].name << " (kept | new)";
    const std::optional<fuzz::SessionOutcome> host = kept.RunHostBuild(seeds[i].session);
    ASSERT_TRUE(host.has_value()) << seeds[i].name;
    EXPECT_EQ(fuzz::Difference(*host, host_fresh[i]), "") << "host build, " << seeds[i].name << " (kept | new)";
  }
}

TEST(KeptSession, AConfigurationNoPlatformLaysOutIsRefusedAndThePlatformStandsAsItWas) {
  fuzz::FuzzSession good = fuzz::DecodeSession({});
  fuzz::FuzzSession bad = good;
  bad.config.guid_hobs.push_back({{}, std::vector<uint8_t>(0x10000, 0)});  // no 16-bit HobLength holds it
  fuzz::KeptPlatform kept(LI_IMAGE_PATH, emu::ImageHost::kDefaultTimeout);
  EXPECT_FALSE(kept.RunImage(bad).has_value());  // before any platform stood
  const std::optional<fuzz::SessionOutcome> first = kept.RunImage(good);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->died, "");
  EXPECT_FALSE(kept.RunImage(bad).has_value());
  EXPECT_FALSE(kept.RunHostBuild(bad).has_value());
  const std::optional<fuzz::SessionOutcome> again = kept.RunImage(good);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fuzz::Difference(*again, *first), "");
}

}  // namespace
