// The real LegacyInterrupt.efi, loaded and started once on an emulated
// platform in this process, for the benchmarks that call its protocol.
//
// Only one Platform (and so one ImageHost) exists at a time: a benchmark
// that boots platforms of its own calls Drop() first, and the next Get()
// boots the shared one again. The session's windows are untraced (backed,
// the image's loads and stores run natively) unless Get asks for traced
// ones; asking for the other kind boots a new session.
#pragma once

#include <memory>
#include <string>

#include "Emulator/Host/ImageHost.h"
#include "Harness/Board/LegacyInterruptBoard.h"

namespace bench {

class ImageSession {
 public:
  // Where the image is; set before the first Get().
  static void SetImagePath(std::string path);
  static const std::string &ImagePath();

  // The shared session, booted on first use. Throws std::runtime_error when
  // the image does not load, does not start or installs no protocol.
  static ImageSession &Get(emu::MmioMode mmio = emu::MmioMode::Untraced);
  static void Drop();

  emu::Platform &P() { return *platform_; }
  emu::ImageHost &Host() { return *host_; }
  // The image's protocol instance: its members point into the image's code.
  EFI_LEGACY_INTERRUPT_PROTOCOL *Protocol() { return protocol_; }

  ~ImageSession();

 private:
  explicit ImageSession(emu::MmioMode mmio);

  std::unique_ptr<emu::Platform> platform_;
  std::unique_ptr<emu::ImageHost> host_;
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol_ = nullptr;
};

// Loads the image into `host` and starts it: the step the
// runner does before it hands the image to a consumer. Throws like Get().
void LoadAndStart(emu::ImageHost &host);

}  // namespace bench
