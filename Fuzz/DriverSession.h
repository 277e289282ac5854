// One fuzz input as a platform and a session of the driver on it, and what
// one build of the driver made of that session.
//
// The input chooses what the earlier boot phases and the other drivers left
// behind (the HOB list, the DebugMessageConfig variable and the readiness of
// the variable service, the segment map setting, the LPC Device ID, the PIRQ
// routes, a TSC record already published), which service calls fail and how
// the SMM communication protocol answers, and then the steps after start-up:
// a peer's boot script writes, the ready-to-lock and SMM phases, S3 suspend
// and resume, lock boxes replaced with data of another length, and the
// protocol's calls with their arguments.
//
// A target is the build that runs the session: the real image under the
// runner's guard, or the host build called directly (the fault sweep's
// targets). Both run the same decoded session on platforms built from the
// same configuration, so every record they leave must be the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Emulator/Smm/SmmCommunication.h"
#include "Harness/Peer/PeerDriver.h"
#include "Harness/Runner/ImageSweep.h"
#include "Harness/Sweep/HostBuildTarget.h"

namespace fuzz {

enum class Op : uint8_t {
  kPeerWrite,
  kReadyToLock,
  kSmmReadyToLock,
  kSmmExitBootServices,
  kSmmLegacyBoot,
  kS3SuspendResume,
  kReplaceLockBox,
  kGetLocation,
  kGetNumberPirqs,
  kReadPirq,
  kWritePirq,
  kCount,
};

struct SessionStep {
  Op op = Op::kGetLocation;
  emu::PeerWrite write;       // kPeerWrite
  uint8_t pirq = 0;           // kReadPirq, kWritePirq
  uint8_t value = 0;          // kWritePirq
  uint8_t lock_box = 0;       // kReplaceLockBox: which of the driver's lock boxes
  std::vector<uint8_t> data;  // kReplaceLockBox: its new content
};

struct ServiceFault {
  const char *service;
  uint64_t nth;
  EFI_STATUS status;
};

struct FuzzSession {
  emu::PlatformConfig config;
  std::vector<ServiceFault> faults;
  std::optional<emu::CommunicateFault> communicate_fault;
  std::vector<SessionStep> steps;
};

// Throws std::invalid_argument when a service the sessions may fail cannot
// be failed (a name the platform does not know, or one without a status).
void CheckFaultServices();

// Any bytes make a session; the same bytes always the same one.
FuzzSession DecodeSession(std::span<const uint8_t> input);

// What a build did: one line per step's result, the device model's access
// log (without the instructions' places), the status-code records' console
// text, and what the platform holds at the end.
struct SessionOutcome {
  std::vector<std::string> results;
  std::vector<std::string> accesses;
  std::vector<std::string> records;
  std::vector<std::string> held;
  std::string died;  // the build faulted or hung in this step: nothing compared past it
};

// Runs the session on `platform` (fresh, or reset to the session's
// configuration) with `target` attached: the real image (ImageTarget) or
// the host build (sweep::HostBuildTarget). The caller detaches or parks the
// target afterwards.
SessionOutcome RunSession(emu::Platform &platform, const FuzzSession &session, emu::sweep::Target &target);

// The first place where two outcomes differ, as both sides' lines from
// there, side by side; empty when they agree.
std::string Difference(const SessionOutcome &image, const SessionOutcome &host);

// Runs the session on a platform made from its configuration, on the
// virtual clock set as the fuzzer sets it: the TSC calibration's 1 ms wait
// five timer reads long, and the pause hint costing nothing (the image's
// runs natively, the host build's is a call into the model; if either moved
// time, the two builds would measure different TSC rates). Throws what the
// platform throws for a configuration no platform can be laid out from.
SessionOutcome RunOnNewPlatform(const FuzzSession &session, emu::sweep::Target &target);

// One platform for many sessions, each run on it reset to the session's
// configuration (clock set as RunOnNewPlatform sets it), with the real
// image's host kept on it and the image rewound: a session's outcome is the
// one RunOnNewPlatform gives, without a platform, windows and an image
// mapping made and unmade for it. The image and the host build take turns
// on the one platform.
class KeptPlatform {
 public:
  KeptPlatform(const std::string &image_path, std::chrono::milliseconds timeout);
  ~KeptPlatform();
  KeptPlatform(const KeptPlatform &) = delete;
  KeptPlatform &operator=(const KeptPlatform &) = delete;

  // None when no platform is laid out from the session's configuration
  // (what the platform refuses); the platform then stands as it was.
  std::optional<SessionOutcome> RunImage(const FuzzSession &session);
  std::optional<SessionOutcome> RunHostBuild(const FuzzSession &session);

 private:
  std::optional<SessionOutcome> Run(const FuzzSession &session, emu::sweep::Target &target);

  std::unique_ptr<emu::Platform> platform_;  // made by the first session whose configuration lays out
  emu::ImageTarget image_;                   // after the platform: its host goes first
  emu::sweep::HostBuildTarget host_build_;
};

}  // namespace fuzz
