// The call log of the emulated firmware core.
#include "Emulator/Dxe/CallLog.h"

#include <algorithm>
#include <utility>

namespace emu {

// Compares GUID contents, not addresses; a record without GUIDs matches nothing.
bool CallRecord::Names(const EFI_GUID &Guid) const {
  return std::any_of(guids.begin(), guids.end(), [&](const EFI_GUID &G) { return CompareGuid(G, Guid); });
}

void CallLog::Record(std::string_view Service, std::span<const EFI_GUID> Guids) {
  if (!recording_) {
    return;
  }
  // The name and GUIDs are copied, so the record does not depend on the caller's storage.
  calls_.push_back(CallRecord{std::string(Service), std::vector<EFI_GUID>(Guids.begin(), Guids.end())});
}

void CallLog::RecordUnsupported(std::string_view Service) { unsupported_.emplace_back(Service); }

void CallLog::RecordCallerBug(std::string_view Service, std::string What) {
  caller_bugs_.push_back(CallerBug{std::string(Service), std::move(What)});
}

// Matches the whole name exactly, and sees only calls made while recording was on.
size_t CallLog::CountOf(std::string_view Service) const {
  return std::count_if(calls_.begin(), calls_.end(), [&](const CallRecord &C) { return C.service == Service; });
}

// Counts calls, not GUIDs: one call that named A, A and B adds 1 for A.
size_t CallLog::CountOf(std::string_view Service, const EFI_GUID &Guid) const {
  return std::count_if(calls_.begin(), calls_.end(),
                       [&](const CallRecord &C) { return C.service == Service && C.Names(Guid); });
}

// Leaves `recording_` as it is, so a log that was switched off stays off.
void CallLog::Clear() {
  calls_.clear();
  unsupported_.clear();
  caller_bugs_.clear();
}

}  // namespace emu
