// The order in which a volume's drivers start, as the DXE dispatcher
// decides it: in passes, each pass starting every waiting driver whose
// dependency expression holds, in volume order, until a pass starts none.
// A driver with BEFORE or AFTER starts right before or right after the file
// it names, when that one starts; one with SOR waits to be scheduled on
// request, which nothing on this platform asks for; one with no expression
// at all waits for every architectural protocol of the core, which this
// platform does not install.
//
// Pure: the caller says what is installed and does the starting.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Volume/Depex.h"

namespace emu {

struct DispatchDriver {
  std::string name;
  EFI_GUID file{};
  std::optional<Depex> depex;  // nullopt: the file has no depex section
};

struct NotStarted {
  size_t index;        // into the drivers given
  std::string reason;  // "waits for protocol <GUID>", ...
};

struct DispatchReport {
  std::vector<size_t> order;            // indices, in the order they were started
  std::vector<NotStarted> not_started;  // in volume order
};

// Starts drivers through `start` (called once for each, in order) and says
// which never started and why.
DispatchReport Dispatch(const std::vector<DispatchDriver> &drivers, const ProtocolPresent &present,
                        const std::function<void(size_t)> &start);

}  // namespace emu
