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
  Rules_.push_back(Rule{std::string(Service), Status, N, 0, std::nullopt});
}

void FaultInjector::FailCallsWithGuid(std::string_view Service, const EFI_GUID &Guid, EFI_STATUS Status) {
  CheckServiceName(Service);
  Rules_.push_back(Rule{std::string(Service), Status, 0, 0, Guid});
}

std::optional<EFI_STATUS> FaultInjector::Check(std::string_view Service, std::span<const EFI_GUID> Guids) {
  std::optional<EFI_STATUS> Result;
  // Every counting rule of this service sees the call, whichever rule fires.
  for (auto It = Rules_.begin(); It != Rules_.end();) {
    if (It->Service != Service) {
      ++It;
      continue;
    }
    if (It->Guid.has_value()) {
      for (const EFI_GUID &G : Guids) {
        if (!Result && CompareGuid(G, *It->Guid)) {
          Result = It->Status;
        }
      }
      ++It;
      continue;
    }
    It->CallsSeen++;
    if (It->CallsSeen == It->FailOnCall) {
      if (!Result) {
        Result = It->Status;
      }
      It = Rules_.erase(It);  // a count rule fires once
      continue;
    }
    ++It;
  }
  return Result;
}

}  // namespace emu
