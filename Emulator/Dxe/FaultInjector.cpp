// Fault rules of the emulated firmware core.
#include "Emulator/Dxe/FaultInjector.h"

#include <stdexcept>

#include "Emulator/Dxe/ServiceNames.h"

namespace emu {

void FaultInjector::CheckServiceName(std::string_view Service) {
  if (!IsServiceName(Service)) {
    throw std::invalid_argument("no boot or runtime service is called " + std::string(Service));
  }
  if (!ServiceReturnsStatus(Service)) {
    throw std::invalid_argument(std::string(Service) + " returns no status and cannot be failed");
  }
}

void FaultInjector::FailNthCall(std::string_view Service, uint64_t N, EFI_STATUS Status) {
  CheckServiceName(Service);
  if (N == 0) {
    throw std::invalid_argument("calls are counted from 1");
  }
  rules_.push_back(Rule{std::string(Service), Status, N, 0, std::nullopt});
}

void FaultInjector::FailCallsWithGuid(std::string_view Service, const EFI_GUID &Guid, EFI_STATUS Status) {
  CheckServiceName(Service);
  rules_.push_back(Rule{std::string(Service), Status, 0, 0, Guid});
}

std::optional<EFI_STATUS> FaultInjector::Check(std::string_view Service, std::span<const EFI_GUID> Guids) {
  if (rules_.empty()) {
    return std::nullopt;  // every call of an unfaulted platform passes here
  }
  std::optional<EFI_STATUS> result;
  // Every counting rule of this service sees the call, whichever rule fires.
  for (auto it = rules_.begin(); it != rules_.end();) {
    if (it->service != Service) {
      ++it;
      continue;
    }
    if (it->guid.has_value()) {
      for (const EFI_GUID &g : Guids) {
        if (!result && CompareGuid(g, *it->guid)) {
          result = it->status;
        }
      }
      ++it;
      continue;
    }
    it->calls_seen++;
    if (it->calls_seen == it->fail_on_call) {
      if (!result) {
        result = it->status;
      }
      it = rules_.erase(it);  // a count rule fires once
      continue;
    }
    ++it;
  }
  return result;
}

}  // namespace emu
