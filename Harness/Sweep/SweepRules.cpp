// The driver's answer to each failed call, from its documented behaviour:
// the start-up order and its constructors, the boot script life cycle, the
// lock box client and the status-code sender.
#include "Harness/Sweep/SweepRules.h"

#include <array>
#include <map>
#include <string>

#include "Guid/Guids.h"
#include "Guid/S3BootScriptTable.h"
#include "Protocol/DebugMask.h"
#include "Protocol/LegacyInterrupt.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmPhases.h"
#include "Protocol/StatusCode.h"
#include "Tests/Support/Expectations.h"

namespace emu::sweep {

namespace {

using test::expect::AssertSite;
namespace site = test::expect::site;

// A status assertion at `where`: its message, then its record.
std::vector<std::string> StatusAssert(std::string_view status, const AssertSite &where) {
  return {test::expect::StatusMessage(status), test::expect::AssertLine(where)};
}

// The records of a rule in order: single records and status assertions.
std::vector<std::string> Records(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> records;
  for (const std::vector<std::string> &part : parts) {
    records.insert(records.end(), part.begin(), part.end());
  }
  return records;
}

constexpr char kSaveExit[] = "SmmLockBoxDxeLib SaveLockBox - Exit (Success)\n";
constexpr char kAttributesExit[] = "SmmLockBoxDxeLib SetLockBoxAttributes - Exit (Success)\n";

// Everything the lock sends when it saves the table and its address.
const std::vector<std::string> kLockRecords = {
    "SmmLockBoxDxeLib SaveLockBox - Enter\n",          kSaveExit,
    "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n", kAttributesExit,
    "SmmLockBoxDxeLib SaveLockBox - Enter\n",          kSaveExit,
    "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n", kAttributesExit,
};

// No lock notification, or one that stops before closing anything: the
// lock sends nothing, saves no lock box, and the resume finds no table.
Expectation NoLock(std::vector<std::string> added) {
  Expectation expect;
  expect.added = std::move(added);
  expect.removed = kLockRecords;
  expect.no_lock_boxes = true;
  expect.replayed = false;
  return expect;
}

// No lock notification's event: never created, or closed again.
Expectation NoEvent(std::vector<std::string> added) {
  Expectation expect = NoLock(std::move(added));
  expect.events = -1;
  return expect;
}

// No shared record either: its page given back (or never had), its setting
// never set, and the library goes no further.
Expectation NoRecord(std::vector<std::string> added) {
  Expectation expect = NoEvent(std::move(added));
  expect.pages = -1;
  expect.control_published = false;
  return expect;
}

// Each path opens with the first such call of the unfaulted session.
const std::vector<SweepPath> &Paths() {
  static const std::vector<SweepPath> kPaths = {
      {"unfaulted", std::nullopt},
      // The destructors run only when the install fails; which error it
      // fails with does not change what they do.
      {"install-failed", PathOpening{Step::kStartUp, "InstallMultipleProtocolInterfaces",
                                     &gEfiLegacyInterruptProtocolGuid, EFI_OUT_OF_RESOURCES}},
  };
  return kPaths;
}

const std::vector<Rule> &Rules() {
  static const std::vector<Rule> kRules = {
      // ---- Start-up ---------------------------------------------------------------
      // The debug level control's constructor returns the failed install;
      // the start-up order reports it and goes on.
      {Step::kStartUp,
       "InstallMultipleProtocolInterfaces",
       &gDebugMaskProtocolGuid,
       0,
       {.added = StatusAssert("{status}", site::kDebugLevelConstructor), .debug_mask_installed = false}},
      // Any answer but "not available yet" settles the level; with no
      // variable on this platform it stays the build default either way.
      {Step::kStartUp, "GetVariable", nullptr, 0, {}},
      // The TSC record, the pool the table installation follows: no record,
      // nothing measured or published.
      {Step::kStartUp,
       "AllocatePool",
       nullptr,
       0,
       {.added = StatusAssert("{status}", site::kTscRecordPool), .pool = -1, .tsc_published = false},
       "InstallConfigurationTable"},
      // Not checked by design: the next image measures again. The record
      // stays allocated though nobody can find it, as the design keeps it.
      {Step::kStartUp, "InstallConfigurationTable", &gTscFrequencyGuid, 0, {.tsc_published = false}},
      // A missing or silent SMM base is a DXE image: the same path.
      {Step::kStartUp, "LocateProtocol", &gEfiSmmBase2ProtocolGuid, 0, {}},
      {std::nullopt, "SmmBase2.InSmm", nullptr, 0, {}},
      // Already refused outside SMM.
      {std::nullopt, "SmmBase2.GetSmstLocation", nullptr, 0, {}},
      // The PCD protocol not found: reported, the setting reads 0, and the
      // next use looks again (and finds it): the record is still created.
      {Step::kStartUp,
       "LocateProtocol",
       &gEfiPcdProtocolGuid,
       1,
       {.added = Records({StatusAssert("{status}", site::kPcdLocate), {test::expect::AssertLine(site::kPcdFound)}})}},
      // No page for the shared record: neither published nor used.
      {Step::kStartUp, "AllocatePages", nullptr, 1, NoRecord(StatusAssert("{status}", site::kControlAllocate))},
      // The record cannot be published: its page goes back, as with no page.
      {Step::kStartUp, "Pcd.Set64", &gS3BootScriptTokenSpaceGuid, 1,
       NoRecord(StatusAssert("{status}", site::kControlPublish))},
      // No event for the lock notification: the record stays, unclosed.
      {Step::kStartUp, "CreateEvent", nullptr, 1,
       NoEvent(Records({StatusAssert("{status}", site::kNotifyEvent), {test::expect::AssertLine(site::kLockEvent)}}))},
      // The event is never told of the lock.
      {Step::kStartUp, "RegisterProtocolNotify", &gEfiDxeSmmReadyToLockProtocolGuid, 1,
       NoLock(StatusAssert("{status}", site::kNotifyRegister))},
      // Not checked: the first run would find no lock yet anyway.
      {Step::kStartUp, "SignalEvent", nullptr, 0, {}},
      {Step::kStartUp, "LocateProtocol", &gEfiDxeSmmReadyToLockProtocolGuid, 0, {}},
      // The check for an earlier instance finds none either way.
      {Step::kStartUp, "LocateProtocol", &gEfiLegacyInterruptProtocolGuid, 0, {}},
      // The driver's own install: reported, then the destructors run (the
      // boot script's first: its message, its event closed, its record
      // freed and withdrawn; then the debug mask protocol removed), and the
      // entry returns the error. The image is then discarded: no lock.
      {Step::kStartUp,
       "InstallMultipleProtocolInterfaces",
       &gEfiLegacyInterruptProtocolGuid,
       0,
       {.entry_fails = true,
        .added = Records(
            {StatusAssert("{status}", site::kInstall), {"S3BootScriptLibDeinitialize() in LegacyInterrupt module\n"}}),
        .pages = -1,
        .events = -1}},

      // ---- After the failed install: the destructors ---------------------------
      // Judged against the session whose install failed. Each failure is a
      // status assertion and the rest of the destructors still run; the
      // entry still returns the install's error, as that session's does.
      // The lock notification's event stays open; the record is freed all
      // the same.
      {Step::kStartUp,
       "CloseEvent",
       nullptr,
       1,
       {.added = StatusAssert("{status}", site::kCloseLockEvent), .events = 1}},
      // The shared record's page stays taken; its setting is still cleared.
      {Step::kStartUp, "FreePages", nullptr, 1, {.added = StatusAssert("{status}", site::kControlFree), .pages = 1}},
      // The page is freed but the setting still names it.
      {Step::kStartUp,
       "Pcd.Set64",
       &gS3BootScriptTokenSpaceGuid,
       2,
       {.added = StatusAssert("{status}", site::kControlClear), .control_published = true}},
      // The debug level destructor returns the failure, which the start-up
      // order reports; the debug mask protocol stays on the image handle.
      {Step::kStartUp,
       "UninstallMultipleProtocolInterfaces",
       &gDebugMaskProtocolGuid,
       1,
       {.added = StatusAssert("{status}", site::kDebugLevelDestructor), .debug_mask_installed = true}},

      // ---- The DXE SMM ready-to-lock ----------------------------------------------
      // The notification does not find the protocol: it closes nothing.
      {Step::kReadyToLock, "LocateProtocol", &gEfiDxeSmmReadyToLockProtocolGuid, 1, NoLock({})},
      // Each lock box operation without the communication protocol answers
      // "not started" and sends no exit message; a save that did not happen
      // leaves its attribute message to a handler that knows no such box.
      {Step::kReadyToLock,
       "LocateProtocol",
       &gEfiSmmCommunicationProtocolGuid,
       1,
       {.added = Records({StatusAssert("Not started", site::kSaveData),
                          {"SmmLockBoxDxeLib SetLockBoxAttributes - Exit (Not Found)\n"},
                          StatusAssert("Not Found", site::kDataAttributes)}),
        .removed = {kSaveExit, kAttributesExit},
        .lock_boxes_missing = {&gBootScriptDataLockBoxGuid},
        .replayed = false}},
      // Saved, but not marked restore-in-place: the table in memory, still
      // intact, is what the resume reads.
      {Step::kReadyToLock,
       "LocateProtocol",
       &gEfiSmmCommunicationProtocolGuid,
       2,
       {.added = StatusAssert("Not started", site::kDataAttributes), .removed = {kAttributesExit}}},
      {Step::kReadyToLock,
       "LocateProtocol",
       &gEfiSmmCommunicationProtocolGuid,
       3,
       {.added = Records({StatusAssert("Not started", site::kSaveHeader),
                          {"SmmLockBoxDxeLib SetLockBoxAttributes - Exit (Not Found)\n"},
                          StatusAssert("Not Found", site::kHeaderAttributes)}),
        .removed = {kSaveExit, kAttributesExit},
        .lock_boxes_missing = {&gBootScriptHeaderLockBoxGuid},
        .replayed = false}},
      {Step::kReadyToLock,
       "LocateProtocol",
       &gEfiSmmCommunicationProtocolGuid,
       4,
       {.added = StatusAssert("Not started", site::kHeaderAttributes), .removed = {kAttributesExit}}},
      // A failed exchange is reported; the handler never ran, so the message
      // reads back all ones, which the operation returns.
      {Step::kReadyToLock,
       "SmmCommunication.Communicate",
       nullptr,
       1,
       {.added = Records({StatusAssert("{status}", site::kSaveCommunicate),
                          {"SmmLockBoxDxeLib SaveLockBox - Exit ({unanswered})\n"},
                          StatusAssert("{unanswered}", site::kSaveData),
                          {"SmmLockBoxDxeLib SetLockBoxAttributes - Exit (Not Found)\n"},
                          StatusAssert("Not Found", site::kDataAttributes)}),
        .removed = {kSaveExit, kAttributesExit},
        .lock_boxes_missing = {&gBootScriptDataLockBoxGuid},
        .replayed = false}},
      {Step::kReadyToLock,
       "SmmCommunication.Communicate",
       nullptr,
       2,
       {.added = Records({StatusAssert("{status}", site::kSetAttributesCommunicate),
                          {"SmmLockBoxDxeLib SetLockBoxAttributes - Exit ({unanswered})\n"},
                          StatusAssert("{unanswered}", site::kDataAttributes)}),
        .removed = {kAttributesExit}}},
      {Step::kReadyToLock,
       "SmmCommunication.Communicate",
       nullptr,
       3,
       {.added = Records({StatusAssert("{status}", site::kSaveCommunicate),
                          {"SmmLockBoxDxeLib SaveLockBox - Exit ({unanswered})\n"},
                          StatusAssert("{unanswered}", site::kSaveHeader),
                          {"SmmLockBoxDxeLib SetLockBoxAttributes - Exit (Not Found)\n"},
                          StatusAssert("Not Found", site::kHeaderAttributes)}),
        .removed = {kSaveExit, kAttributesExit},
        .lock_boxes_missing = {&gBootScriptHeaderLockBoxGuid},
        .replayed = false}},
      {Step::kReadyToLock,
       "SmmCommunication.Communicate",
       nullptr,
       4,
       {.added = Records({StatusAssert("{status}", site::kSetAttributesCommunicate),
                          {"SmmLockBoxDxeLib SetLockBoxAttributes - Exit ({unanswered})\n"},
                          StatusAssert("{unanswered}", site::kHeaderAttributes)}),
        .removed = {kAttributesExit}}},

      // ---- Reporting, in any step -------------------------------------------------
      // The status code protocol not found: the record being sent is lost,
      // and the next one looks again.
      {std::nullopt, "LocateProtocol", &gEfiStatusCodeRuntimeProtocolGuid, 0, {.record_lost = true}},
      {std::nullopt, "StatusCode.ReportStatusCode", nullptr, 0, {.record_lost = true}},
      // A record's buffer: without pool the sender uses its local buffer.
      {std::nullopt, "AllocatePool", nullptr, 0, {}},
      // Not checked: the block the platform would not take back stays held.
      {std::nullopt, "FreePool", nullptr, 0, {.pool = 1}},
  };
  return kRules;
}

// The error statuses each service's definition lists. Services whose
// definition allows no error (SignalEvent, CloseEvent) are failed with a
// device error: a platform that breaks its word.
const std::map<std::string_view, std::vector<EFI_STATUS>, std::less<>> &StatusTable() {
  static const std::map<std::string_view, std::vector<EFI_STATUS>, std::less<>> kTable = {
      {"AllocatePages", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"FreePages", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"AllocatePool", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"FreePool", {EFI_INVALID_PARAMETER}},
      {"CreateEvent", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"SignalEvent", {EFI_DEVICE_ERROR}},
      {"CloseEvent", {EFI_DEVICE_ERROR}},
      {"RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"LocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"HandleProtocol", {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER}},
      {"InstallMultipleProtocolInterfaces", {EFI_ALREADY_STARTED, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"UninstallMultipleProtocolInterfaces", {EFI_INVALID_PARAMETER}},
      {"InstallConfigurationTable", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"GetVariable",
       {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION,
        EFI_UNSUPPORTED}},
      {"Pcd.Set8", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"Pcd.Set16", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"Pcd.Set32", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"Pcd.Set64", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"Pcd.SetPtr", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"Pcd.SetBool", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"StatusCode.ReportStatusCode", {EFI_DEVICE_ERROR}},
      {"SmmBase2.InSmm", {EFI_INVALID_PARAMETER}},
      {"SmmBase2.GetSmstLocation", {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}},
      {"SmmCommunication.Communicate", {EFI_INVALID_PARAMETER, EFI_BAD_BUFFER_SIZE, EFI_ACCESS_DENIED}},
  };
  return kTable;
}

// Where a service's definition is not in the table: the three failures
// every service can meet on a real machine.
constexpr std::array<EFI_STATUS, 3> kFallbackStatuses = {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_DEVICE_ERROR};

bool Matches(const Rule &rule, const SweptCall &call) {
  if (rule.step && *rule.step != call.step) {
    return false;
  }
  if (rule.service != call.service) {
    return false;
  }
  if (rule.guid != nullptr && (!call.guid || !CompareGuid(*rule.guid, *call.guid))) {
    return false;
  }
  if (!rule.followed_by.empty() && rule.followed_by != call.next_service) {
    return false;
  }
  return rule.nth_in_step == 0 || rule.nth_in_step == call.nth_in_step;
}

}  // namespace

const Rule *FindRule(const SweptCall &call) {
  for (const Rule &rule : Rules()) {
    if (Matches(rule, call)) {
      return &rule;
    }
  }
  return nullptr;
}

std::span<const SweepPath> SweepPaths() { return Paths(); }

std::span<const EFI_STATUS> ErrorStatusesOf(std::string_view service) {
  const auto &table = StatusTable();
  auto found = table.find(service);
  if (found == table.end()) {
    return kFallbackStatuses;
  }
  return found->second;
}

}  // namespace emu::sweep
