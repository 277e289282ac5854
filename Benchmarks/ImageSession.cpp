#include "Benchmarks/ImageSession.h"

#include <stdexcept>

namespace bench {

namespace {
std::string gImagePath = LI_IMAGE_PATH;
std::unique_ptr<ImageSession> gSession;

emu::PlatformConfig WithTscTable() {
  emu::PlatformConfig config;
  config.tsc_table = 2400000000;
  return config;
}
}  // namespace

void ImageSession::SetImagePath(std::string path) { gImagePath = std::move(path); }
const std::string &ImageSession::ImagePath() { return gImagePath; }

ImageSession &ImageSession::Get(emu::MmioMode mmio) {
  if (gSession && gSession->host_->Mmio() != mmio) {
    gSession.reset();
  }
  if (!gSession) {
    gSession.reset(new ImageSession(mmio));
  }
  return *gSession;
}

void ImageSession::Drop() { gSession.reset(); }

void LoadAndStart(emu::ImageHost &host) {
  std::string error;
  emu::HostedImage *image = host.Load(gImagePath, &error);
  if (image == nullptr) {
    throw std::runtime_error(gImagePath + ": " + error);
  }
  emu::ImageCall call = host.Start(*image);
  if (!call.Returned()) {
    throw std::runtime_error("the image's entry point did not return: " + call.guard.description);
  }
  if (call.status != EFI_SUCCESS) {
    throw std::runtime_error("the image's entry point failed: status 0x" + std::to_string(call.status));
  }
}

// The TSC frequency is already published, as by an earlier image: the
// session's start-up then runs no port I/O or cli/sti, which callgrind's
// instruction decoder cannot run, and the PIRQ figures do not depend on it.
ImageSession::ImageSession(emu::MmioMode mmio)
    : platform_(std::make_unique<emu::Platform>(emu::LegacyInterruptBoard(WithTscTable()))),
      host_(std::make_unique<emu::ImageHost>(*platform_, emu::ImageHostOptions{.mmio = mmio})) {
  LoadAndStart(*host_);
  auto found = LegacyInterruptProtocols(*platform_);
  if (found.size() != 1) {
    throw std::runtime_error("expected one legacy interrupt protocol, found " + std::to_string(found.size()));
  }
  protocol_ = found[0];
}

ImageSession::~ImageSession() {
  host_.reset();  // unloads the image and gives the windows back before the platform goes
  platform_.reset();
}

}  // namespace bench
