// Driver dispatch order; see Dispatcher.h.
#include "Emulator/Volume/Dispatcher.h"

#include "Emulator/Common/GuidText.h"

namespace emu {

namespace {

// Starts drivers in passes, each driver together with those that asked to run just before or after
// its file, until a pass finds nothing ready; what is left over gets a reason. This class holds
// the state the passes share: which drivers have started and in what order. It keeps references to
// the caller's list and callback, so both must outlive it and the list must not change while
// drivers start.
class Run {
 public:
  Run(const std::vector<DispatchDriver> &drivers, const std::function<void(size_t)> &start)
      : drivers_(drivers), start_(start), started_(drivers.size(), false) {}

  // Starts the driver, with the BEFORE drivers of its file ahead of it and
  // the AFTER ones behind.
  void StartWithNeighbours(size_t index) {
    // Marked before any neighbour is looked at, so drivers that name each other, or themselves,
    // cannot recurse for ever.
    started_[index] = true;
    StartOrdered(DepexKind::kBefore, drivers_[index].file);
    // Neighbours bring their own neighbours: if B is BEFORE A and C is AFTER B, starting A gives
    // the order B, C, A.
    start_(index);
    order_.push_back(index);
    StartOrdered(DepexKind::kAfter, drivers_[index].file);
  }

  bool Started(size_t index) const { return started_[index]; }
  std::vector<size_t> TakeOrder() { return std::move(order_); }

 private:
  void StartOrdered(DepexKind kind, const EFI_GUID &file) {
    for (size_t i = 0; i < drivers_.size(); i++) {
      const std::optional<Depex> &depex = drivers_[i].depex;
      // The mark is read afresh for each driver, since the recursion below may have started later
      // ones.
      if (!started_[i] && depex && depex->kind == kind && CompareGuid(depex->target, file)) {
        StartWithNeighbours(i);
      }
    }
  }

  const std::vector<DispatchDriver> &drivers_;
  const std::function<void(size_t)> &start_;
  std::vector<bool> started_;
  std::vector<size_t> order_;
};

// BEFORE and AFTER drivers start only as neighbours, and nothing here starts one marked SOR or one
// without an expression.
bool Schedulable(const DispatchDriver &driver) {
  return driver.depex && driver.depex->kind == DepexKind::kExpression && !driver.depex->schedule_on_request;
}

std::string WhyNotStarted(const DispatchDriver &driver, const ProtocolPresent &present) {
  if (!driver.depex) {
    return "has no dependency expression, so waits for every architectural protocol";
  }
  const Depex &depex = *driver.depex;
  switch (depex.kind) {
    case DepexKind::kBefore:
      return "waits to start before file " + FormatGuid(depex.target) + ", which never started";
    case DepexKind::kAfter:
      return "waits to start after file " + FormatGuid(depex.target) + ", which never started";
    case DepexKind::kExpression:
      break;
  }
  if (depex.schedule_on_request) {
    return "waits to be scheduled on request";
  }
  // Asked after the last pass, so it reflects all that the started drivers installed.
  const DepexWait wait = AwaitedProtocols(depex, present);
  if (wait.protocols.empty()) {
    return "its dependency expression is false";
  }
  // A single name reads the same whether `together` is set or not.
  if (wait.protocols.size() == 1) {
    return "waits for protocol " + FormatGuid(wait.protocols[0]);
  }
  std::string list;
  for (const EFI_GUID &guid : wait.protocols) {
    list += (list.empty() ? "" : ", ") + FormatGuid(guid);
  }
  return (wait.together ? "waits for all of protocols " : "waits for one of protocols ") + list;
}

}  // namespace

DispatchReport Dispatch(const std::vector<DispatchDriver> &drivers, const ProtocolPresent &present,
                        const std::function<void(size_t)> &start) {
  Run run(drivers, start);
  for (;;) {
    // The pass decides on what was installed when it began; drivers started
    // in it are seen by the next.
    std::vector<size_t> ready;
    for (size_t i = 0; i < drivers.size(); i++) {
      if (!run.Started(i) && Schedulable(drivers[i]) && EvaluateDepex(*drivers[i].depex, present)) {
        ready.push_back(i);
      }
    }
    // Each pass that goes on starts at least one driver and none starts twice, so the loop ends.
    // If driver 0 needs a protocol that driver 1 installs, the first pass starts 1 and the second
    // starts 0.
    if (ready.empty()) {
      break;
    }
    for (size_t i : ready) {
      if (!run.Started(i)) {
        run.StartWithNeighbours(i);
      }
    }
  }
  DispatchReport report;
  report.order = run.TakeOrder();
  for (size_t i = 0; i < drivers.size(); i++) {
    if (!run.Started(i)) {
      report.not_started.push_back(NotStarted{i, WhyNotStarted(drivers[i], present)});
    }
  }
  return report;
}

}  // namespace emu
