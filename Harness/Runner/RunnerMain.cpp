// efi-run: runs a real LegacyInterrupt.efi on the emulated platform and
// shows what it did. See RunnerUsage() for the command line.
//
// Every refusal is one line on stderr before anything is printed on stdout:
// the command line is checked whole first, then the platform is built and
// every instance of the image loaded; only then does the report begin.
//
// In every mode the process is confined (Boundary.h) from the first guarded
// run on: the platform is built and every image loaded by then, so from that
// instant the process makes only the system calls the platform needs.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Emulator/Boundary/Boundary.h"
#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"
#include "Emulator/Common/UntrustedFile.h"
#include "Emulator/Device/Uart16550.h"
#include "Emulator/Host/ImageHost.h"
#include "Emulator/Loader/PeImage.h"
#include "Emulator/Resume/S3Resume.h"
#include "Emulator/Volume/FirmwareVolume.h"
#include "Emulator/Volume/VolumeDrivers.h"
#include "Guid/MmcfgTable.h"
#include "Harness/Peer/PeerDriver.h"
#include "Harness/Runner/Consumer.h"
#include "Harness/Runner/ImageSweep.h"
#include "Harness/Runner/LockBoxLog.h"
#include "Harness/Runner/Options.h"
#include "Harness/Runner/PlatformDescription.h"
#include "Harness/Runner/Soak.h"
#include "Protocol/SmmPhases.h"

namespace {

enum ExitCode { kOk = 0, kRefused = 1, kUsage = 2, kImageDied = 3, kImageError = 4, kSoakGrows = 5 };

void PrintRecordBytes(const emu::StatusCodeRecord &record) {
  std::printf("  type 0x%08X value 0x%08X instance %u, %zu data bytes:", record.type, record.value, record.instance,
              record.data.size());
  for (size_t i = 0; i < record.data.size(); i++) {
    std::printf("%s%02X", i % 32 == 0 ? "\n    " : " ", record.data[i]);
  }
  std::printf("\n");
}

// The loader's reason names the file where it knows it; name it exactly once.
std::string RefusalLine(const std::string &path, const std::string &reason) {
  return reason.find(path) != std::string::npos ? reason : path + ": " + reason;
}

// Announces a phase by installing its protocol; the notifications run inside
// the install, image code among them, so under the guard.
bool AnnouncePhase(emu::ImageHost &host, const std::string &name, const EFI_GUID &guid,
                   const std::function<EFI_STATUS()> &install) {
  emu::ImageCall call = host.Call(install);
  if (!call.Returned()) {
    std::printf("phase: %s: %s\n", name.c_str(), call.guard.description.c_str());
    return false;
  }
  std::printf("phase: %s: protocol %s installed: %s\n", name.c_str(), emu::FormatGuid(guid).c_str(),
              emu::StatusText(call.status).c_str());
  return !EFI_ERROR(call.status);
}

// What image code wrote on ConOut (or StdErr) since the last look, its
// unfinished last line included, one conout: line each.
void PrintConsole(emu::Platform &platform) {
  for (const std::string &line : platform.Dxe().Console().TakeAll()) {
    std::printf("conout: %s\n", line.c_str());
  }
}

// Starts each application in the order given, after the driver and the
// consumer, as a shell would: kImageDied when one faulted or did not return,
// kImageError when one answered an error, kOk otherwise.
int RunApplications(emu::ImageHost &host, emu::Platform &platform, const std::vector<emu::HostedImage *> &apps) {
  int exit_code = kOk;
  for (emu::HostedImage *app : apps) {
    std::printf("efi-run: loaded %s (application) at 0x%llX, %zu bytes, preferred base 0x%llX, %zu relocations\n",
                app->name.c_str(), static_cast<unsigned long long>(app->image.Base()), app->image.Size(),
                static_cast<unsigned long long>(app->image.PreferredBase()), app->image.RelocationsApplied());
    emu::ImageCall call = host.Start(*app);
    PrintConsole(platform);
    if (!call.Returned()) {
      std::printf("efi-run: %s: %s\n", app->name.c_str(), call.guard.description.c_str());
      exit_code = kImageDied;
      continue;
    }
    std::printf("efi-run: %s returned %s\n", app->name.c_str(), emu::StatusText(call.status).c_str());
    if (EFI_ERROR(call.status) && exit_code == kOk) {
      exit_code = kImageError;
    }
  }
  return exit_code;
}

// The phase steps in the order given; false when one of them failed.
bool RunPhases(const emu::RunnerOptions &options, emu::Platform &platform, emu::ImageHost &host) {
  bool ok = true;
  emu::PeerDriver peer(platform);
  for (const emu::PhaseStep &step : options.phases) {
    const std::string name = emu::PhaseName(step.kind);
    switch (step.kind) {
      case emu::PhaseKind::PeerWrites: {
        const size_t growths = peer.Growths().size();
        for (const emu::PeerWrite &write : step.writes) {
          const EFI_STATUS status = peer.RecordWrite(write);
          if (status == EFI_SUCCESS) {
            std::printf("phase: %s: %s recorded\n", name.c_str(), emu::DescribePeerWrite(write).c_str());
          } else {
            std::printf("phase: %s: %s refused (%s): %s\n", name.c_str(), emu::DescribePeerWrite(write).c_str(),
                        emu::StatusText(status).c_str(), peer.LastRefusal().c_str());
            ok = false;
          }
        }
        for (size_t i = growths; i < peer.Growths().size(); ++i) {
          const emu::TableGrowth &g = peer.Growths()[i];
          std::printf(
              "phase: %s: table grown from %u pages at %s to %u pages at %s, %u bytes copied, old pages freed\n",
              name.c_str(), g.old_pages, emu::HexUpper(g.old_address).c_str(), g.new_pages,
              emu::HexUpper(g.new_address).c_str(), g.bytes_copied);
        }
        break;
      }
      case emu::PhaseKind::DxeSmmReadyToLock:
        ok = AnnouncePhase(host, name, gEfiDxeSmmReadyToLockProtocolGuid,
                           [&] { return emu::SmmCore::InstallDxeSmmReadyToLock(platform.Dxe()); }) &&
             ok;
        break;
      case emu::PhaseKind::SmmReadyToLock:
        ok = AnnouncePhase(host, name, gEfiSmmReadyToLockProtocolGuid,
                           [&] { return platform.Smm().InstallSmmReadyToLock(); }) &&
             ok;
        break;
      case emu::PhaseKind::SmmExitBootServices:
        ok = AnnouncePhase(host, name, gSmmExitBootServicesProtocolGuid,
                           [&] { return platform.Smm().InstallSmmExitBootServices(); }) &&
             ok;
        break;
      case emu::PhaseKind::SmmLegacyBoot:
        ok = AnnouncePhase(host, name, gSmmLegacyBootProtocolGuid,
                           [&] { return platform.Smm().InstallSmmLegacyBoot(); }) &&
             ok;
        break;
      case emu::PhaseKind::S3Resume: {
        emu::DeviceModel &device = platform.Device();
        const emu::S3Suspend suspend = emu::SuspendToS3(platform.LockBoxes(), device);
        std::printf("phase: %s: suspend: %zu recorded registers lost their values\n", name.c_str(),
                    suspend.registers_cleared);
        const size_t first = device.Log().size();
        const emu::S3ResumeReport report = emu::ResumeFromS3(platform.LockBoxes(), device);
        for (const emu::InPlaceRestore &restore : report.restored) {
          std::printf("phase: %s: restored in place: %s, %llu bytes at %s: %s\n", name.c_str(),
                      emu::FormatGuid(restore.guid).c_str(), static_cast<unsigned long long>(restore.length),
                      emu::HexUpper(restore.address).c_str(), emu::StatusText(restore.status).c_str());
        }
        if (!report) {
          std::printf("phase: %s: nothing replayed: %s\n", name.c_str(), report.error.c_str());
          ok = false;
          break;
        }
        std::printf("phase: %s: table at %s (%llu bytes) replayed: %zu entries, %zu register writes\n", name.c_str(),
                    emu::HexUpper(report.table_address).c_str(), static_cast<unsigned long long>(report.table_size),
                    report.replay.entries, report.replay.writes);
        for (size_t i = first; i < device.Log().size(); ++i) {
          std::printf("resume: %s\n", emu::ToString(device.Log()[i]).c_str());
        }
        break;
      }
    }
  }
  if (!options.phases.empty()) {
    for (const std::string &line : emu::DescribeBootScriptTable(platform)) {
      std::printf("boot-script: %s\n", line.c_str());
    }
    for (const std::string &line : emu::DescribeLockBoxes(platform.LockBoxes())) {
      std::printf("boot-script: %s\n", line.c_str());
    }
  }
  return ok;
}

// Whether the file is a firmware volume or a firmware file rather than an
// image, told by its content: the volume signature; else, if it is not an
// image (no MZ), a firmware file by its header or by its name. Its bytes in
// `bytes` when it is one.
bool ReadsAsVolume(const std::string &path, std::vector<uint8_t> &bytes) {
  emu::UntrustedFileRead file = emu::ReadUntrustedFile(path, emu::kMaxPeFileSize);
  if (!file) {
    return false;  // the loader's own refusal names it
  }
  bytes = std::move(file.bytes);
  if (emu::LooksLikeFirmwareVolume(bytes)) {
    return true;
  }
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    return false;
  }
  return emu::ParseFfsFile(bytes) || path.ends_with(".ffs");
}

void PrintLoaded(const emu::HostedImage &image, const std::string &which) {
  std::printf(
      "efi-run: loaded %s (%s) at 0x%llX, %zu bytes, preferred base 0x%llX, %zu relocations, debug database %s\n",
      image.name.c_str(), which.c_str(), static_cast<unsigned long long>(image.image.Base()), image.image.Size(),
      static_cast<unsigned long long>(image.image.PreferredBase()), image.image.RelocationsApplied(),
      image.image.PdbPath().empty() ? "(none)" : image.image.PdbPath().c_str());
}

// Starts the volume's drivers as the DXE dispatcher would: each when its
// dependency expression holds against the protocols installed so far.
void DispatchVolume(const std::string &path, const emu::VolumeContents &volume,
                    const std::vector<emu::HostedImage *> &images, emu::Platform &platform,
                    const std::function<void(emu::HostedImage &, const std::string &)> &start) {
  // The file's name, as the loaded images are named.
  const std::string name = std::filesystem::path(path).filename().string();
  std::printf("efi-run: %s %s: %zu %s, %zu DXE %s\n", volume.is_volume ? "volume" : "firmware file", name.c_str(),
              volume.files, volume.files == 1 ? "file" : "files", volume.drivers.size(),
              volume.drivers.size() == 1 ? "driver" : "drivers");
  std::vector<emu::DispatchDriver> drivers;
  for (size_t i = 0; i < volume.drivers.size(); i++) {
    const emu::DispatchDriver &driver = volume.drivers[i].dispatch;
    PrintLoaded(*images[i], "file " + emu::FormatGuid(driver.file));
    std::printf("efi-run: %s depends on: %s\n", driver.name.c_str(),
                driver.depex ? emu::DescribeDepex(*driver.depex).c_str() : "(no dependency expression)");
    drivers.push_back(driver);
  }
  const emu::ProtocolPresent present = [&](const EFI_GUID &guid) { return !platform.Dxe().HandlesWith(guid).empty(); };
  const emu::DispatchReport report =
      emu::Dispatch(drivers, present, [&](size_t i) { start(*images[i], drivers[i].name + ": "); });
  for (const emu::NotStarted &waiting : report.not_started) {
    std::printf("efi-run: %s not started: %s\n", drivers[waiting.index].name.c_str(), waiting.reason.c_str());
  }
}

// --fault-sweep: the table, and 0 only when no outcome was unexpected.
int RunFaultSweep(const emu::RunnerOptions &options) {
  emu::ImageTarget target(options.image_path);
  const emu::sweep::SweepReport report = emu::sweep::RunSweep(options.platform, target);
  if (!report.error.empty() && !report.start_up_died) {
    std::fprintf(stderr, "efi-run: %s\n", RefusalLine(options.image_path, report.error).c_str());
    return kRefused;
  }
  std::printf("efi-run: %s\n", emu::DescribePlatform(options.platform).c_str());
  for (const std::string &line : emu::DescribeSweep(report)) {
    std::printf("%s\n", line.c_str());
  }
  if (report.start_up_died) {
    return kImageDied;
  }
  return report.unexpected == 0 ? kOk : kImageError;
}

// The platform and the fault rules, before the first image runs.
void PrintSettings(const emu::RunnerOptions &options) {
  std::printf("efi-run: %s\n", emu::DescribePlatform(options.platform).c_str());
  std::printf("efi-run: %s\n", emu::DescribeTimeSettings(options.platform).c_str());
  for (const std::string &line : emu::DescribeDebugSettings(options.platform)) {
    std::printf("efi-run: %s\n", line.c_str());
  }
  if (const auto trace_control = emu::DescribeTraceControl(options.platform)) {
    std::printf("efi-run: %s\n", trace_control->c_str());
  }
  if (const auto serial = emu::DescribeSerialPort(options.platform)) {
    std::printf("efi-run: %s\n", serial->c_str());
  }
  for (const emu::FaultRule &rule : options.faults) {
    std::printf("efi-run: %s\n", emu::DescribeFault(rule).c_str());
  }
}

// --soak: many rounds of both paths, each on a platform of its own.
int Soak(const emu::RunnerOptions &options) {
  std::string refusal;
  switch (emu::RunSoakCommand(options, stdout, &refusal, [&] { PrintSettings(options); })) {
    case emu::SoakVerdict::Steady:
      return kOk;
    case emu::SoakVerdict::Grows:
      return kSoakGrows;
    case emu::SoakVerdict::RoundsFailed:
      return kImageError;
    case emu::SoakVerdict::Died:
      return kImageDied;
    case emu::SoakVerdict::Refused:
      std::fprintf(stderr, "efi-run: %s\n", RefusalLine(options.image_path, refusal).c_str());
      return kRefused;
  }
  return kImageError;
}

int Run(const emu::RunnerOptions &options) {
  if (options.fault_sweep) {
    return RunFaultSweep(options);
  }
  emu::Platform platform(options.platform);
  emu::ImageHost host(platform);
  host.SetTimeout(std::chrono::milliseconds(options.timeout_ms));
  emu::ArmFaultRules(platform, options.faults);
  std::vector<emu::LockBoxMessage> lock_box_messages;
  if (options.lock_box_log) {
    emu::LogLockBoxMessages(platform.Communication(), platform.LockBoxes(), lock_box_messages);
  }

  // A firmware volume or file holds drivers to dispatch; anything else is
  // the bare image, loaded --instances times.
  std::vector<uint8_t> file_bytes;
  const bool from_volume = ReadsAsVolume(options.image_path, file_bytes);
  std::optional<emu::VolumeContents> volume;
  std::vector<emu::HostedImage *> images;
  if (from_volume) {
    if (options.instances != 1) {
      std::fprintf(stderr, "efi-run: --instances applies to a bare image, not to the drivers of %s\n",
                   options.image_path.c_str());
      return kUsage;
    }
    emu::VolumeRead read = emu::ReadVolumeDrivers(file_bytes);
    if (!read) {
      std::fprintf(stderr, "efi-run: %s: %s\n", options.image_path.c_str(), read.error.c_str());
      return kRefused;
    }
    volume = std::move(read.contents);
    for (const emu::VolumeDriver &driver : volume->drivers) {
      std::string error;
      emu::HostedImage *image = host.LoadBytes(driver.dispatch.name + ".efi", driver.pe32, &error);
      if (image == nullptr) {
        std::fprintf(stderr, "efi-run: %s: driver %s: %s\n", options.image_path.c_str(), driver.dispatch.name.c_str(),
                     error.c_str());
        return kRefused;
      }
      images.push_back(image);
    }
  } else {
    for (unsigned i = 0; i < options.instances; i++) {
      std::string error;
      emu::HostedImage *image = host.Load(options.image_path, &error);
      if (image == nullptr) {
        std::fprintf(stderr, "efi-run: %s\n", RefusalLine(options.image_path, error).c_str());
        return kRefused;
      }
      images.push_back(image);
    }
  }
  std::vector<emu::HostedImage *> apps;
  for (const std::string &path : options.apps) {
    std::string error;
    emu::HostedImage *app = host.Load(path, &error, emu::PeImageKind::Application);
    if (app == nullptr) {
      std::fprintf(stderr, "efi-run: %s\n", RefusalLine(path, error).c_str());
      return kRefused;
    }
    apps.push_back(app);
  }

  PrintSettings(options);

  int exit_code = kOk;
  bool any_started = false;
  // Starts one image; `label` names it in the line of its result.
  auto start = [&](emu::HostedImage &image, const std::string &label) {
    emu::ImageCall call = host.Start(image);
    PrintConsole(platform);
    if (!call.Returned()) {
      std::printf("efi-run: %sDriverImageEntry: %s\n", label.c_str(), call.guard.description.c_str());
      exit_code = kImageDied;
      return;
    }
    std::printf("efi-run: %sDriverImageEntry returned %s after %.3f ms\n", label.c_str(),
                emu::StatusText(call.status).c_str(), std::chrono::duration<double, std::milli>(call.duration).count());
    if (EFI_ERROR(call.status)) {
      exit_code = exit_code == kOk ? kImageError : exit_code;
    } else {
      any_started = true;
    }
  };
  if (volume) {
    DispatchVolume(options.image_path, *volume, images, platform, start);
  } else {
    for (size_t i = 0; i < images.size(); i++) {
      PrintLoaded(*images[i], "instance " + std::to_string(i + 1));
      start(*images[i], "");
    }
  }
  std::printf("efi-run: %s\n", emu::DescribeTscFrequency(options.platform, platform.PublishedTscFrequency()).c_str());
  for (const std::string &where : host.Breakpoints()) {
    std::printf("efi-run: breakpoint (int3) at %s, continued\n", where.c_str());
  }

  if (any_started && !RunPhases(options, platform, host) && exit_code == kOk) {
    exit_code = kImageError;
  }

  if (any_started) {
    emu::ConsumerResult consumer = emu::RunConsumer(host, platform, options.writes);
    for (const std::string &line : consumer.lines) {
      std::printf("consumer: %s\n", line.c_str());
    }
    if (!consumer.ok && exit_code == kOk) {
      exit_code = kImageError;
    }
  }
  PrintConsole(platform);  // image code the phases and the consumer ran

  // Applications run whether or not the driver started: a shell does not
  // ask, and the probe's answer without the driver is worth seeing.
  // As for the driver: a fault outranks an error status.
  const int apps_exit = RunApplications(host, platform, apps);
  if (apps_exit == kImageDied || exit_code == kOk) {
    exit_code = apps_exit == kOk ? exit_code : apps_exit;
  }

  // What the image found, as its accesses and reports show it.
  std::printf("efi-run: %s\n", emu::DescribePchSeries(platform.Device(), platform.StatusCode().ConsoleText(),
                                                      host.Mmio() == emu::MmioMode::Traced)
                                   .c_str());
  const auto segment_map = platform.Pcd().Bytes(gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken);
  std::printf("efi-run: %s\n", emu::DescribeSegmentMapAfterRun(emu::SegmentMapAtStart(options.platform),
                                                               segment_map ? *segment_map : std::vector<uint8_t>{})
                                   .c_str());

  // What the image sent on the serial port (the register-access trace
  // writes there directly, not through status codes).
  for (const std::string &line : emu::DescribeSerialOutput(platform.Device().Uart().Output())) {
    std::printf("%s\n", line.c_str());
  }

  if (options.trace) {
    for (const emu::Access &access : platform.Device().Log()) {
      std::printf("trace: %s\n", emu::ToString(access).c_str());
    }
  }

  if (options.lock_box_log) {
    for (const std::string &line : emu::DescribeLockBoxMessages(lock_box_messages)) {
      std::printf("lock-box: %s\n", line.c_str());
    }
    for (const std::string &line : emu::DescribeLockBoxBytes(platform.LockBoxes())) {
      std::printf("lock-box: %s\n", line.c_str());
    }
  }

  const auto &records = platform.StatusCode().Records();
  std::printf("---- console: %zu status code records ----\n%s", records.size(),
              platform.StatusCode().ConsoleText().c_str());
  if (options.raw) {
    std::printf("---- raw records ----\n");
    for (const emu::StatusCodeRecord &record : records) {
      PrintRecordBytes(record);
    }
  }
  std::printf("---- end ----\n");
  return exit_code;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = emu::ParseRunnerOptions(args);
  if (!options) {
    std::fprintf(stderr, "%s\n", emu::UsageRefusalLine(options.error).c_str());
    return kUsage;
  }
  if (options->help) {
    std::fputs(emu::RunnerUsage().c_str(), stdout);
    return kOk;
  }
  if (options->platform.ecam_alias) {
    // What this process has mapped is known only here, before the platform is built.
    if (const auto in_the_way = emu::MmcfgBaseInTheWay(*options->platform.ecam_alias)) {
      std::fprintf(stderr, "%s\n", emu::UsageRefusalLine("--mmcfg-base: " + *in_the_way).c_str());
      return kUsage;
    }
  }
  emu::ConfineBeforeFirstRun({});
  try {
    return options->soak_rounds > 0 ? Soak(*options) : Run(*options);
  } catch (const std::invalid_argument &e) {
    // A fault rule the injector refuses (the command line already checks names).
    std::fprintf(stderr, "efi-run: %s\n", e.what());
    return kUsage;
  } catch (const std::exception &e) {
    // Platform set-up problems (a window already mapped, a handle not created).
    std::fprintf(stderr, "efi-run: %s\n", e.what());
    return kRefused;
  }
}
