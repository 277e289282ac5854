// The fault sweep runs its sessions on one platform, reset to each
// session's configuration, with the target parked on it in between
// (sweep::KeptPlatform). Nothing a session leaves there may reach the next:
// a handful of sessions, unfaulted and faulted on both paths, on more than
// one board, each run once on a platform made for it alone (RunSession) and
// then on the kept platform after sessions of every other kind and after
// itself, must end the same in every part of their result.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"
#include "Harness/Sweep/SweepEngine.h"
#include "Tests/Support/SegmentMap.h"

namespace test {

struct SweepCase {
  const char *name;
  emu::PlatformConfig config;
  std::vector<emu::sweep::Fault> faults;
};

// Different boards and different ways through the session: the driver's
// record page refused, its install failed (the destructors run) and then
// the destructor's FreePages too, the lock box message refused at the
// lock, no status code protocol, and the second series with segment 0
// decoded at a second address too (a window the image host maps for that
// board alone). The virtual clock: every run the same.
inline std::vector<SweepCase> KeptSweepCases() {
  using emu::sweep::Fault;
  const emu::PlatformConfig board = {.clock = emu::ClockKind::Virtual};
  emu::PlatformConfig quiet = board;
  quiet.status_code_protocol = false;
  emu::PlatformConfig alias = board;
  alias.lpc_device_id = 0x9D41;
  alias.mmcfg_table = SegmentMapBytes(144, 8, 0x00FF, {0xC0000000, 0, 0, 0, 0, 0, 0, 0}, 272);
  alias.ecam_alias = 0xC0000000;
  const Fault install{"InstallMultipleProtocolInterfaces", 2, EFI_OUT_OF_RESOURCES};
  return {
      {"unfaulted", board, {}},
      {"AllocatePages:1", board, {{"AllocatePages", 1, EFI_OUT_OF_RESOURCES}}},
      {"install failed", board, {install}},
      {"install failed, FreePages:1", board, {install, {"FreePages", 1, EFI_NOT_FOUND}}},
      {"Communicate:1", board, {{"SmmCommunication.Communicate", 1, EFI_INVALID_PARAMETER}}},
      {"no status code protocol", quiet, {}},
      {"second series, ECAM alias", alias, {}},
  };
}

// The first part of two sessions' results that differs, both sides
// ("calls[12]: AllocatePool | FreePool"); empty when none does.
inline std::string SessionDifference(const emu::sweep::SessionResult &a, const emu::sweep::SessionResult &b) {
  auto guids = [](const std::vector<EFI_GUID> &list) {
    std::string text;
    for (const EFI_GUID &guid : list) {
      text += " " + emu::FormatGuid(guid);
    }
    return text;
  };
  auto call = [&](const std::vector<emu::CallRecord> &calls, size_t i) {
    return i < calls.size() ? calls[i].service + guids(calls[i].guids) : std::string("(none)");
  };
  auto step = [](const std::vector<emu::sweep::StepResult> &steps, size_t i) {
    if (i >= steps.size()) {
      return std::string("(none)");
    }
    const emu::sweep::StepResult &s = steps[i];
    return emu::sweep::StepName(s.step) + (s.ran ? " ran" : " did not run") +
           (s.call.returned ? " returned " : " did not return (" + s.call.failure + ") ") +
           emu::StatusText(s.call.status) + ", calls " + std::to_string(s.first_call) + "+" +
           std::to_string(s.call_count) + ", pages " + std::to_string(s.pages) + ", pool " + std::to_string(s.pool) +
           ", events " + std::to_string(s.events);
  };
  auto record = [](const std::vector<std::string> &records, size_t i) {
    return i < records.size() ? records[i] : std::string("(none)");
  };
  auto holdings = [&](const emu::sweep::SessionResult &r) {
    return std::string("protocol ") + (r.protocol_installed ? "1" : "0") + ", TSC " + (r.tsc_published ? "1" : "0") +
           ", debug mask " + (r.debug_mask_installed ? "1" : "0") + ", control " + (r.control_published ? "1" : "0") +
           ", replayed " + (r.replayed ? "1" : "0") + ", fault fired " + (r.fault_fired ? "1" : "0") + ", lock boxes" +
           guids(r.lock_boxes);
  };
  if (a.error != b.error) {
    return "error: " + a.error + " | " + b.error;
  }
  for (size_t i = 0; i < std::max(a.calls.size(), b.calls.size()); i++) {
    if (call(a.calls, i) != call(b.calls, i)) {
      return "calls[" + std::to_string(i) + "]: " + call(a.calls, i) + " | " + call(b.calls, i);
    }
  }
  for (size_t i = 0; i < std::max(a.steps.size(), b.steps.size()); i++) {
    if (step(a.steps, i) != step(b.steps, i)) {
      return "steps[" + std::to_string(i) + "]: " + step(a.steps, i) + " | " + step(b.steps, i);
    }
  }
  for (size_t i = 0; i < std::max(a.records.size(), b.records.size()); i++) {
    if (record(a.records, i) != record(b.records, i)) {
      return "records[" + std::to_string(i) + "]: " + record(a.records, i) + " | " + record(b.records, i);
    }
  }
  if (holdings(a) != holdings(b)) {
    return holdings(a) + " | " + holdings(b);
  }
  return "";
}

// The order in which `count` sessions run on a kept platform: forwards,
// then backwards with each twice in a row, so every session follows
// sessions of other kinds, and itself.
inline std::vector<size_t> KeptRunOrder(size_t count) {
  std::vector<size_t> order;
  for (size_t i = 0; i < count; i++) {
    order.push_back(i);
  }
  for (size_t i = count; i-- > 0;) {
    order.insert(order.end(), {i, i});
  }
  return order;
}

// Each case on a platform of its own, then on one kept platform forwards,
// then backwards with each case twice in a row: every session follows
// sessions of other kinds, and itself.
inline void ExpectKeptSessionsMatchFresh(emu::sweep::Target &target) {
  const std::vector<SweepCase> cases = KeptSweepCases();
  std::vector<emu::sweep::SessionResult> fresh;
  for (const SweepCase &c : cases) {
    fresh.push_back(emu::sweep::RunSession(c.config, target, c.faults));
    ASSERT_EQ(fresh.back().error, "") << c.name;
    ASSERT_TRUE(fresh.back().steps.front().call.returned) << c.name;
    ASSERT_EQ(fresh.back().fault_fired, !c.faults.empty()) << c.name;
  }
  // The cases are sessions of different kinds, so a session that kept
  // something of the one before it has something to show.
  for (size_t i = 0; i < cases.size(); i++) {
    for (size_t j = i + 1; j < cases.size(); j++) {
      EXPECT_NE(SessionDifference(fresh[i], fresh[j]), "") << cases[i].name << " and " << cases[j].name;
    }
  }
  const std::vector<size_t> order = KeptRunOrder(cases.size());
  emu::sweep::KeptPlatform kept(target);
  for (size_t n = 0; n < order.size(); n++) {
    const size_t i = order[n];
    const emu::sweep::SessionResult session = kept.Run(cases[i].config, cases[i].faults);
    EXPECT_EQ(SessionDifference(session, fresh[i]), "")
        << cases[i].name << ", run " << n + 1 << " on the kept platform (kept | fresh)";
  }
}

}  // namespace test
