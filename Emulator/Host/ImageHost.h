// Hosts real EFI images on an emulated Platform, in this process.
//
// The host maps the PCH's PCR window (0xFD000000, 16 MiB) and the PCI
// Express window (0x80000000, 256 MiB) at their physical addresses. Traced
// (the default), they are mapped with no access rights: every load and store
// of the image there faults, is emulated on the device model and logged with
// the instruction's place, in order with the port accesses and cli/sti.
// Untraced (for benchmarks), they are mapped read-write and made the device
// model's storage, so the image's own loads and stores reach the same
// registers at full speed but unlogged. A window the device model decodes at
// a second address (the board's own segment map) is mapped there with no
// access rights and trapped in both modes: one private mapping cannot show
// the same bytes at two addresses, and the trap reaches the bytes wherever
// they live (in untraced mode, the mapped window). Low physical memory that
// the platform gives nobody, 64 KiB to 256 MiB (where a PCI Express address
// lands when its segment resolves to base 0), is reserved with no access
// rights too, when the process has it free, and trapped in both modes: the
// image's loads there read all ones and its stores are dropped, logged as
// not decoded, as on a bus where no device answers. It loads images
// (each load is a separate instance with its own globals), gives each an
// image handle with a loaded image protocol, and runs image code under the
// trap guard: port I/O and cli/sti go to the device model, an int3 is
// reported (and, like a debugger that continues, resumed), a fault or an
// image that never returns ends the call with a report instead of taking
// the process down. With the platform's virtual clock the image's rdtsc is
// trapped too and reads that clock (CpuState::ReadTsc); with the real clock
// it runs natively.
//
// Binaries that use this cannot run under AddressSanitizer: its shadow
// memory covers the fixed windows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Loader/FixedWindow.h"
#include "Emulator/Loader/PeImage.h"
#include "Emulator/Loader/Traps.h"
#include "Emulator/Platform/Platform.h"

namespace emu {

struct HostedImage {
  std::string name;  // file name, as reports show it
  LoadedPeImage image;
  EFI_HANDLE handle = nullptr;
  std::unique_ptr<TrapImageRange> range;
};

// What happened when image code was called.
struct ImageCall {
  GuardResult guard;
  EFI_STATUS status = EFI_SUCCESS;  // the image's answer, when guard.Returned()
  // Time spent in image code (and the platform services it called), from
  // the call to its return; the guard's own set-up is not counted.
  std::chrono::nanoseconds duration{0};
  bool Returned() const { return guard.Returned(); }
};

enum class MmioMode { Traced, Untraced };

struct ImageHostOptions {
  MmioMode mmio = MmioMode::Traced;
};

class ImageHost {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // Throws std::runtime_error (with the reason) when a window cannot be mapped.
  explicit ImageHost(Platform &platform, ImageHostOptions options = {});
  ~ImageHost();
  ImageHost(const ImageHost &) = delete;
  ImageHost &operator=(const ImageHost &) = delete;

  // Loads the file as a new instance; on refusal, nullptr and a one-line
  // reason. An application (subsystem 10) is loaded and started the same way.
  HostedImage *Load(const std::string &path, std::string *error, PeImageKind kind = PeImageKind::BootServiceDriver);
  // Loads an image held in memory (a volume's PE32 section) under `name`.
  HostedImage *LoadBytes(const std::string &name, std::span<const uint8_t> bytes, std::string *error);

  // After its platform was reset (Platform::Reset): the host attaches to
  // the platform's new parts (the windows its device model now decodes, the
  // status code service), and each loaded image is rewound to its bytes as
  // loaded and given a new image handle, as if loaded anew at the same
  // base. The PCR and PCI Express windows stay mapped; the breakpoints and
  // the trap-TSC choice start over.
  void Reset();
  // Before its platform is reset: the windows mapped at the addresses where
  // the device model repeats a window are given back (the next
  // configuration may decode nothing there, and the process may use that
  // memory), until Reset maps those of the new model. No image call may be
  // made in between.
  void Park();

  // Calls the image's entry point with its handle and the system table.
  ImageCall Start(HostedImage &image);

  // Runs `body` (which calls into image code) under the guard.
  ImageCall Call(const std::function<EFI_STATUS()> &body);

  MmioMode Mmio() const { return options_.mmio; }

  // Zero: no watchdog (a benchmark that loops inside one call).
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Whether the image's rdtsc is trapped to the device model's processor
  // (default: when the platform's clock is virtual). A test that installs
  // a TSC source with the real clock turns it on.
  void SetTrapTsc(bool trap) { trap_tsc_ = trap; }
  // Breakpoints the images hit so far ("LegacyInterrupt.efi+0x1234").
  const std::vector<std::string> &Breakpoints() const { return breakpoints_; }

  const std::vector<std::unique_ptr<HostedImage>> &Images() const { return images_; }

 private:
  class Client;
  HostedImage *Host(const std::string &name, PeLoadResult loaded, std::string *error);
  // The windows, the device backings and the status code reader, on the
  // platform's parts as they are now.
  void AttachToPlatform();

  Platform &platform_;
  ImageHostOptions options_;
  FixedWindow pcr_window_;
  FixedWindow pcie_window_;
  std::vector<FixedWindow> alias_windows_;  // trapped in both modes
  FixedWindow low_memory_;                  // trapped in both modes, when mapped
  std::vector<TrapWindow> trapped_;         // what Call() hands the guard
  std::unique_ptr<Client> client_;
  std::vector<std::unique_ptr<HostedImage>> images_;
  std::vector<std::string> breakpoints_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  bool trap_tsc_ = false;
  MemoryReader previous_reader_;  // the status code service's, given back at the end
};

}  // namespace emu
