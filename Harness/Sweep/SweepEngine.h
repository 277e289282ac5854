// The fault sweep: every service call a driver makes in one session on the
// emulated platform, failed one at a time.
//
// A session is the driver's life on a Platform as its configuration makes
// it, in a fixed order of steps: start-up, a peer driver's boot script
// write (the peer's calls are not the driver's and are not swept), the DXE
// SMM ready-to-lock, the three SMM phases, S3 suspend and resume, and the
// four operations of the legacy interrupt protocol. A start-up that
// returns an error ends the session: the core discards an image whose
// entry failed, so none of its code runs again (what it left behind, an
// open event or a protocol, is counted).
//
// The sweep runs the session once unfaulted and keeps the driver's calls
// (boot and runtime services, and the platform protocol members of
// ServiceNames.h); then, for each call that returns a status and each error
// status its service may answer (SweepRules.h), it runs the session again
// with that one call failed (the N-th call of its service, as `efi-run
// --fail SERVICE:N=STATUS` does) and judges the outcome against the rule
// for that call: no crash or hang, the entry's status, the
// status-code records gained and lost, the pages, pool and open events each
// step took, the lock boxes saved, whether the resume replays the table, and
// whether the debug mask protocol and the boot script record's setting stay.
//
// Some calls run only after another call failed: when the driver's install
// fails, the library destructors run. Each such way through the session is
// a path, opened by one call of the unfaulted session failing in every run
// of the path; the path's session is recorded with that failure alone, and
// each call after the opening one is swept as above, two calls failed: the
// opening one and it, judged against the path's session.
//
// Every session of a sweep runs on one platform, reset to the session's
// configuration before it (Platform::Reset), with the target parked on it
// in between: a session there ends exactly as on a platform made for it
// alone, without a platform, windows and an image mapping made and torn
// down per case.
//
// What runs the driver is a Target: the real image under the runner's guard
// (Harness/Runner/ImageSweep.h), or the host build called directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Dxe/CallLog.h"
#include "Emulator/Platform/Platform.h"

namespace emu::sweep {

enum class Step {
  kStartUp,
  kPeerWrites,
  kReadyToLock,
  kSmmReadyToLock,
  kSmmExitBootServices,
  kSmmLegacyBoot,
  kS3Resume,
  kGetLocation,
  kGetNumberPirqs,
  kReadPirq,
  kWritePirq,
};
// As the runner's option or the protocol member is called ("ready-to-lock",
// "ReadPirq").
std::string StepName(Step step);
// The steps of a session, in order.
const std::vector<Step> &SessionSteps();

// What became of one call into the driver.
struct TargetCall {
  bool returned = true;
  std::string failure;  // why it did not return (a fault, a hang)
  EFI_STATUS status = EFI_SUCCESS;
};

class Target {
 public:
  virtual ~Target() = default;
  // Puts a fresh instance of the driver on the platform; false and a
  // one-line reason when it cannot. After a Park the platform is the one
  // the target was parked on, reset since: what the target kept there (an
  // image host and its loaded image) may be put back as new instead of
  // made again.
  virtual bool Attach(Platform &platform, std::string *error) = 0;
  virtual TargetCall Start() = 0;
  virtual TargetCall Call(const std::function<EFI_STATUS()> &body) = 0;
  // Before the platform goes: nothing of the target stays on it.
  virtual void Detach() = 0;
  // Before the platform is reset for the next session, which attaches the
  // target to it again; a Detach follows the last one, before the platform
  // goes. A target that keeps nothing detaches.
  virtual void Park() { Detach(); }
};

struct Fault {
  std::string service;
  uint64_t nth = 1;  // the N-th call of the service in the session
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

struct StepResult {
  Step step;
  bool ran = false;
  TargetCall call;
  size_t first_call = 0;  // index in the call log of the step's first call
  size_t call_count = 0;
  int64_t pages = 0;   // pages held after the step, less those before it
  int64_t pool = 0;    // pool blocks likewise
  int64_t events = 0;  // open events likewise
};

struct SessionResult {
  std::string error;  // the session could not be set up
  std::vector<CallRecord> calls;
  std::vector<StepResult> steps;
  std::vector<std::string> records;  // console text of each status-code record
  bool protocol_installed = false;
  bool tsc_published = false;
  bool debug_mask_installed = false;  // the debug mask protocol is on a handle at the end
  bool control_published = false;     // the boot script control record's setting names one
  std::vector<EFI_GUID> lock_boxes;
  bool replayed = false;  // the resume replayed the saved table
  bool fault_fired = false;
};

// One session on a platform made for it alone, of the board's
// configuration over `config`. The faults fire each on its own count;
// `fault_fired` when all of them did.
SessionResult RunSession(const PlatformConfig &config, Target &target, const std::vector<Fault> &faults);

// One platform for a run of sessions of one target: each session is run on
// it reset to the board's configuration over the session's `config`, the
// target parked on it in between, and ends as RunSession ends it.
class KeptPlatform {
 public:
  explicit KeptPlatform(Target &target);
  ~KeptPlatform();  // detaches the target before the platform goes
  KeptPlatform(const KeptPlatform &) = delete;
  KeptPlatform &operator=(const KeptPlatform &) = delete;

  // A configuration no platform is laid out from is the session's set-up
  // error; the platform then stands as it was.
  SessionResult Run(const PlatformConfig &config, const std::vector<Fault> &faults);

 private:
  Target &target_;
  std::unique_ptr<Platform> platform_;  // made by the first session whose configuration lays out
};

// One of the driver's calls in a session.
struct SweptCall {
  size_t index = 0;  // in the session's call log
  std::string service;
  Step step = Step::kStartUp;
  std::optional<EFI_GUID> guid;
  uint64_t nth = 0;           // the call's count among the calls of its service in the session
  unsigned nth_in_step = 0;   // ... among the calls of its service and GUID in its step
  size_t records_before = 0;  // status-code records the driver sent before the call
  std::string next_service;   // the driver's next call in the step, if any
};

// A way through the session: the unfaulted session itself (no opening), or
// the one that the failure of a call of the unfaulted session opens. That
// call is found there by its step, service and GUID (the first such call).
struct PathOpening {
  Step step = Step::kStartUp;
  std::string_view service;
  const EFI_GUID *guid = nullptr;  // null: any
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};

struct SweepPath {
  std::string_view name;  // "unfaulted", "install-failed"
  std::optional<PathOpening> opening;
};

struct CaseOutcome {
  SweptCall call;  // its index and counts are those of the path's session
  EFI_STATUS status = EFI_SUCCESS;
  bool expected = false;
  std::string seen;  // what happened, or for an unexpected case what differed
  std::string path;  // the name of the path the call is on
};

struct PathReport {
  std::string name;
  std::optional<SweptCall> opening;  // as the unfaulted session made it
  EFI_STATUS opening_status = EFI_SUCCESS;
  std::string error;          // the path could not be swept: an unexpected outcome
  size_t calls_recorded = 0;  // the driver's calls the path adds (after its opening)
  size_t calls_swept = 0;     // of those, the ones with a status to fail
  size_t cases = 0;
};

struct SweepReport {
  std::string error;              // the unfaulted session failed: nothing swept
  bool start_up_died = false;     // ... because its start-up did not return
  std::vector<PathReport> paths;  // in the order swept, the unfaulted session first
  std::vector<CaseOutcome> cases;
  size_t unexpected = 0;
  std::chrono::nanoseconds duration{0};
};

// The driver's calls in a session (the peer's left out).
std::vector<SweptCall> DriverCalls(const SessionResult &session);

// The paths of SweepRules.h, or those given, every session on one
// KeptPlatform. The unfaulted session runs first either way: the openings
// are found in it.
SweepReport RunSweep(const PlatformConfig &config, Target &target);
SweepReport RunSweep(const PlatformConfig &config, Target &target, std::span<const SweepPath> paths);

// Judges one faulted session against the session of the call's path.
CaseOutcome Judge(const SessionResult &baseline, const SessionResult &faulted, const SweptCall &call,
                  EFI_STATUS status);

}  // namespace emu::sweep
