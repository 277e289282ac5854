// The handle and protocol database of the emulated firmware core.
#include "Emulator/Dxe/HandleDatabase.h"

#include <algorithm>
#include <cstring>

namespace emu {
namespace {

// OpenProtocol attributes.
constexpr UINT32 kByHandleProtocol = 0x01;
constexpr UINT32 kGetProtocol = 0x02;
constexpr UINT32 kTestProtocol = 0x04;
constexpr UINT32 kByChildController = 0x08;
constexpr UINT32 kByDriver = 0x10;
constexpr UINT32 kExclusive = 0x20;

bool HasDuplicateGuid(std::span<const ProtocolInterface> Protocols) {
  for (size_t i = 0; i < Protocols.size(); i++) {
    for (size_t j = i + 1; j < Protocols.size(); j++) {
      if (CompareGuid(*Protocols[i].guid, *Protocols[j].guid)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The result points into the handle's entry vector, so it may go stale once an entry is added to
// or removed from that handle.
const HandleDatabase::Entry *HandleDatabase::FindEntry(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  auto it = handles_.find(Handle);
  if (it == handles_.end()) {
    return nullptr;
  }
  for (const Entry &e : it->second) {
    if (CompareGuid(e.guid, Protocol)) {
      return &e;
    }
  }
  return nullptr;
}

// Both callers hold the TPL at TPL_NOTIFY or above, so the signals below only queue notifications
// and no callback can change registrations_ during the loops. Each matching registration gets the
// new pair before its event is signalled, so the notification finds it waiting.
void HandleDatabase::Notify(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  std::vector<EFI_EVENT> to_signal;
  for (auto &[Key, R] : registrations_) {
    if (CompareGuid(R.guid, Protocol)) {
      R.fresh.emplace_back(Handle, Interface);
      to_signal.push_back(R.event);
    }
  }
  for (EFI_EVENT event : to_signal) {
    // The event is open: closing it drops its registration first.
    (void)events_.Signal(event);
  }
}

// Takes a removed interface out of the waiting lists. Otherwise a lookup by registration could
// still hand out a pointer that is no longer installed.
void HandleDatabase::ForgetFresh(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  for (auto &[Key, R] : registrations_) {
    if (CompareGuid(R.guid, Protocol)) {
      std::erase(R.fresh, std::make_pair(Handle, Interface));
    }
  }
}

// Installs all the protocols or none, because the checks come before the first change. If the
// second of three is already on the handle, the call returns kAlreadyInstalled and the first is
// not added. A null *Handle asks for a new handle, which is written back.
EFI_STATUS HandleDatabase::Install(EFI_HANDLE *Handle, std::span<const ProtocolInterface> Protocols) {
  if (Handle == nullptr || Protocols.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  for (const ProtocolInterface &p : Protocols) {
    if (p.guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (*Handle != nullptr && !IsHandle(*Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  if (HasDuplicateGuid(Protocols)) {
    return kAlreadyInstalled;
  }
  if (*Handle != nullptr) {
    for (const ProtocolInterface &p : Protocols) {
      if (FindEntry(*Handle, *p.guid) != nullptr) {
        return kAlreadyInstalled;
      }
    }
  }
  // Notifications wait until LeaveCore, so a callback for the first protocol already sees the
  // others on the handle.
  const EFI_TPL old = events_.EnterCore(TPL_NOTIFY);
  if (*Handle == nullptr) {
    *Handle = ids_.Next();
    handles_.emplace(*Handle, std::vector<Entry>{});
  }
  std::vector<Entry> &entries = handles_.at(*Handle);
  for (const ProtocolInterface &p : Protocols) {
    entries.push_back(Entry{*p.guid, p.interface, next_order_++});
  }
  for (const ProtocolInterface &p : Protocols) {
    Notify(*Handle, *p.guid, p.interface);
  }
  // Callbacks may run here and uninstall what was just added, so entries must not be used after
  // this line.
  events_.LeaveCore(old);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Uninstall(EFI_HANDLE Handle, std::span<const ProtocolInterface> Protocols) {
  auto it = handles_.find(Handle);
  if (it == handles_.end() || Protocols.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  for (const ProtocolInterface &p : Protocols) {
    if (p.guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (HasDuplicateGuid(Protocols)) {
    return kNotInstalled;  // the second of two would no longer be there
  }
  // The whole list is checked before anything is removed, so a mismatch in the last pair leaves
  // the handle untouched. The interface pointer must match as well as the GUID.
  for (const ProtocolInterface &p : Protocols) {
    const Entry *e = FindEntry(Handle, *p.guid);
    if (e == nullptr || e->interface != p.interface) {
      return kNotInstalled;
    }
  }
  std::vector<Entry> &entries = it->second;
  for (const ProtocolInterface &p : Protocols) {
    std::erase_if(entries, [&](const Entry &E) { return CompareGuid(E.guid, *p.guid); });
    ForgetFresh(Handle, *p.guid, p.interface);
  }
  // A handle lives only as long as it has a protocol. Install adds at least one entry, so no
  // handle in the map keeps an empty list.
  if (entries.empty()) {
    handles_.erase(it);
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                     VOID *NewInterface) {
  if (Protocol == nullptr || !IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (Entry &e : handles_.at(Handle)) {
    if (CompareGuid(e.guid, *Protocol)) {
      if (e.interface != OldInterface) {
        return kNotInstalled;
      }
      const EFI_TPL old = events_.EnterCore(TPL_NOTIFY);
      // Must come before Notify. If the same pointer is reinstalled, OldInterface equals
      // NewInterface, and forgetting afterwards would delete the pair Notify had just added.
      ForgetFresh(Handle, *Protocol, OldInterface);
      e.interface = NewInterface;
      e.order = next_order_++;  // a reinstalled interface counts as newly installed
      const EFI_GUID guid = e.guid;
      Notify(Handle, guid, NewInterface);
      // A callback run here may uninstall the protocol and leave e dangling, so nothing reads e
      // afterwards.
      events_.LeaveCore(old);
      return EFI_SUCCESS;
    }
  }
  return kNotInstalled;
}

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) const {
  if (Protocol == nullptr || Interface == nullptr || !IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  const Entry *e = FindEntry(Handle, *Protocol);
  *Interface = e != nullptr ? e->interface : nullptr;
  return e != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Checks the arguments that the given Attributes call for, then looks the protocol up. Opens are
// not recorded, so an earlier exclusive open does not make a later one fail, and CloseProtocol has
// nothing to undo.
EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) const {
  if (Protocol == nullptr || !IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes != kTestProtocol && Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The value is matched whole, not bit by bit. The only combination accepted is kByDriver with
  // kExclusive, 0x30; 0x03, for example, ends in the default case.
  switch (Attributes) {
    case kByHandleProtocol:
    case kGetProtocol:
    case kTestProtocol:
      break;
    case kByChildController:
      if (!IsHandle(AgentHandle) || !IsHandle(ControllerHandle) || Handle == ControllerHandle) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case kByDriver:
    case kByDriver | kExclusive:
      if (!IsHandle(AgentHandle) || !IsHandle(ControllerHandle)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case kExclusive:
      if (!IsHandle(AgentHandle)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  const Entry *e = FindEntry(Handle, *Protocol);
  if (Attributes != kTestProtocol) {
    *Interface = e != nullptr ? e->interface : nullptr;
  }
  return e != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                         EFI_HANDLE ControllerHandle) const {
  if (Protocol == nullptr || !IsHandle(Handle) || !IsHandle(AgentHandle) ||
      (ControllerHandle != nullptr && !IsHandle(ControllerHandle))) {
    return EFI_INVALID_PARAMETER;
  }
  return FindEntry(Handle, *Protocol) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  // With a registration, each call takes the oldest waiting pair off its list, so repeated calls
  // walk through the new interfaces until EFI_NOT_FOUND. Protocol must be non-null but does not
  // affect the result here.
  if (Registration != nullptr) {
    auto it = registrations_.find(Registration);
    if (it == registrations_.end() || it->second.fresh.empty()) {
      return EFI_NOT_FOUND;
    }
    *Interface = it->second.fresh.front().second;
    it->second.fresh.pop_front();
    return EFI_SUCCESS;
  }
  // The lowest order number wins, whatever order the map is walked in. With entries numbered 4 and
  // 9 the first is returned; once it is reinstalled it gets a higher number, and 9 wins.
  const Entry *first = nullptr;
  for (const auto &[Handle, Entries] : handles_) {
    for (const Entry &e : Entries) {
      if (CompareGuid(e.guid, *Protocol) && (first == nullptr || e.order < first->order)) {
        first = &e;
      }
    }
  }
  if (first == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Interface = first->interface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr || !events_.IsOpen(Event)) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *key = ids_.Next();
  // The waiting list starts empty: interfaces installed before the registration are not reported
  // through it.
  registrations_.emplace(key, HandleDatabase::Registration{*Protocol, Event, {}});
  *Registration = key;
  return EFI_SUCCESS;
}

// Only looks and never consumes, so a caller that then fails can be called again with the same
// result. Success means at least one handle was found; an unknown search key gives EFI_NOT_FOUND,
// like an empty list.
EFI_STATUS HandleDatabase::Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                  std::vector<EFI_HANDLE> *Found) const {
  switch (SearchType) {
    case AllHandles:
      *Found = Handles();
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      *Found = HandlesWith(*Protocol);
      break;
    case ByRegisterNotify: {
      if (SearchKey == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      auto it = registrations_.find(SearchKey);
      if (it != registrations_.end() && !it->second.fresh.empty()) {
        Found->push_back(it->second.fresh.front().first);  // one new handle per call
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Call this only after a successful Search with the same arguments and once the handles have been
// delivered. Search has then shown that the key exists and its list is not empty, which at() and
// pop_front() need.
void HandleDatabase::ConsumeSearch(EFI_LOCATE_SEARCH_TYPE SearchType, VOID *SearchKey) {
  if (SearchType == ByRegisterNotify) {
    registrations_.at(SearchKey).fresh.pop_front();
  }
}

EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                        UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  const EFI_STATUS status = Search(SearchType, Protocol, SearchKey, &found);
  if (EFI_ERROR(status)) {
    return status;
  }
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Tested before Buffer, so a caller can ask for the size with a null buffer and a size of 0.
  // With three handles of 8 bytes, needed is 24; a size of 16 is answered with 24 and nothing is
  // copied.
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, found.data(), needed);
  *BufferSize = needed;
  ConsumeSearch(SearchType, SearchKey);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(SearchType, Protocol, SearchKey, &found);
  if (EFI_ERROR(status)) {
    return status;
  }
  VOID *block = nullptr;
  // The caller owns this pool block and frees it. If the allocation fails, a waiting registration
  // entry is still there for the next try.
  status = memory_.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
  if (EFI_ERROR(status)) {
    return status;
  }
  std::memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(block);
  *NoHandles = found.size();
  ConsumeSearch(SearchType, SearchKey);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                              UINTN *ProtocolBufferCount) {
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr || !IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<Entry> &entries = handles_.at(Handle);
  const size_t n = entries.size();
  VOID *block = nullptr;
  // One block holds n pointers followed by the n GUIDs they point to, so a single free releases
  // both. For two protocols with 8-byte pointers that is 2 * (8 + 16) = 48 bytes, with the GUIDs
  // starting at offset 16. The GUIDs are copies and stay valid after an uninstall.
  const EFI_STATUS status =
      memory_.AllocatePool(EfiBootServicesData, n * (sizeof(EFI_GUID *) + sizeof(EFI_GUID)), &block);
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_GUID **pointers = static_cast<EFI_GUID **>(block);
  EFI_GUID *guids = reinterpret_cast<EFI_GUID *>(pointers + n);
  for (size_t i = 0; i < n; i++) {
    guids[i] = entries[i].guid;
    pointers[i] = &guids[i];
  }
  *ProtocolBuffer = pointers;
  *ProtocolBufferCount = n;
  return EFI_SUCCESS;
}

// One event may serve several registrations; all of them go, along with their waiting pairs.
void HandleDatabase::DropRegistrationsOf(EFI_EVENT Event) {
  std::erase_if(registrations_, [&](const auto &KeyAndReg) { return KeyAndReg.second.event == Event; });
}

// Null can also mean that the protocol was installed with a null interface; HandleProtocol's
// status tells the two apart.
VOID *HandleDatabase::Find(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  const Entry *e = FindEntry(Handle, Protocol);
  return e != nullptr ? e->interface : nullptr;
}

std::vector<EFI_HANDLE> HandleDatabase::Handles() const {
  std::vector<EFI_HANDLE> all;
  for (const auto &[Handle, Entries] : handles_) {
    all.push_back(Handle);
  }
  return all;
}

std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> ordered;
  for (const auto &[Handle, Entries] : handles_) {
    for (const Entry &e : Entries) {
      if (CompareGuid(e.guid, Protocol)) {
        ordered.emplace_back(e.order, Handle);
      }
    }
  }
  // Sorts by installation order, oldest first. Order numbers are unique, so the handle values
  // never decide.
  std::sort(ordered.begin(), ordered.end());
  std::vector<EFI_HANDLE> result;
  for (const auto &[Order, Handle] : ordered) {
    result.push_back(Handle);
  }
  return result;
}

}  // namespace emu
