// The record of what the code under test asked of the emulated firmware core.
//
// DxeServices appends one CallRecord per call that comes in through the
// boot or runtime services tables or through a member of the platform's
// protocols ("Pcd.Set64", ServiceNames.h; host-side helpers are not logged), notes
// the services that are not emulated, and notes caller bugs the core
// tolerates but a test should see (RestoreTPL to a higher level, FreePool of
// a pointer that was never allocated...). Tests read and clear it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace emu {

struct CallRecord {
  std::string service;          // table member name
  std::vector<EFI_GUID> guids;  // protocol / table / event group GUIDs the call named (may be empty)

  bool Names(const EFI_GUID &Guid) const;
};

struct CallerBug {
  std::string service;
  std::string what;
};

class CallLog {
 public:
  void Record(std::string_view Service, std::span<const EFI_GUID> Guids);
  void RecordUnsupported(std::string_view Service);
  void RecordCallerBug(std::string_view Service, std::string What);

  const std::vector<CallRecord> &Calls() const { return calls_; }
  // Services called that the emulation does not provide, in call order.
  const std::vector<std::string> &Unsupported() const { return unsupported_; }
  const std::vector<CallerBug> &CallerBugs() const { return caller_bugs_; }

  size_t CountOf(std::string_view Service) const;
  size_t CountOf(std::string_view Service, const EFI_GUID &Guid) const;

  // Forgets calls, unsupported services and caller bugs alike.
  void Clear();

  // Benchmarks of long runs may stop recording calls (a record per call
  // would grow without bound and be most of what they measure); on by
  // default. Unsupported services and caller bugs are always kept.
  void SetRecording(bool enabled) { recording_ = enabled; }

 private:
  bool recording_ = true;
  std::vector<CallRecord> calls_;
  std::vector<std::string> unsupported_;
  std::vector<CallerBug> caller_bugs_;
};

}  // namespace emu
