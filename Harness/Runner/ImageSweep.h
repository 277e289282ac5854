// The real image as a driver target, for the fault sweep and the image
// fuzzer: each session runs a fresh instance of the file in an ImageHost
// under the guard, so a fault or a hang ends that session with a report,
// not the run. The host and the loaded image stay while the target is
// parked on a platform that is reset between sessions (the image rewound to
// its bytes as loaded, a new handle for it); on a platform made for the
// session alone, the file is loaded anew. One guard session holds the
// guard's set-up from each attach to the park or detach. And the sweep's
// table as efi-run prints it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Host/ImageHost.h"
#include "Harness/Sweep/SweepEngine.h"

namespace emu {

class ImageTarget : public sweep::Target {
 public:
  // Image code that does not return within `timeout` counts as hung.
  explicit ImageTarget(std::string image_path, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  ~ImageTarget() override;

  bool Attach(Platform &platform, std::string *error) override;
  sweep::TargetCall Start() override;
  sweep::TargetCall Call(const std::function<EFI_STATUS()> &body) override;
  void Detach() override;
  void Park() override;

 private:
  std::string path_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<ImageHost> host_;  // parked between sessions while it holds the loaded image
  HostedImage *image_ = nullptr;
  std::optional<GuardSession> guard_;  // from Attach to Park or Detach
};

// The table: a line for each path an opening failure leads to, one line per
// case (the path's name before the step off the unfaulted path), then the
// summary, path by path:
//   "sweep: path install-failed: call 27 InstallMultipleProtocolInterfaces:2 start-up ... answers Out of ..."
//   "sweep: call 10 AllocatePages:1 start-up: Not Found: expected: entry Success, -6 records, -1 pages, ..."
//   "sweep: call 49 FreePages:1 install-failed start-up: Not Found: expected: entry Out of Resources, ..."
//   "sweep: unfaulted: 86 calls recorded, 58 with a status swept, 106 cases; install-failed: ...;
//    ... cases (calls x statuses), 0 unexpected, in 0.19 s"
std::vector<std::string> DescribeSweep(const sweep::SweepReport &report);

}  // namespace emu
