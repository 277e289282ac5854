// What the driver does when one of its calls fails, as a table of rules
// keyed by the step, the service, the GUID it names and its count among
// such calls in the step; and the error statuses each service may answer.
//
// An expectation says how the faulted session differs from the session of
// its path ("unfaulted" below): the unfaulted session, or on the path a
// failed install opens, the session with that failure alone. Record texts
// are the console's, "{status}" standing for the injected status and
// "{unanswered}" for the all-ones status a lock box message carries back
// when the handler never ran.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harness/Sweep/SweepEngine.h"

namespace emu::sweep {

struct Expectation {
  // The entry point returns the injected status: nothing stays installed
  // and the image is discarded, so nothing after its start-up happens.
  bool entry_fails = false;
  std::vector<std::string> added;            // records sent besides the unfaulted ones, in order
  std::vector<std::string> removed;          // unfaulted records not sent
  bool record_lost = false;                  // the record the call was sending never arrives
  int64_t pages = 0;                         // pages held after the failing step, beside the unfaulted run
  int64_t pool = 0;                          // pool blocks likewise
  int64_t events = 0;                        // open events likewise
  std::optional<bool> tsc_published;         // none: as unfaulted
  std::optional<bool> debug_mask_installed;  // none: as unfaulted, and removed when the entry fails
  std::optional<bool> control_published;     // likewise for the control record's setting
  bool no_lock_boxes = false;                // the lock saves nothing
  std::vector<const EFI_GUID *> lock_boxes_missing;
  std::optional<bool> replayed;  // none: as unfaulted
};

struct Rule {
  std::optional<Step> step;  // none: any step
  std::string_view service;
  const EFI_GUID *guid;  // null: any
  unsigned nth_in_step;  // 0: any
  Expectation expect;
  std::string_view followed_by = {};  // the driver's next call is this service; empty: any
};

// The first rule that matches, or null.
const Rule *FindRule(const SweptCall &call);

// The paths swept: the unfaulted session, then the one where the driver's
// install of its protocol fails and the library destructors run.
std::span<const SweepPath> SweepPaths();

// The error statuses the service may answer, as each is swept.
std::span<const EFI_STATUS> ErrorStatusesOf(std::string_view service);

}  // namespace emu::sweep
