// A platform on the page arenas the last one left (KeptArenas.h) runs a
// session exactly as one on arenas mapped anew: the real image and the host
// build, over the image fuzzer's seeds, leave the same results, access log,
// status-code records and holdings either way, whichever session ran before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "Emulator/Dxe/KeptArenas.h"
#include "Emulator/Host/ImageHost.h"
#include "Fuzz/DriverSession.h"
#include "Library/UefiDriverEntryPoint.h"
#include "Porting/ModuleStateReset.h"

namespace {

// Runs each seed session twice per driver, first with the kept arenas released and then on arenas
// an earlier session left, and compares the two outcomes. Two fuzz::Driver adapters let
// fuzz::RunSession work on either the real image, through emu::ImageHost, or the driver code
// linked into this test. One adapter object serves all the sessions of its build, so Attach must
// renew whatever belongs to a single platform.
class ImageDriver : public fuzz::Driver {
 public:
  bool Attach(emu::Platform &platform, std::string *error) override {
    host_ = std::make_unique<emu::ImageHost>(platform);
    image_ = host_->Load(LI_IMAGE_PATH, error);
    return image_ != nullptr;
  }
  bool Start(EFI_STATUS *status, std::string *failure) override {
    return Judge(host_->Start(*image_), status, failure);
  }
  bool Call(const std::function<EFI_STATUS()> &body, EFI_STATUS *status, std::string *failure) override {
    return Judge(host_->Call(body), status, failure);
  }
  // The image pointer comes from the host and does not own anything, so it is cleared before the
  // host goes.
  void Detach() override {
    image_ = nullptr;
    host_.reset();
  }

 private:
  // The result says whether the call came back, not whether it succeeded: an EFI error status that
  // was returned still gives true. *failure is written only when the call did not return.
  static bool Judge(const emu::ImageCall &call, EFI_STATUS *status, std::string *failure) {
    *status = call.status;
    if (!call.Returned()) {
      *failure = call.guard.description;
    }
    return call.Returned();
  }
  std::unique_ptr<emu::ImageHost> host_;
  emu::HostedImage *image_ = nullptr;
};

class HostDriver : public fuzz::Driver {
 public:
  bool Attach(emu::Platform &platform, std::string *) override {
    ResetModuleStateForTest();  // a fresh image: its module variables as loaded
    platform_ = &platform;
    handle_ = platform.CreateImageHandle(nullptr, 0);
    return true;
  }
  // Runs directly in the test process with no guard around it, so there is no failed return to
  // report and *failure stays untouched.
  bool Start(EFI_STATUS *status, std::string *) override {
    *status = DriverImageEntry(handle_, platform_->SystemTable());
    return true;
  }
  bool Call(const std::function<EFI_STATUS()> &body, EFI_STATUS *status, std::string *) override {
    *status = body();
    return true;
  }
  void Detach() override { platform_ = nullptr; }

 private:
  emu::Platform *platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

struct Seed {
  std::string name;
  fuzz::FuzzSession session;
};

std::vector<Seed> Seeds() {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(LI_SOURCE_DIR "/Fuzz/corpus/image")) {
    files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting fixes which session precedes which, and so
  // whose arenas each one inherits.
  std::sort(files.begin(), files.end());
  std::vector<Seed> seeds;
  for (const std::filesystem::path &file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    seeds.push_back({file.filename().string(), fuzz::DecodeSession(bytes)});
  }
  return seeds;
}

fuzz::SessionOutcome RunOnNewPlatform(const fuzz::FuzzSession &session, fuzz::Driver &driver) {
  emu::Platform platform(session.config);
  platform.Virtual()->SetPortAccessCost(201'000);  // the fuzzer's short calibration wait
  platform.Virtual()->SetPauseCost(0);
  return fuzz::RunSession(platform, session, driver);
}

TEST(KeptArenaSession, SessionsOnKeptArenasMatchSessionsOnFreshOnes) {
  const std::vector<Seed> seeds = Seeds();
  // Without this, an empty corpus would pass with nothing compared.
  ASSERT_GE(seeds.size(), 4u);
  ImageDriver image;
  HostDriver host;
  for (fuzz::Driver *driver : {static_cast<fuzz::Driver *>(&image), static_cast<fuzz::Driver *>(&host)}) {
    const char *build = driver == &image ? "image" : "host build";
    std::vector<fuzz::SessionOutcome> fresh;
    for (const Seed &seed : seeds) {
      emu::ReleaseKeptArenas();
      fresh.push_back(RunOnNewPlatform(seed.session, *driver));
      ASSERT_EQ(fresh.back().died, "") << build << ", " << seed.name;
      // Two empty outcomes could match without showing anything, so the baseline must hold
      // results.
      ASSERT_FALSE(fresh.back().results.empty()) << build << ", " << seed.name;
    }
    // Backwards, each on the arenas of the session after it.
    for (size_t i = seeds.size(); i-- > 0;) {
      // No release here. With four seeds the fresh runs go 0 to 3 and these 3 to 0: seed 3 follows
      // its own fresh run, seed 2 follows seed 3.
      const fuzz::SessionOutcome kept = RunOnNewPlatform(seeds[i].session, *driver);
      EXPECT_EQ(kept.died, "") << build << ", " << seeds[i].name;
      EXPECT_EQ(fuzz::Difference(kept, fresh[i]), "") << build << ", " << seeds[i].name << " (kept | fresh)";
    }
  }
}

}  // namespace
