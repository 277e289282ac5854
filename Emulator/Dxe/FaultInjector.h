// Makes chosen boot or runtime services fail, so tests can drive the error
// paths of the code under test.
//
// A rule names a service by its table member name and the status to answer
// with, and fires either
//   - once, on the N-th call of that service counted from when the rule is set
//     (1-based), or
//   - on every call of that service that names a given GUID (the protocol of
//     HandleProtocol / LocateProtocol / Install..., the table of
//     InstallConfigurationTable, the vendor GUID of GetVariable...).
// DxeServices asks Check() before a service does anything, so a failing call
// has no effect. Services without a status result cannot be failed: setting
// such a rule, or one for an unknown name, throws std::invalid_argument.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace emu {

class FaultInjector {
 public:
  void FailNthCall(std::string_view Service, uint64_t N, EFI_STATUS Status);
  void FailCallsWithGuid(std::string_view Service, const EFI_GUID &Guid, EFI_STATUS Status);
  void Clear() { rules_.clear(); }
  size_t ActiveRules() const { return rules_.size(); }

  // Called once per service call: counts it and returns the status to fail
  // it with, if a rule fires. The first rule that fires wins.
  std::optional<EFI_STATUS> Check(std::string_view Service, std::span<const EFI_GUID> Guids);

 private:
  struct Rule {
    std::string service;
    EFI_STATUS status;
    uint64_t fail_on_call;  // 0: GUID rule
    uint64_t calls_seen;
    std::optional<EFI_GUID> guid;
  };
  static void CheckServiceName(std::string_view Service);

  std::vector<Rule> rules_;
};

}  // namespace emu
