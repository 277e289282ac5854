// A platform on the page arenas the last one left (KeptArenas.h) runs a
// session exactly as one on arenas mapped anew: the real image and the host
// build, over the image fuzzer's seeds, leave the same results, access log,
// status-code records and holdings either way, whichever session ran before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Emulator/Dxe/KeptArenas.h"
#include "Fuzz/DriverSession.h"

namespace {

struct Seed {
  std::string name;
  fuzz::FuzzSession session;
};

std::vector<Seed> Seeds() {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(LI_SOURCE_DIR "/Fuzz/corpus/image")) {
    files.push_back(entry.path());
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

TEST(KeptArenaSession, SessionsOnKeptArenasMatchSessionsOnFreshOnes) {
  const std::vector<Seed> seeds = Seeds();
  ASSERT_GE(seeds.size(), 4u);
  std::ifstream in(LI_IMAGE_PATH, std::ios::binary);
  fuzz::ImageDriver image({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
                          emu::ImageHost::kDefaultTimeout);
  fuzz::HostBuildDriver host;
  for (fuzz::Driver *driver : {static_cast<fuzz::Driver *>(&image), static_cast<fuzz::Driver *>(&host)}) {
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

}  // namespace
