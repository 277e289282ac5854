#include "Fuzz/DriverSession.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"
#include "Emulator/Dxe/FaultInjector.h"
#include "Emulator/Resume/S3Resume.h"
#include "Guid/Guids.h"
#include "Guid/MmcfgTable.h"
#include "Guid/S3BootScriptTable.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Harness/Runner/Options.h"
#include "Protocol/DebugMask.h"

namespace fuzz {

using emu::HexUpper;

namespace {

// The input's bytes, taken from the front; past the end every read is 0,
// so a short input is a session with the defaults.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint64_t Quad() {
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) {
      value |= static_cast<uint64_t>(Byte()) << (8 * i);
    }
    return value;
  }
  std::vector<uint8_t> Bytes(size_t count) {
    count = std::min(count, bytes_.size() - at_);
    std::vector<uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                             bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += count;
    return out;
  }
  bool Empty() const { return at_ >= bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// The services the driver calls, which a fault may fail.
constexpr const char *kServices[] = {
    "AllocatePages",
    "FreePages",
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "CreateEventEx",
    "CloseEvent",
    "RegisterProtocolNotify",
    "LocateProtocol",
    "HandleProtocol",
    "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces",
    "InstallConfigurationTable",
    "GetVariable",
    "Pcd.SetPtr",

    "SmmCommunication.Communicate",
    "LocateHandleBuffer",
    "InstallProtocolInterface",
};
constexpr EFI_STATUS kStatuses[] = {
    EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND,        EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
    EFI_UNSUPPORTED,      EFI_BUFFER_TOO_SMALL, EFI_ACCESS_DENIED,     EFI_NOT_AVAILABLE_YET,
};
// The GUID HOBs a module of an earlier phase may have left.
constexpr EFI_GUID kOtherHob = {0xC1E2A7B9, 0x4F03, 0x4D6E, {0xA8, 0x5B, 0x90, 0x3C, 0x1D, 0x7E, 0x26, 0xF4}};
// The lock boxes the driver saves; a replacement names one of them.
constexpr const EFI_GUID *kLockBoxes[] = {&gBootScriptDataLockBoxGuid, &gBootScriptHeaderLockBoxGuid,
                                          &gBootScriptBootTimeLockBoxGuid, &gBootScriptSmmControlLockBoxGuid};
// Supported and unsupported LPC Device IDs; the input may also give its own.
constexpr uint16_t kDeviceIds[] = {emu::kDefaultLpcDeviceId, 0xA1C2, 0xA242, 0x1BC1, 0xA1C0, 0x0000, 0xFFFF, 0x9D43};

constexpr size_t kMaxHobs = 4;
constexpr size_t kMaxFaults = 3;
constexpr size_t kMaxSteps = 16;
constexpr size_t kMaxVariable = 32;
constexpr size_t kMaxLockBoxData = 64;

template <typename T, size_t N>
const T &Pick(const T (&table)[N], uint8_t selector) {
  return table[selector % N];
}

// Whether a board can decode segment 0's configuration space at `base`
// besides the window at kEcamBase, as efi-run --mmcfg-base accepts it, and
// it is free in this process.
bool DecodableSecondBase(uint64_t base) {
  return !emu::MmcfgBaseNotDecodable(base, {}) && !emu::MmcfgBaseInTheWay(base);
}

// A platform module stores in the map the base where the chipset decodes
// configuration space. So the board decodes segment 0 where the input's map
// puts it; a base no chipset could decode (unaligned, above 4 GiB, over
// other windows) is replaced in the map by the window's own, as the module
// would have stored it. Both builds then reach the same device at the same
// addresses.
void DecodeSegmentZeroWhereMapped(emu::PlatformConfig &config) {
  std::vector<uint8_t> &map = *config.mmcfg_table;
  constexpr size_t kBaseAt = sizeof(MMCFG_TABLE_HEADER) + offsetof(MMCFG_SEGMENT, BaseAddress);
  uint64_t base = 0;
  if (map.size() < kBaseAt + sizeof(base)) {
    return;  // no entry 0 in the setting: the lookup answers 0 or the image fills the entry itself
  }
  std::memcpy(&base, map.data() + kBaseAt, sizeof(base));
  if (base == emu::kEcamBase) {
    return;
  }
  if (DecodableSecondBase(base)) {
    config.ecam_alias = base;
    return;
  }
  base = emu::kEcamBase;
  std::memcpy(map.data() + kBaseAt, &base, sizeof(base));
}

}  // namespace

void CheckFaultServices() {
  emu::FaultInjector injector;
  for (const char *service : kServices) {
    injector.FailNthCall(service, 1, EFI_OUT_OF_RESOURCES);  // throws for a name it cannot fail
  }
}

FuzzSession DecodeSession(std::span<const uint8_t> input) {
  Reader in(input);
  FuzzSession session;
  emu::PlatformConfig &config = session.config;
  config = emu::LegacyInterruptBoard();
  config.clock = emu::ClockKind::Virtual;

  const uint8_t flags = in.Byte();
  config.hob_list = (flags & 0x01) == 0;
  config.variable_service = (flags & 0x02) == 0;
  config.variables_not_ready = (flags & 0x04) != 0;
  if ((flags & 0x08) != 0) {
    config.tsc_table = in.Quad();
  }
  config.smm_communication = (flags & 0x10) == 0;
  config.pcd_protocol = (flags & 0x20) == 0;
  const bool own_device_id = (flags & 0x40) != 0;
  const bool more_platform = (flags & 0x80) != 0;

  const uint8_t device = in.Byte();
  config.lpc_device_id = own_device_id ? in.Word() : Pick(kDeviceIds, device);
  std::array<uint8_t, emu::kPirqCount> routes{};
  for (uint8_t &route : routes) {
    route = in.Byte();
  }
  emu::SetPirqRoutes(config, routes);
  if (const uint8_t variable = in.Byte(); variable != 0) {
    config.variables.push_back(
        {u"DebugMessageConfig", gDebugMessageConfigGuid, 7, in.Bytes(std::min<size_t>(variable - 1, kMaxVariable))});
  }
  if (more_platform) {
    const uint8_t hobs = in.Byte();
    for (size_t i = 0; i < (hobs & 0x7) && i < kMaxHobs; i++) {
      const uint8_t kind = in.Byte();
      emu::GuidHob hob{(kind & 1) != 0 ? gDebugMessageConfigGuid : kOtherHob, in.Bytes(in.Byte() % 48)};
      if ((kind & 2) != 0) {
        hob.raw_length = in.Word();
        hob.overlong = (kind & 4) != 0;
      }
      config.guid_hobs.push_back(std::move(hob));
    }
    if (const uint8_t map = in.Byte(); map != 0) {
      config.mmcfg_table = in.Bytes(std::min<size_t>(map - 1, emu::kMmcfgTableEntrySize));
      DecodeSegmentZeroWhereMapped(config);
    }
    const uint8_t faults = in.Byte();
    for (size_t i = 0; i < (faults & 0x3) && i < kMaxFaults; i++) {
      const char *service = Pick(kServices, in.Byte());
      const uint8_t nth = in.Byte();
      session.faults.push_back({service, static_cast<uint64_t>(nth % 8) + 1, Pick(kStatuses, nth >> 3)});
    }
    if ((faults & 0x4) != 0) {
      const uint8_t answer = in.Byte();
      session.communicate_fault = emu::CommunicateFault{Pick(kStatuses, answer), (answer & 0x80) != 0};
    }
  }

  // After a resume from S3 the boot-time images do not run again: the
  // platform goes back to the operating system, and only further sleeps
  // follow (the resume path writes the restore-in-place lock boxes back and
  // replays the table each time). A step that would call into this DXE
  // image, or a DXE peer, after a resume is dropped: a finding there would
  // be one no platform can reach.
  bool resumed = false;
  while (!in.Empty() && session.steps.size() < kMaxSteps) {
    const uint8_t code = in.Byte();
    SessionStep step;
    step.op = static_cast<Op>(code % static_cast<uint8_t>(Op::kCount));
    switch (step.op) {
      case Op::kPeerWrite:
        // PIRQ routing bytes, or any address the input names.
        step.write.width = in.Byte() % 4;
        step.write.address = (code & 0x40) != 0 ? in.Quad() : 0xFDC43100 + in.Byte() % 8;
        step.write.value = in.Quad();
        break;
      case Op::kReplaceLockBox:
        step.lock_box = in.Byte();
        step.data = in.Bytes(in.Byte() % kMaxLockBoxData + 1);
        break;
      case Op::kReadPirq:
        step.pirq = in.Byte();
        break;
      case Op::kWritePirq:
        step.pirq = in.Byte();
        step.value = in.Byte();
        break;
      default:
        break;
    }
    if (resumed && step.op != Op::kS3SuspendResume && step.op != Op::kReplaceLockBox) {
      continue;
    }
    resumed = resumed || step.op == Op::kS3SuspendResume;
    session.steps.push_back(std::move(step));
  }
  return session;
}

SessionOutcome RunSession(emu::Platform &platform, const FuzzSession &session, emu::sweep::Target &target) {
  SessionOutcome outcome;
  std::string error;
  if (!target.Attach(platform, &error)) {
    outcome.died = "attach: " + error;
    return outcome;
  }
  emu::DxeServices &dxe = platform.Dxe();
  // Counted from here: the platform's own set-up is not the session.
  dxe.Log().Clear();
  platform.Device().ClearLog();
  platform.StatusCode().Clear();
  for (const ServiceFault &fault : session.faults) {
    dxe.Faults().FailNthCall(fault.service, fault.nth, fault.status);
  }
  platform.Communication().SetFault(session.communicate_fault);
  const auto pages = static_cast<int64_t>(dxe.Mem().PagesHeld());
  const auto pool = static_cast<int64_t>(dxe.Mem().PoolBlocksHeld());
  const auto events = static_cast<int64_t>(dxe.OpenEventCount());

  auto call = [&](const std::string &what, const std::function<EFI_STATUS()> &body) {
    const emu::sweep::TargetCall made = target.Call(body);
    if (!made.returned) {
      outcome.died = what + ": " + made.failure;
      return false;
    }
    outcome.results.push_back(what + ": " + emu::StatusText(made.status));
    return true;
  };

  const emu::sweep::TargetCall start = target.Start();
  const EFI_STATUS entry = start.status;
  if (!start.returned) {
    outcome.died = "start-up: " + start.failure;
  } else {
    outcome.results.push_back("start-up: " + emu::StatusText(entry));
  }
  const auto protocols = LegacyInterruptProtocols(platform);
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = protocols.empty() ? nullptr : protocols.front();
  // The core discards an image whose entry failed: none of its code runs again.
  const bool alive = outcome.died.empty() && !EFI_ERROR(entry);
  for (size_t i = 0; alive && outcome.died.empty() && i < session.steps.size(); i++) {
    const SessionStep &step = session.steps[i];
    switch (step.op) {
      case Op::kPeerWrite: {
        emu::PeerDriver peer(platform);
        const EFI_STATUS status = peer.RecordWrite(step.write);
        outcome.results.push_back("peer write " + HexUpper(step.write.address) + ": " + emu::StatusText(status));
        break;
      }
      case Op::kReadyToLock:
        (void)call("ready-to-lock", [&] { return emu::SmmCore::InstallDxeSmmReadyToLock(dxe); });
        break;
      case Op::kSmmReadyToLock:
        (void)call("smm-ready-to-lock", [&] { return platform.Smm().InstallSmmReadyToLock(); });
        break;
      case Op::kSmmExitBootServices:
        (void)call("smm-exit-boot-services", [&] { return platform.Smm().InstallSmmExitBootServices(); });
        break;
      case Op::kSmmLegacyBoot:
        (void)call("smm-legacy-boot", [&] { return platform.Smm().InstallSmmLegacyBoot(); });
        break;
      case Op::kS3SuspendResume: {
        const emu::S3Suspend suspend = emu::SuspendToS3(platform.LockBoxes(), platform.Device());
        const emu::S3ResumeReport resume = emu::ResumeFromS3(platform.LockBoxes(), platform.Device());
        outcome.results.push_back("s3: " + std::to_string(suspend.registers_cleared) + " cleared, " +
                                  (resume ? "replayed" : "not replayed: " + resume.error));
        break;
      }
      case Op::kReplaceLockBox: {
        const EFI_GUID &guid = *Pick(kLockBoxes, step.lock_box);
        const bool replaced = platform.LockBoxes().Replace(guid, step.data);
        outcome.results.push_back("replace " + emu::FormatGuid(guid) + " with " + std::to_string(step.data.size()) +
                                  " bytes: " + (replaced ? "done" : "none"));
        break;
      }
      case Op::kGetLocation: {
        if (protocol == nullptr) {
          break;
        }
        UINT8 bus = 0xEE, dev = 0xEE, function = 0xEE;
        if (call("GetLocation", [&] { return protocol->GetLocation(protocol, &bus, &dev, &function); })) {
          outcome.results.back() += " " + HexUpper(bus) + " " + HexUpper(dev) + " " + HexUpper(function);
        }
        break;
      }
      case Op::kGetNumberPirqs: {
        if (protocol == nullptr) {
          break;
        }
        UINT8 count = 0xEE;
        if (call("GetNumberPirqs", [&] { return protocol->GetNumberPirqs(protocol, &count); })) {
          outcome.results.back() += " " + HexUpper(count);
        }
        break;
      }
      case Op::kReadPirq: {
        if (protocol == nullptr) {
          break;
        }
        UINT8 data = 0xEE;
        if (call("ReadPirq(" + HexUpper(step.pirq) + ")",
                 [&] { return protocol->ReadPirq(protocol, step.pirq, &data); })) {
          outcome.results.back() += " " + HexUpper(data);
        }
        break;
      }
      case Op::kWritePirq:
        if (protocol != nullptr) {
          (void)call("WritePirq(" + HexUpper(step.pirq) + ", " + HexUpper(step.value) + ")",
                     [&] { return protocol->WritePirq(protocol, step.pirq, step.value); });
        }
        break;
      case Op::kCount:
        break;
    }
  }

  for (const emu::Access &access : emu::WithoutSites(platform.Device().Log())) {
    outcome.accesses.push_back(emu::ToString(access));
  }
  for (const emu::StatusCodeRecord &record : platform.StatusCode().Records()) {
    outcome.records.push_back(record.decoded.text);
  }
  outcome.held.push_back("pages " + std::to_string(static_cast<int64_t>(dxe.Mem().PagesHeld()) - pages));
  outcome.held.push_back("pool " + std::to_string(static_cast<int64_t>(dxe.Mem().PoolBlocksHeld()) - pool));
  outcome.held.push_back("events " + std::to_string(static_cast<int64_t>(dxe.OpenEventCount()) - events));
  outcome.held.push_back(std::string("debug mask protocol ") +
                         (dxe.HandlesWith(gDebugMaskProtocolGuid).empty() ? "absent" : "present"));
  outcome.held.push_back("legacy interrupt protocols " + std::to_string(protocols.size()));
  const std::optional<uint64_t> tsc = platform.PublishedTscFrequency();
  outcome.held.push_back("TSC record " + (tsc ? std::to_string(*tsc) : std::string("none")));
  for (const emu::LockBoxInfo &box : platform.LockBoxes().LockBoxes()) {
    outcome.held.push_back("lock box " + emu::FormatGuid(box.guid) + " " + std::to_string(box.length) + " bytes attr " +
                           HexUpper(box.attributes));
  }
  return outcome;
}

namespace {

// The lines of one kind from the first that differs, both sides beside each
// other; empty when the same.
std::string SideBySide(const char *what, const std::vector<std::string> &image, const std::vector<std::string> &host) {
  size_t first = 0;
  while (first < image.size() && first < host.size() && image[first] == host[first]) {
    first++;
  }
  if (first == image.size() && first == host.size()) {
    return {};
  }
  std::string text = std::string(what) + " differ from line " + std::to_string(first + 1) + " (image | host build):\n";
  const size_t end = std::min(std::max(image.size(), host.size()), first + 24);
  for (size_t i = first; i < end; i++) {
    char line[512];
    std::snprintf(line, sizeof(line), "%5zu %-60s | %s\n", i + 1, i < image.size() ? image[i].c_str() : "",
                  i < host.size() ? host[i].c_str() : "");
    text += line;
  }
  return text;
}

}  // namespace

std::string Difference(const SessionOutcome &image, const SessionOutcome &host) {
  std::string text = SideBySide("results", image.results, host.results);
  text += SideBySide("accesses", image.accesses, host.accesses);
  text += SideBySide("status code records", image.records, host.records);
  text += SideBySide("held at the end", image.held, host.held);
  return text;
}

// ---- On a platform of its own, or on one kept -------------------------------

namespace {

// Each timer read a fifth of the calibration's 1 ms wait and a little more,
// so the measured rate is within 0.6 % of the clock's.
constexpr uint64_t kCalibrationPortNs = 201'000;

void SetFuzzerClock(emu::Platform &platform) {
  platform.Virtual()->SetPortAccessCost(kCalibrationPortNs);
  platform.Virtual()->SetPauseCost(0);
}

}  // namespace

SessionOutcome RunOnNewPlatform(const FuzzSession &session, emu::sweep::Target &target) {
  emu::Platform platform(session.config);
  SetFuzzerClock(platform);
  SessionOutcome outcome = RunSession(platform, session, target);
  target.Detach();
  return outcome;
}

KeptPlatform::KeptPlatform(const std::string &image_path, std::chrono::milliseconds timeout)
    : image_(image_path, timeout) {}

KeptPlatform::~KeptPlatform() = default;

std::optional<SessionOutcome> KeptPlatform::RunImage(const FuzzSession &session) { return Run(session, image_); }

std::optional<SessionOutcome> KeptPlatform::RunHostBuild(const FuzzSession &session) {
  return Run(session, host_build_);
}

std::optional<SessionOutcome> KeptPlatform::Run(const FuzzSession &session, emu::sweep::Target &target) {
  try {
    if (platform_ == nullptr) {
      platform_ = std::make_unique<emu::Platform>(session.config);
    } else {
      platform_->Reset(session.config);
    }
  } catch (const std::exception &) {
    return std::nullopt;  // no platform is laid out like this (a HOB longer than it may be): nothing to run
  }
  SetFuzzerClock(*platform_);
  SessionOutcome outcome = RunSession(*platform_, session, target);
  target.Park();  // kept for the next session, on the platform reset then
  return outcome;
}

}  // namespace fuzz
