// The session, the sweep over its calls and the judgement of each case.
#include "Harness/Sweep/SweepEngine.h"

#include <algorithm>
#include <exception>

#include "Emulator/Common/StatusNames.h"
#include "Emulator/Dxe/ServiceNames.h"
#include "Emulator/Resume/S3Resume.h"
#include "Guid/S3BootScriptTable.h"
#include "Harness/Board/LegacyInterruptBoard.h"
#include "Harness/Peer/PeerDriver.h"
#include "Harness/Sweep/SweepRules.h"
#include "Protocol/DebugMask.h"

namespace emu::sweep {

namespace {

// Has to equal the name the call log gives this service, because ReportsBefore finds the reports
// by comparing against it.
constexpr std::string_view kReportMember = "StatusCode.ReportStatusCode";
// What a lock box message reads back when the handler never ran.
constexpr EFI_STATUS kUnanswered = ~0ull;
// The peer's one boot script write before the lock: PIRQA's routing byte.
constexpr PeerWrite kPeerWrite = {0xFDC43100, 0, 0x0B};
// The consumer's PIRQ read and write.
constexpr UINT8 kReadPirqNumber = 2;
constexpr UINT8 kWritePirqNumber = 3;
constexpr UINT8 kWritePirqValue = 0x0B;

// These steps go through the protocol pointer found after start-up, so RunSteps leaves them out
// when there is none.
bool IsConsumerStep(Step step) {
  return step == Step::kGetLocation || step == Step::kGetNumberPirqs || step == Step::kReadPirq ||
         step == Step::kWritePirq;
}

// The steps the platform itself performs: no driver code runs in them.
bool IsHostStep(Step step) { return step == Step::kPeerWrites || step == Step::kS3Resume; }

// Keeps a record's text on one line inside a problem message; characters other than the newline
// pass through unchanged.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Fills the marks in a rule's record text, so one rule can serve each status injected into its
// call. The search resumes behind the inserted value, which therefore is not scanned again for the
// same mark.
std::string Expand(std::string_view text, EFI_STATUS injected) {
  std::string out(text);
  const std::pair<std::string_view, std::string> marks[] = {{"{status}", StatusText(injected)},
                                                            {"{unanswered}", StatusText(kUnanswered)}};
  for (const auto &[mark, value] : marks) {
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size())) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

// Only a positive value needs its sign added: 3 gives "+3", 0 gives "0" and -2 gives "-2".
std::string Signed(int64_t value) { return (value > 0 ? "+" : "") + std::to_string(value); }

// The status-code reports among the first `end` calls of a session's log.
size_t ReportsBefore(const std::vector<CallRecord> &calls, size_t end) {
  // The caller must keep end within the log's size, as the iterator is advanced without a check.
  return static_cast<size_t>(std::count_if(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(end),
                                           [](const CallRecord &call) { return call.service == kReportMember; }));
}

}  // namespace

std::string StepName(Step step) {
  switch (step) {
    case Step::kStartUp:
      return "start-up";
    case Step::kPeerWrites:
      return "peer-writes";
    case Step::kReadyToLock:
      return "ready-to-lock";
    case Step::kSmmReadyToLock:
      return "smm-ready-to-lock";
    case Step::kSmmExitBootServices:
      return "smm-exit-boot-services";
    case Step::kSmmLegacyBoot:
      return "smm-legacy-boot";
    case Step::kS3Resume:
      return "s3-resume";
    case Step::kGetLocation:
      return "GetLocation";
    case Step::kGetNumberPirqs:
      return "GetNumberPirqs";
    case Step::kReadPirq:
      return "ReadPirq";
    case Step::kWritePirq:
      return "WritePirq";
  }
  return "?";
}

// The order is part of the contract. Start-up must stay first, since the code reads steps.front()
// as the entry's result, and the peer's write has to come before the lock steps. The consumer's
// calls come last and so run after the resume.
const std::vector<Step> &SessionSteps() {
  static const std::vector<Step> kSteps = {
      Step::kStartUp,       Step::kPeerWrites, Step::kReadyToLock, Step::kSmmReadyToLock, Step::kSmmExitBootServices,
      Step::kSmmLegacyBoot, Step::kS3Resume,   Step::kGetLocation, Step::kGetNumberPirqs, Step::kReadPirq,
      Step::kWritePirq,
  };
  return kSteps;
}

namespace {

// The session's steps, on a platform as its configuration made it.
void RunSteps(Platform &platform, Target &target, SessionResult &result) {
  DxeServices &dxe = platform.Dxe();
  EFI_LEGACY_INTERRUPT_PROTOCOL *protocol = nullptr;
  bool alive = true;
  for (Step step : SessionSteps()) {
    // A result is added even for a step that is then skipped, so the same index names the same
    // step in any two sessions that ran to the end, which is how Judge pairs them.
    StepResult &done = result.steps.emplace_back(StepResult{step});
    if (!alive || (IsConsumerStep(step) && protocol == nullptr)) {
      continue;
    }
    // The log's size before the step is the index of the step's first call; together with
    // call_count it marks the range DriverCalls walks.
    done.first_call = dxe.Log().Calls().size();
    const auto pages = static_cast<int64_t>(dxe.Mem().PagesHeld());
    const auto pool = static_cast<int64_t>(dxe.Mem().PoolBlocksHeld());
    const auto events = static_cast<int64_t>(dxe.OpenEventCount());
    done.ran = true;
    switch (step) {
      case Step::kStartUp:
        done.call = target.Start();
        break;
      case Step::kPeerWrites: {
        // The peer lives only inside this block, so it is already destroyed when the page, pool
        // and event counts are taken below.
        PeerDriver peer(platform);
        done.call.status = peer.RecordWrite(kPeerWrite);
        break;
      }
      case Step::kReadyToLock:
        // Raised through the target and not directly, because driver code can run in response, and
        // the target's result is what tells whether the call came back.
        done.call = target.Call([&] { return SmmCore::InstallDxeSmmReadyToLock(dxe); });
        break;
      case Step::kSmmReadyToLock:
        done.call = target.Call([&] { return platform.Smm().InstallSmmReadyToLock(); });
        break;
      case Step::kSmmExitBootServices:
        done.call = target.Call([&] { return platform.Smm().InstallSmmExitBootServices(); });
        break;
      case Step::kSmmLegacyBoot:
        done.call = target.Call([&] { return platform.Smm().InstallSmmLegacyBoot(); });
        break;
      case Step::kS3Resume: {
        (void)SuspendToS3(platform.LockBoxes(), platform.Device());  // what it cleared is the resume's to restore
        // Only the fact that something was replayed is kept; the step's own call result stays at
        // its default.
        result.replayed = static_cast<bool>(ResumeFromS3(platform.LockBoxes(), platform.Device()));
        break;
      }
      case Step::kGetLocation: {
        UINT8 bus = 0, device = 0, function = 0;
        done.call = target.Call([&] { return protocol->GetLocation(protocol, &bus, &device, &function); });
        break;
      }
      case Step::kGetNumberPirqs: {
        UINT8 count = 0;
        done.call = target.Call([&] { return protocol->GetNumberPirqs(protocol, &count); });
        break;
      }
      case Step::kReadPirq: {
        UINT8 data = 0;
        done.call = target.Call([&] { return protocol->ReadPirq(protocol, kReadPirqNumber, &data); });
        break;
      }
      case Step::kWritePirq:
        done.call = target.Call([&] { return protocol->WritePirq(protocol, kWritePirqNumber, kWritePirqValue); });
        break;
    }
    done.call_count = dxe.Log().Calls().size() - done.first_call;
    // The counts are differences over the step, converted to signed beforehand so that a step
    // which frees more than it takes gives a negative number.
    done.pages = static_cast<int64_t>(dxe.Mem().PagesHeld()) - pages;
    done.pool = static_cast<int64_t>(dxe.Mem().PoolBlocksHeld()) - pool;
    done.events = static_cast<int64_t>(dxe.OpenEventCount()) - events;
    if (!done.call.returned) {
      alive = false;  // a dead driver answers nothing more
    }
    if (step == Step::kStartUp && EFI_ERROR(done.call.status)) {
      // The core discards an image whose entry failed: nothing of it may be
      // called again. An event the platform failed to close would then call
      // freed code; the platform broke its word there, and the session
      // counts the open event rather than signal it.
      alive = false;
    }
    // Looked up once, right after start-up, and even when the entry failed, so a protocol left
    // behind by a failed entry shows in protocol_installed. The consumer steps use the first one
    // found.
    if (step == Step::kStartUp) {
      const auto protocols = LegacyInterruptProtocols(platform);
      protocol = protocols.empty() ? nullptr : protocols.front();
      result.protocol_installed = protocol != nullptr;
    }
  }
}

}  // namespace

namespace {

// Attaches the target, runs the session with the faults armed and gathers
// what it left; the caller detaches or parks the target.
void RunAttached(Platform &platform, Target &target, const std::vector<Fault> &faults, SessionResult &result) {
  // An exception becomes the result's error and goes no further, so the callers always get to
  // detach or park the target afterwards.
  try {
    if (!target.Attach(platform, &result.error)) {
      return;
    }
    // Counted from here, as the rule counts: the platform's own set-up and
    // the loading are not the session.
    platform.Dxe().Log().Clear();
    for (const Fault &fault : faults) {
      // Armed after the attach and the cleared log, so that nth counts the same calls as the
      // indexes recorded from the log.
      platform.Dxe().Faults().FailNthCall(fault.service, fault.nth, fault.status);
    }
    RunSteps(platform, target, result);
    // True only when no rule is left waiting. With an opening and a second fault both must have
    // been hit, and a session without faults reports false.
    result.fault_fired = !faults.empty() && platform.Dxe().Faults().ActiveRules() == 0;
    // Copied out because the result outlives this state: the platform is destroyed by RunSession
    // or reset by the next Run.
    result.calls = platform.Dxe().Log().Calls();
    for (const StatusCodeRecord &record : platform.StatusCode().Records()) {
      result.records.push_back(record.decoded.text);
    }
    result.tsc_published = platform.PublishedTscFrequency().has_value();
    result.debug_mask_installed = !platform.Dxe().HandlesWith(gDebugMaskProtocolGuid).empty();
    result.control_published =
        platform.Pcd().Value(gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken).value_or(0) != 0;
    for (const LockBoxInfo &info : platform.LockBoxes().LockBoxes()) {
      result.lock_boxes.push_back(info.guid);
    }
  } catch (const std::exception &e) {
    result.error = e.what();
  }
}

}  // namespace

// Uses a platform of its own, which stands until the end of the try block, so the target is
// detached while it still exists.
SessionResult RunSession(const PlatformConfig &config, Target &target, const std::vector<Fault> &faults) {
  SessionResult result;
  try {
    Platform platform(LegacyInterruptBoard(config));
    RunAttached(platform, target, faults, result);
    target.Detach();
  } catch (const std::exception &e) {
    result.error = e.what();  // no platform is laid out from this configuration
  }
  return result;
}

KeptPlatform::KeptPlatform(Target &target) : target_(target) {}

// The target must outlive this object, because it is called once more here. The body runs before
// the members are destroyed, so the platform is still there during the detach; if no platform was
// ever made, nothing was attached.
KeptPlatform::~KeptPlatform() {
  if (platform_ != nullptr) {
    target_.Detach();
  }
}

// The first call lays out the platform and later ones reset it in place. A layout that throws
// returns early with the error, before the target is attached.
SessionResult KeptPlatform::Run(const PlatformConfig &config, const std::vector<Fault> &faults) {
  SessionResult result;
  try {
    if (platform_ == nullptr) {
      platform_ = std::make_unique<Platform>(LegacyInterruptBoard(config));
    } else {
      platform_->Reset(LegacyInterruptBoard(config));  // the target was parked after the last session
    }
  } catch (const std::exception &e) {
    result.error = e.what();  // no platform is laid out from this configuration
    return result;
  }
  RunAttached(*platform_, target_, faults, result);
  // Parked only after RunAttached has gathered the results, and before the next Run resets the
  // platform beneath the target.
  target_.Park();
  return result;
}

// Turns a session's log into the list of calls that can be failed, with the counts needed to find
// each one again in a new run. It relies on the steps' ranges lying within session.calls.
std::vector<SweptCall> DriverCalls(const SessionResult &session) {
  std::vector<SweptCall> calls;
  for (const StepResult &step : session.steps) {
    if (!step.ran || IsHostStep(step.step)) {
      continue;
    }
    for (size_t i = step.first_call; i < step.first_call + step.call_count; i++) {
      const CallRecord &record = session.calls[i];
      SweptCall call;
      call.index = i;
      call.service = record.service;
      call.step = step.step;
      // Only the first GUID of a call identifies it; further ones are not compared.
      if (!record.guids.empty()) {
        call.guid = record.guids.front();
      }
      // Two calls without a GUID match each other, but a call with one never matches a call
      // without.
      auto same_service = [&](const CallRecord &other) { return other.service == record.service; };
      auto same_guid = [&](const CallRecord &other) {
        return same_service(other) &&
               (record.guids.empty() ? other.guids.empty()
                                     : !other.guids.empty() && CompareGuid(other.guids.front(), record.guids.front()));
      };
      auto begin = session.calls.begin();
      // Counted from 1 and over the whole session, host steps included, as FailNthCall needs it.
      // For the services A, B, A the call at index 2 gets 2. The count in the step is narrower: it
      // starts at the step's first call and also asks for the same GUID.
      call.nth = std::count_if(begin, begin + i + 1, same_service);
      call.nth_in_step = std::count_if(begin + step.first_call, begin + i + 1, same_guid);
      call.records_before = ReportsBefore(session.calls, i);
      // The step's last call has no successor recorded, even if a later step makes another call.
      if (i + 1 < step.first_call + step.call_count) {
        call.next_service = session.calls[i + 1].service;
      }
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

// Compares a faulted session with its baseline, corrected by what the call's rule allows, and
// collects each difference as a problem. The baseline is the session the call was listed from: for
// a path with an opening, that already contains the opening's failure. With no problems, the
// outcome's text sums up what changed instead.
CaseOutcome Judge(const SessionResult &baseline, const SessionResult &faulted, const SweptCall &call,
                  EFI_STATUS status) {
  CaseOutcome outcome{call, status};
  std::vector<std::string> problems;
  const Rule *rule = FindRule(call);
  if (rule == nullptr) {
    outcome.seen = "no rule for this call";
    return outcome;
  }
  const Expectation &expect = rule->expect;

  if (!faulted.error.empty()) {
    problems.push_back("set-up: " + faulted.error);
  }
  if (!faulted.fault_fired) {
    // The sessions should run alike up to the failed call, so the same service must stand at the
    // same index in both logs; otherwise the fault hit something else.
    problems.push_back("the call was never made");
  } else if (call.index >= faulted.calls.size() || faulted.calls[call.index].service != call.service) {
    problems.push_back("call " + std::to_string(call.index) + " was not " + call.service);
  }

  // Every step: no crash, no hang, the unfaulted answer (the entry's aside),
  // the same pages and pool but where the rule says otherwise.
  for (size_t i = 0; i < faulted.steps.size() && i < baseline.steps.size(); i++) {
    const StepResult &seen = faulted.steps[i];
    const StepResult &base = baseline.steps[i];
    const std::string name = StepName(seen.step);
    if (seen.ran && !seen.call.returned) {
      problems.push_back(name + ": " + seen.call.failure);
      continue;
    }
    // After an expected entry failure the later steps must not have run, although they ran in the
    // baseline. One that did is reported as " ran".
    const bool skipped = expect.entry_fails && seen.step != Step::kStartUp;  // the image was discarded
    if (seen.ran != (base.ran && !skipped)) {
      problems.push_back(name + (seen.ran ? " ran" : " did not run"));
      continue;
    }
    if (!seen.ran || seen.step == Step::kPeerWrites) {
      continue;  // the peer is not the driver: its answer follows from the driver's state
    }
    // A failed entry is expected to return the injected status itself; the other steps must answer
    // as in the baseline.
    const EFI_STATUS wanted = seen.step == Step::kStartUp && expect.entry_fails ? status : base.call.status;
    if (seen.call.status != wanted) {
      problems.push_back(name + " answered " + StatusText(seen.call.status) + ", not " + StatusText(wanted));
    }
    // The rule's allowances apply only to the step that holds the failed call. If the baseline
    // step took 2 pages and the rule says -1, that step must take 1, and the others must match the
    // baseline exactly.
    const bool here = seen.step == call.step;
    const int64_t pages = base.pages + (here ? expect.pages : 0);
    const int64_t pool = base.pool + (here ? expect.pool : 0);
    if (seen.pages != pages) {
      problems.push_back(name + " took " + Signed(seen.pages) + " pages, not " + Signed(pages));
    }
    if (seen.pool != pool) {
      problems.push_back(name + " took " + Signed(seen.pool) + " pool blocks, not " + Signed(pool));
    }
    const int64_t events = base.events + (here ? expect.events : 0);
    if (seen.events != events) {
      problems.push_back(name + " left " + Signed(seen.events) + " events open, not " + Signed(events));
    }
  }

  if (faulted.protocol_installed != (baseline.protocol_installed && !expect.entry_fails)) {
    problems.push_back(faulted.protocol_installed ? "the protocol is installed" : "no protocol installed");
  }
  // A value given by the rule wins over the baseline. Unlike the debug mask and control record
  // checks below, the fallback here does not turn false when the entry fails.
  const bool tsc = expect.tsc_published.value_or(baseline.tsc_published);
  if (faulted.tsc_published != tsc) {
    problems.push_back(faulted.tsc_published ? "a TSC frequency is published" : "no TSC frequency published");
  }

  const bool mask = expect.debug_mask_installed.value_or(baseline.debug_mask_installed && !expect.entry_fails);
  if (faulted.debug_mask_installed != mask) {
    problems.push_back(faulted.debug_mask_installed ? "the debug mask protocol is installed"
                                                    : "no debug mask protocol installed");
  }
  const bool control = expect.control_published.value_or(baseline.control_published && !expect.entry_fails);
  if (faulted.control_published != control) {
    problems.push_back(faulted.control_published ? "the control record's setting names a record"
                                                 : "the control record's setting is 0");
  }

  // The expected boxes are the baseline's, in order, less those the rule names as missing, and
  // none at all if the entry fails or the rule rules them out.
  std::vector<EFI_GUID> boxes;
  if (!expect.no_lock_boxes && !expect.entry_fails) {
    for (const EFI_GUID &guid : baseline.lock_boxes) {
      const bool missing = std::any_of(expect.lock_boxes_missing.begin(), expect.lock_boxes_missing.end(),
                                       [&](const EFI_GUID *g) { return CompareGuid(*g, guid); });
      if (!missing) {
        boxes.push_back(guid);
      }
    }
  }
  // The sizes are compared first because this form of std::equal reads as many elements from the
  // second list as the first one holds.
  if (boxes.size() != faulted.lock_boxes.size() ||
      !std::equal(boxes.begin(), boxes.end(), faulted.lock_boxes.begin(), CompareGuid)) {
    problems.push_back(std::to_string(faulted.lock_boxes.size()) + " lock boxes saved, not " +
                       std::to_string(boxes.size()));
  }
  // With no boxes expected there is nothing to replay, unless the rule states its own value.
  const bool replayed = expect.replayed.value_or(baseline.replayed && !expect.no_lock_boxes && !expect.entry_fails);
  if (faulted.replayed != replayed) {
    problems.push_back(faulted.replayed ? "the resume replayed the table" : "the resume replayed nothing");
  }

  // Records: the unfaulted ones less those the rule removes, and the ones it
  // adds, in order, among them; a failure changes only what is sent after
  // the call, so both are looked for from there.
  const auto after = static_cast<std::ptrdiff_t>(std::min(call.records_before, baseline.records.size()));
  std::vector<std::string> wanted = baseline.records;
  if (expect.entry_fails) {
    // The image is discarded after its start-up: nothing later is sent.
    const StepResult &start = baseline.steps.front();
    // Cuts the expected records to the number of reports made up to the end of start-up, taking
    // one record for each report call.
    wanted.resize(std::min(wanted.size(), ReportsBefore(baseline.calls, start.first_call + start.call_count)));
  }
  if (expect.record_lost) {
    if (call.records_before < wanted.size()) {
      // The records before the call number records_before, so that is also the index of the first
      // one after it: with 4 before, the fifth is dropped.
      wanted.erase(wanted.begin() + after);
    } else {
      problems.push_back("no record follows the call");
    }
  }
  std::ptrdiff_t from = after;
  // Each search begins where the last removal left off, so the rule's texts must be listed in the
  // order they were sent, and an equal record from before the call is not taken by mistake. After
  // an erase the same offset points at the record that followed.
  for (std::string_view text : expect.removed) {
    const std::string record = Expand(text, status);
    auto found =
        std::find(wanted.begin() + std::min(from, static_cast<std::ptrdiff_t>(wanted.size())), wanted.end(), record);
    if (found == wanted.end()) {
      problems.push_back("rule removes \"" + Escaped(record) + "\", which the session never sent");
    } else {
      from = found - wanted.begin();
      wanted.erase(found);
    }
  }
  std::vector<std::string> seen = faulted.records;
  from = std::min(after, static_cast<std::ptrdiff_t>(seen.size()));
  // Added records are taken out of the seen list, so what remains can be compared with the trimmed
  // baseline. With a baseline of A, B, C, a rule that removes B and adds X, and a faulted run of
  // A, X, C, both lists end as A, C.
  for (std::string_view text : expect.added) {
    const std::string record = Expand(text, status);
    auto found = std::find(seen.begin() + std::min(from, static_cast<std::ptrdiff_t>(seen.size())), seen.end(), record);
    if (found == seen.end()) {
      problems.push_back("no record \"" + Escaped(record) + "\"");
    } else {
      from = found - seen.begin();
      seen.erase(found);
    }
  }
  if (seen != wanted) {
    // Stops at the first difference or at the end of the shorter list. Both iterators cannot be at
    // their ends together, as the lists are known to differ, so each branch dereferences only an
    // iterator that points at a record.
    auto [a, b] = std::mismatch(seen.begin(), seen.end(), wanted.begin(), wanted.end());
    if (a == seen.end()) {
      problems.push_back("record \"" + Escaped(*b) + "\" missing");
    } else if (b == wanted.end()) {
      problems.push_back("record \"" + Escaped(*a) + "\" besides");
    } else {
      problems.push_back("record \"" + Escaped(*a) + "\" where \"" + Escaped(*b) + "\" was due");
    }
  }

  outcome.expected = problems.empty();
  // The problems are joined in the order the checks ran, so a fault that never fired comes ahead
  // of the differences that follow from it.
  if (!outcome.expected) {
    for (size_t i = 0; i < problems.size(); i++) {
      outcome.seen += (i == 0 ? "" : "; ") + problems[i];
    }
    return outcome;
  }
  const StepResult &start = faulted.steps.front();
  outcome.seen = "entry " + StatusText(start.call.status);
  // Signed on purpose: a faulted session with fewer records than the baseline gives a negative
  // number here.
  const int64_t gained = static_cast<int64_t>(faulted.records.size()) - static_cast<int64_t>(baseline.records.size());
  if (gained != 0) {
    outcome.seen += ", " + Signed(gained) + " records";
  }
  if (expect.pages != 0) {
    outcome.seen += ", " + Signed(expect.pages) + " pages";
  }
  if (expect.pool != 0) {
    outcome.seen += ", " + Signed(expect.pool) + " pool";
  }
  if (expect.events != 0) {
    outcome.seen += ", " + Signed(expect.events) + " events";
  }
  if (faulted.lock_boxes.size() != baseline.lock_boxes.size()) {
    outcome.seen += ", " + std::to_string(faulted.lock_boxes.size()) + " lock boxes";
  }
  if (faulted.replayed != baseline.replayed) {
    outcome.seen += faulted.replayed ? ", replayed" : ", nothing replayed";
  }
  if (faulted.tsc_published != baseline.tsc_published) {
    outcome.seen += faulted.tsc_published ? ", TSC published" : ", no TSC";
  }
  if (faulted.debug_mask_installed != baseline.debug_mask_installed) {
    outcome.seen += faulted.debug_mask_installed ? ", debug mask left" : ", no debug mask";
  }
  if (faulted.control_published != baseline.control_published) {
    outcome.seen += faulted.control_published ? ", record still named" : ", no record named";
  }
  return outcome;
}

namespace {

// An opening without a GUID accepts any call of its service in that step; one with a GUID rejects
// calls that carry none.
bool Opens(const PathOpening &opening, const SweptCall &call) {
  return call.step == opening.step && call.service == opening.service &&
         (opening.guid == nullptr || (call.guid && CompareGuid(*call.guid, *opening.guid)));
}

// Sweeps the calls of one path: each call after its opening that returns a
// status, failed with each error status of its service on top of the
// opening's failure.
void SweepPathCalls(const PlatformConfig &config, KeptPlatform &platform, const SweepPath &path,
                    const SessionResult &unfaulted, SweepReport &report) {
  // This reference stays valid because nothing else is added to report.paths before the function
  // returns.
  PathReport &done = report.paths.emplace_back(PathReport{std::string(path.name)});
  std::vector<Fault> faults;
  size_t first = 0;  // the path's own calls start here
  if (path.opening) {
    const std::vector<SweptCall> calls = DriverCalls(unfaulted);
    auto opening =
        std::find_if(calls.begin(), calls.end(), [&](const SweptCall &call) { return Opens(*path.opening, call); });
    if (opening == calls.end()) {
      done.error = "the unfaulted session makes no " + std::string(path.opening->service) + " call in " +
                   StepName(path.opening->step) + " to open it with";
      report.unexpected++;
      return;
    }
    done.opening = *opening;
    done.opening_status = path.opening->status;
    // The opening is found by step, service and GUID, but armed by its count over the whole
    // session. Sweeping starts right behind it: an opening at index 7 makes 8 the first index.
    faults.push_back(Fault{opening->service, opening->nth, path.opening->status});
    first = opening->index + 1;
  }
  // A path without an opening reuses the unfaulted session instead of running the same one again.
  const SessionResult opened = faults.empty() ? SessionResult() : platform.Run(config, faults);
  const SessionResult &session = faults.empty() ? unfaulted : opened;
  if (!session.error.empty()) {
    done.error = "set-up: " + session.error;
  } else if (!session.steps.front().call.returned) {
    done.error = "start-up did not return: " + session.steps.front().call.failure;
  } else if (!faults.empty() && !session.fault_fired) {
    done.error = "its opening call was never made";
  }
  if (!done.error.empty()) {
    // A path that cannot be set up counts as one unexpected result and adds no cases; RunSweep
    // goes on to the next path.
    report.unexpected++;
    return;
  }
  for (const SweptCall &call : DriverCalls(session)) {
    if (call.index < first) {
      continue;  // made before the opening: the unfaulted session's, swept there
    }
    // Counts the calls in the path's range, while calls_swept leaves out those whose service
    // returns no status and cases counts one for each status tried.
    done.calls_recorded++;
    if (!ServiceReturnsStatus(call.service)) {
      continue;  // a get, a TPL change: nothing to fail it with
    }
    done.calls_swept++;
    for (EFI_STATUS status : ErrorStatusesOf(call.service)) {
      // Both faults are armed together. The call's nth was counted in the session where the
      // opening had already failed, and this run repeats that session up to the call.
      std::vector<Fault> both = faults;
      both.push_back(Fault{call.service, call.nth, status});
      // Each case runs a full session on a reset platform, so one case's damage does not carry
      // over into the next.
      CaseOutcome outcome = Judge(session, platform.Run(config, both), call, status);
      outcome.path = path.name;
      report.unexpected += outcome.expected ? 0 : 1;
      report.cases.push_back(std::move(outcome));
      done.cases++;
    }
  }
}

}  // namespace

SweepReport RunSweep(const PlatformConfig &config, Target &target) { return RunSweep(config, target, SweepPaths()); }

SweepReport RunSweep(const PlatformConfig &config, Target &target, std::span<const SweepPath> paths) {
  SweepReport report;
  const auto start = std::chrono::steady_clock::now();
  // Shared by the unfaulted session and the paths' runs; its destructor detaches the target when
  // the sweep returns.
  KeptPlatform platform(target);
  const SessionResult unfaulted = platform.Run(config, {});
  if (!unfaulted.error.empty()) {
    // An error here leaves the paths unswept, since there is no baseline to judge against. Only a
    // start-up that did not return also sets start_up_died, which keeps it apart from a set-up
    // failure.
    report.error = unfaulted.error;
  } else if (!unfaulted.steps.front().call.returned) {
    report.error = "the unfaulted start-up did not return: " + unfaulted.steps.front().call.failure;
    report.start_up_died = true;
  }
  if (report.error.empty()) {
    for (const SweepPath &path : paths) {
      SweepPathCalls(config, platform, path, unfaulted, report);
    }
  }
  // Covers the unfaulted session as well, and is set even when the sweep stopped on an error.
  report.duration = std::chrono::steady_clock::now() - start;
  return report;
}

}  // namespace emu::sweep
