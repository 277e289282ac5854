// A platform with the real image host on it, one per test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Emulator/Common/StatusNames.h"
#include "Emulator/Host/ImageHost.h"
#include "Harness/Board/LegacyInterruptBoard.h"

namespace test {

class ImageTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  void Boot(const emu::PlatformConfig &config = {}, emu::ImageHostOptions options = {}) {
    Stop();
    platform_ = std::make_unique<emu::Platform>(emu::LegacyInterruptBoard(config));
    host_ = std::make_unique<emu::ImageHost>(*platform_, options);
  }
  void Stop() {
    host_.reset();
    platform_.reset();
  }

  emu::HostedImage &Load(const char *path = LI_IMAGE_PATH) {
    std::string error;
    emu::HostedImage *image = host_->Load(path, &error);
    if (image == nullptr) {
      ADD_FAILURE() << error;
      throw std::runtime_error(error);
    }
    return *image;
  }

  // Loads and starts; the entry must return.
  EFI_STATUS Start(emu::HostedImage &image) {
    emu::ImageCall call = host_->Start(image);
    EXPECT_TRUE(call.Returned()) << call.guard.description;
    return call.status;
  }

  // Image code runs under the guard, as the runner calls it; it must return.
  EFI_STATUS Guarded(const std::function<EFI_STATUS()> &body) {
    emu::ImageCall call = host_->Call(body);
    EXPECT_TRUE(call.Returned()) << call.guard.description;
    return call.status;
  }

  // The access log so far, image sites aside, and a fresh start.
  std::vector<emu::Access> TakeLog() {
    std::vector<emu::Access> log = emu::WithoutSites(platform_->Device().Log());
    platform_->Device().ClearLog();
    return log;
  }

  const std::string &Console() { return platform_->StatusCode().ConsoleText(); }

  std::unique_ptr<emu::Platform> platform_;
  std::unique_ptr<emu::ImageHost> host_;
};

}  // namespace test
