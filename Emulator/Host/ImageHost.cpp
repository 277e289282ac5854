#include "Emulator/Host/ImageHost.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "Emulator/Common/Text.h"

namespace emu {

namespace {
// The image's instruction as the access log names it.
AccessSite LogSite(const TrapSite &site) {
  return site.image != nullptr ? AccessSite{InternSiteName(site.image), site.offset} : AccessSite{};
}

// Below 64 KiB Linux maps nothing (mmap_min_addr); an access there still
// faults and ends the call with a report.
constexpr uint64_t kLowMemoryBase = 0x10000;
constexpr uint64_t kLowMemoryEnd = 0x10000000;

// The monotonic clock by its system call, not the vDSO: inside the guard the
// vDSO's rdtsc traps while the image's TSC is emulated, and each such read
// costs a signal and two TSC mode switches.
std::chrono::nanoseconds MonotonicNow() {
  timespec now{};
  (void)syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);  // a valid clock and buffer: cannot fail
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

WindowAccess WindowAccessFor(MmioMode mode) {
  return mode == MmioMode::Traced ? WindowAccess::None : WindowAccess::ReadWrite;
}

// The window, or std::runtime_error naming `what` with the reason.
FixedWindow MappedOrThrow(Refusable<FixedWindow> window, const std::string &what) {
  if (!window) {
    throw std::runtime_error("cannot map " + what + ": " + window.error);
  }
  return std::move(*window);
}

// The two windows every board has, mapped for `access`.
FixedWindow MapPcrWindow(WindowAccess access) {
  return MappedOrThrow(FixedWindow::Map(kPcrBase, kPcrSize, access), "the PCR window at 0xFD000000");
}
FixedWindow MapPcieWindow(WindowAccess access) {
  return MappedOrThrow(FixedWindow::Map(kEcamBase, kEcamSize, access), "the PCI Express window at 0x80000000");
}
}  // namespace

// The privileged instructions of the image, and its accesses to the trapped
// windows, answered by the device model.
class ImageHost::Client : public TrapClient {
 public:
  explicit Client(ImageHost &host) : host_(host) {}
  uint32_t PortRead(uint16_t port, uint32_t width, const TrapSite &site) override {
    return host_.platform_.Device().PortRead(port, width, LogSite(site));
  }
  void PortWrite(uint16_t port, uint32_t width, uint32_t value, const TrapSite &site) override {
    host_.platform_.Device().PortWrite(port, width, value, LogSite(site));
  }
  void SetInterruptFlag(bool enabled, const TrapSite &site) override {
    host_.platform_.Device().SetInterruptFlag(enabled, LogSite(site));
  }
  uint64_t MmioRead(uint64_t address, uint32_t width, const TrapSite &site) override {
    return host_.platform_.Device().MmioRead(address, width, LogSite(site));
  }
  void MmioWrite(uint64_t address, uint32_t width, uint64_t value, const TrapSite &site) override {
    host_.platform_.Device().MmioWrite(address, width, value, LogSite(site));
  }
  BreakpointAction Breakpoint(const TrapSite &site) override {
    // No debugger is attached: note where it was and carry on, as the
    // image's breakpoint helper returns once a debugger resumes.
    std::string where =
        site.image != nullptr ? std::string(site.image) + "+" + HexUpper(site.offset) : HexUpper(site.address);
    host_.breakpoints_.push_back(where);
    host_.platform_.Device().Cpu().Breakpoint();
    return BreakpointAction::Continue;
  }
  uint64_t ReadTsc() override { return host_.platform_.Device().Cpu().ReadTsc(); }

 private:
  ImageHost &host_;
};

ImageHost::ImageHost(Platform &platform, ImageHostOptions options)
    : platform_(platform),
      options_(options),
      pcr_window_(MapPcrWindow(WindowAccessFor(options.mmio))),
      pcie_window_(MapPcieWindow(WindowAccessFor(options.mmio))),
      low_memory_(std::move(FixedWindow::Map(kLowMemoryBase, kLowMemoryEnd - kLowMemoryBase, WindowAccess::None).answer)
                      .value_or(FixedWindow())),
      client_(std::make_unique<Client>(*this)) {
  AttachToPlatform();
}

void ImageHost::Park() {
  alias_windows_.clear();
  trapped_.clear();
}

void ImageHost::Reset() {
  Park();
  breakpoints_.clear();
  if (options_.mmio == MmioMode::Untraced) {
    // The windows are the old model's registers: the new model's come from
    // its presets, into fresh (zero) windows.
    pcr_window_ = FixedWindow();
    pcie_window_ = FixedWindow();
    pcr_window_ = MapPcrWindow(WindowAccess::ReadWrite);
    pcie_window_ = MapPcieWindow(WindowAccess::ReadWrite);
  }
  AttachToPlatform();
  for (const std::unique_ptr<HostedImage> &hosted : images_) {
    hosted->image.Rewind();
    hosted->handle = platform_.CreateImageHandle(reinterpret_cast<void *>(hosted->image.Base()), hosted->image.Size());
  }
}

void ImageHost::AttachToPlatform() {
  trap_tsc_ = platform_.Config().clock == ClockKind::Virtual;
  trapped_.clear();
  if (options_.mmio == MmioMode::Traced) {
    trapped_ = {{kPcrBase, kPcrSize}, {kEcamBase, kEcamSize}};
  }
  for (const DeviceModel::Window &window : platform_.Device().Windows()) {
    if (!window.alias_of) {
      continue;
    }
    alias_windows_.push_back(MappedOrThrow(FixedWindow::Map(window.base, window.size, WindowAccess::None),
                                           "the " + window.name + " window at " + HexUpper(window.base)));
    trapped_.push_back({window.base, window.size});
  }
  if (low_memory_.Mapped()) {
    trapped_.push_back({kLowMemoryBase, kLowMemoryEnd - kLowMemoryBase});
  }
  if (trapped_.size() > GuardOptions::kMaxTrapWindows) {
    throw std::runtime_error("the device model has more windows than the trap handler can watch");
  }
  // Last: nothing may throw once the model holds the windows' memory.
  if (options_.mmio == MmioMode::Untraced) {
    platform_.Device().AttachBacking(kPcrBase, kPcrSize, pcr_window_.Data());
    platform_.Device().AttachBacking(kEcamBase, kEcamSize, pcie_window_.Data());
  }
  // The images' messages point into their own mapping (the format strings,
  // most arguments), readable in every byte for as long as the image is
  // loaded: copied directly, not through a system call. Anything else goes
  // to the reader the service had.
  previous_reader_ = platform_.StatusCode().Reader();
  platform_.StatusCode().SetMemoryReader([this](uint64_t address, void *out, size_t length) -> size_t {
    for (const std::unique_ptr<HostedImage> &hosted : images_) {
      const uint64_t base = hosted->image.Base();
      if (address >= base && length <= hosted->image.Size() && address - base <= hosted->image.Size() - length) {
        std::memcpy(out, reinterpret_cast<const void *>(address), length);
        return length;
      }
    }
    return previous_reader_(address, out, length);
  });
}

ImageHost::~ImageHost() {
  platform_.StatusCode().SetMemoryReader(std::move(previous_reader_));  // before the images' mappings go
  images_.clear();
  if (options_.mmio == MmioMode::Untraced) {
    // Keep the registers' last values in the model once the windows go.
    platform_.Device().DetachBacking(kPcrBase);
    platform_.Device().DetachBacking(kEcamBase);
  }
}

HostedImage *ImageHost::Load(const std::string &path, std::string *error, PeImageKind kind) {
  return Host(std::filesystem::path(path).filename().string(), LoadPeImageFromFile(path, kind), error);
}

HostedImage *ImageHost::LoadBytes(const std::string &name, std::span<const uint8_t> bytes, std::string *error) {
  return Host(name, LoadPeImageFromBytes(bytes), error);
}

HostedImage *ImageHost::Host(const std::string &name, PeLoadResult loaded, std::string *error) {
  if (!loaded) {
    if (error != nullptr) {
      *error = loaded.error;
    }
    return nullptr;
  }
  auto hosted = std::make_unique<HostedImage>();
  hosted->name = name;
  hosted->image = std::move(*loaded.image);
  hosted->handle = platform_.CreateImageHandle(reinterpret_cast<void *>(hosted->image.Base()), hosted->image.Size());
  hosted->range = std::make_unique<TrapImageRange>(hosted->name, hosted->image.Base(), hosted->image.Size());
  images_.push_back(std::move(hosted));
  return images_.back().get();
}

ImageCall ImageHost::Start(HostedImage &image) {
  return Call([&] { return image.image.CallEntry(image.handle, platform_.SystemTable()); });
}

ImageCall ImageHost::Call(const std::function<EFI_STATUS()> &body) {
  ImageCall call;
  GuardOptions options;
  options.timeout = timeout_;
  options.trap_tsc = trap_tsc_;
  options.mmio_windows = trapped_;
  call.guard = RunGuarded(
      *client_,
      [&] {
        const std::chrono::nanoseconds start = MonotonicNow();
        call.status = body();
        call.duration = MonotonicNow() - start;
      },
      options);
  return call;
}

}  // namespace emu
