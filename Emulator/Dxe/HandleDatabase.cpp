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
  for (size_t I = 0; I < Protocols.size(); I++) {
    for (size_t J = I + 1; J < Protocols.size(); J++) {
      if (CompareGuid(*Protocols[I].Guid, *Protocols[J].Guid)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

const HandleDatabase::Entry *HandleDatabase::FindEntry(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  auto It = Handles_.find(Handle);
  if (It == Handles_.end()) {
    return nullptr;
  }
  for (const Entry &E : It->second) {
    if (CompareGuid(E.Guid, Protocol)) {
      return &E;
    }
  }
  return nullptr;
}

void HandleDatabase::Notify(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  std::vector<EFI_EVENT> ToSignal;
  for (auto &[Key, R] : Registrations_) {
    if (CompareGuid(R.Guid, Protocol)) {
      R.Fresh.emplace_back(Handle, Interface);
      ToSignal.push_back(R.Event);
    }
  }
  for (EFI_EVENT Event : ToSignal) {
    // The event is open: closing it drops its registration first.
    (void)Events_.Signal(Event);
  }
}

void HandleDatabase::ForgetFresh(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  for (auto &[Key, R] : Registrations_) {
    if (CompareGuid(R.Guid, Protocol)) {
      std::erase(R.Fresh, std::make_pair(Handle, Interface));
    }
  }
}

EFI_STATUS HandleDatabase::Install(EFI_HANDLE *Handle, std::span<const ProtocolInterface> Protocols) {
  if (Handle == nullptr || Protocols.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  for (const ProtocolInterface &P : Protocols) {
    if (P.Guid == nullptr) {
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
    for (const ProtocolInterface &P : Protocols) {
      if (FindEntry(*Handle, *P.Guid) != nullptr) {
        return kAlreadyInstalled;
      }
    }
  }
  const EFI_TPL Old = Events_.EnterCore(TPL_NOTIFY);
  if (*Handle == nullptr) {
    *Handle = Ids_.Next();
    Handles_.emplace(*Handle, std::vector<Entry>{});
  }
  std::vector<Entry> &Entries = Handles_.at(*Handle);
  for (const ProtocolInterface &P : Protocols) {
    Entries.push_back(Entry{*P.Guid, P.Interface, NextOrder_++});
  }
  for (const ProtocolInterface &P : Protocols) {
    Notify(*Handle, *P.Guid, P.Interface);
  }
  Events_.LeaveCore(Old);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Uninstall(EFI_HANDLE Handle, std::span<const ProtocolInterface> Protocols) {
  auto It = Handles_.find(Handle);
  if (It == Handles_.end() || Protocols.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  for (const ProtocolInterface &P : Protocols) {
    if (P.Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (HasDuplicateGuid(Protocols)) {
    return kNotInstalled;  // the second of two would no longer be there
  }
  for (const ProtocolInterface &P : Protocols) {
    const Entry *E = FindEntry(Handle, *P.Guid);
    if (E == nullptr || E->Interface != P.Interface) {
      return kNotInstalled;
    }
  }
  std::vector<Entry> &Entries = It->second;
  for (const ProtocolInterface &P : Protocols) {
    std::erase_if(Entries, [&](const Entry &E) { return CompareGuid(E.Guid, *P.Guid); });
    ForgetFresh(Handle, *P.Guid, P.Interface);
  }
  if (Entries.empty()) {
    Handles_.erase(It);
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                     VOID *NewInterface) {
  if (Protocol == nullptr || !IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (Entry &E : Handles_.at(Handle)) {
    if (CompareGuid(E.Guid, *Protocol)) {
      if (E.Interface != OldInterface) {
        return kNotInstalled;
      }
      const EFI_TPL Old = Events_.EnterCore(TPL_NOTIFY);
      ForgetFresh(Handle, *Protocol, OldInterface);
      E.Interface = NewInterface;
      E.Order = NextOrder_++;  // a reinstalled interface counts as newly installed
      const EFI_GUID Guid = E.Guid;
      Notify(Handle, Guid, NewInterface);
      Events_.LeaveCore(Old);
      return EFI_SUCCESS;
    }
  }
  return kNotInstalled;
}

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) const {
  if (Protocol == nullptr || Interface == nullptr || !IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  const Entry *E = FindEntry(Handle, *Protocol);
  *Interface = E != nullptr ? E->Interface : nullptr;
  return E != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                        UINT32 Attributes) const {
  if (Protocol == nullptr || !IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes != kTestProtocol && Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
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
  const Entry *E = FindEntry(Handle, *Protocol);
  if (Attributes != kTestProtocol) {
    *Interface = E != nullptr ? E->Interface : nullptr;
  }
  return E != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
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
  if (Registration != nullptr) {
    auto It = Registrations_.find(Registration);
    if (It == Registrations_.end() || It->second.Fresh.empty()) {
      return EFI_NOT_FOUND;
    }
    *Interface = It->second.Fresh.front().second;
    It->second.Fresh.pop_front();
    return EFI_SUCCESS;
  }
  const Entry *First = nullptr;
  for (const auto &[Handle, Entries] : Handles_) {
    for (const Entry &E : Entries) {
      if (CompareGuid(E.Guid, *Protocol) && (First == nullptr || E.Order < First->Order)) {
        First = &E;
      }
    }
  }
  if (First == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Interface = First->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr || !Events_.IsOpen(Event)) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Key = Ids_.Next();
  Registrations_.emplace(Key, HandleDatabase::Registration{*Protocol, Event, {}});
  *Registration = Key;
  return EFI_SUCCESS;
}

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
      auto It = Registrations_.find(SearchKey);
      if (It != Registrations_.end() && !It->second.Fresh.empty()) {
        Found->push_back(It->second.Fresh.front().first);  // one new handle per call
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

void HandleDatabase::ConsumeSearch(EFI_LOCATE_SEARCH_TYPE SearchType, VOID *SearchKey) {
  if (SearchType == ByRegisterNotify) {
    Registrations_.at(SearchKey).Fresh.pop_front();
  }
}

EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                        VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  const EFI_STATUS Status = Search(SearchType, Protocol, SearchKey, &Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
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
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = Search(SearchType, Protocol, SearchKey, &Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Block = nullptr;
  Status = Memory_.AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::memcpy(Block, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(Block);
  *NoHandles = Found.size();
  ConsumeSearch(SearchType, SearchKey);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                              UINTN *ProtocolBufferCount) {
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr || !IsHandle(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<Entry> &Entries = Handles_.at(Handle);
  const size_t N = Entries.size();
  VOID *Block = nullptr;
  const EFI_STATUS Status = Memory_.AllocatePool(EfiBootServicesData, N * (sizeof(EFI_GUID *) + sizeof(EFI_GUID)), &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_GUID **Pointers = static_cast<EFI_GUID **>(Block);
  EFI_GUID *Guids = reinterpret_cast<EFI_GUID *>(Pointers + N);
  for (size_t I = 0; I < N; I++) {
    Guids[I] = Entries[I].Guid;
    Pointers[I] = &Guids[I];
  }
  *ProtocolBuffer = Pointers;
  *ProtocolBufferCount = N;
  return EFI_SUCCESS;
}

void HandleDatabase::DropRegistrationsOf(EFI_EVENT Event) {
  std::erase_if(Registrations_, [&](const auto &KeyAndReg) { return KeyAndReg.second.Event == Event; });
}

VOID *HandleDatabase::Find(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  const Entry *E = FindEntry(Handle, Protocol);
  return E != nullptr ? E->Interface : nullptr;
}

std::vector<EFI_HANDLE> HandleDatabase::Handles() const {
  std::vector<EFI_HANDLE> All;
  for (const auto &[Handle, Entries] : Handles_) {
    All.push_back(Handle);
  }
  return All;
}

std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> Ordered;
  for (const auto &[Handle, Entries] : Handles_) {
    for (const Entry &E : Entries) {
      if (CompareGuid(E.Guid, Protocol)) {
        Ordered.emplace_back(E.Order, Handle);
      }
    }
  }
  std::sort(Ordered.begin(), Ordered.end());
  std::vector<EFI_HANDLE> Result;
  for (const auto &[Order, Handle] : Ordered) {
    Result.push_back(Handle);
  }
  return Result;
}

}  // namespace emu
