// The handle and protocol database of the emulated firmware core.
//
// A handle exists while it carries at least one protocol interface: it is
// created by an install with a null *Handle and disappears with its last
// interface. Interfaces are kept in install order across all handles, which
// is the order LocateProtocol and LocateHandle answer in.
//
// Protocol notifications: RegisterProtocolNotify ties an event to a GUID and
// returns a registration key. Each later install (or reinstall) of that GUID
// on any handle is remembered for the key and signals the event, after the
// database change is complete (installs hold the TPL at TPL_NOTIFY while they
// change the database, so notifications run when the installer's TPL allows).
// LocateProtocol / LocateHandle with the key hand out those new instances one
// by one.
//
// OpenProtocol and CloseProtocol check their arguments and answer like
// HandleProtocol; opens are not tracked, so no agent can hold an interface
// against an uninstall.
//
// Owned by DxeServices; the table thunks and the host-side helpers call it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "Emulator/Dxe/Events.h"
#include "Emulator/Dxe/Memory.h"
#include "Emulator/Dxe/OpaqueIds.h"
#include "Uefi/UefiSystemTable.h"

namespace emu {

struct ProtocolInterface {
  const EFI_GUID *guid;
  VOID *interface;
};

class HandleDatabase {
 public:
  // Status of an install naming a GUID the handle already carries, and of an
  // uninstall naming an interface the handle does not carry.
  static constexpr EFI_STATUS kAlreadyInstalled = EFI_INVALID_PARAMETER;
  static constexpr EFI_STATUS kNotInstalled = EFI_NOT_FOUND;

  HandleDatabase(OpaqueIds &Ids, Events &Events, Memory &Memory) : ids_(Ids), events_(Events), memory_(Memory) {}

  // All-or-nothing: on any error nothing is installed and *Handle is unchanged.
  EFI_STATUS Install(EFI_HANDLE *Handle, std::span<const ProtocolInterface> Protocols);
  // All-or-nothing as well.
  EFI_STATUS Uninstall(EFI_HANDLE Handle, std::span<const ProtocolInterface> Protocols);
  EFI_STATUS Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface);

  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) const;
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                          EFI_HANDLE ControllerHandle, UINT32 Attributes) const;
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                           EFI_HANDLE ControllerHandle) const;
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer);
  // The buffer is pool memory (EfiBootServicesData) the caller frees.
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                UINTN *NoHandles, EFI_HANDLE **Buffer);
  // One pool block holding the GUID pointers and the GUIDs they point at.
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);

  // A closed event takes its registrations with it.
  void DropRegistrationsOf(EFI_EVENT Event);

  // ---- Host-side queries -----------------------------------------------------
  bool IsHandle(EFI_HANDLE Handle) const { return handles_.count(Handle) != 0; }
  VOID *Find(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // In creation order.
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  size_t RegistrationCount() const { return registrations_.size(); }

 private:
  struct Entry {
    EFI_GUID guid;
    VOID *interface;
    uint64_t order;  // install order across the database
  };
  struct Registration {
    EFI_GUID guid;
    EFI_EVENT event;
    // Instances installed since registering, not yet handed out.
    std::deque<std::pair<EFI_HANDLE, VOID *>> fresh;
  };

  const Entry *FindEntry(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  void Notify(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  void ForgetFresh(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  // The handles a search names, without consuming a registration's instance.
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                    std::vector<EFI_HANDLE> *Found) const;
  void ConsumeSearch(EFI_LOCATE_SEARCH_TYPE SearchType, VOID *SearchKey);

  OpaqueIds &ids_;
  Events &events_;
  Memory &memory_;
  // Handle values grow with creation, so map order is creation order.
  std::map<EFI_HANDLE, std::vector<Entry>> handles_;
  std::map<VOID *, Registration> registrations_;
  uint64_t next_order_ = 0;
};

}  // namespace emu
