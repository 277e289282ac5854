// The emulated DXE firmware core: system table, boot services and runtime
// services, with the semantics drivers rely on.
//
// Constructing a DxeServices makes it the current instance; destroying it
// clears that. Only one exists at a time (the tables hold plain EFIAPI
// function pointers with no context, so they find their state through
// Current(), and the page arena lives at a fixed address). Host-built driver
// code and a real PE image loaded into the process call the same tables.
//
// Every call through the tables is logged (Log()) and first offered to the
// fault injector (Faults()); a failed call has no effect. Host-side helpers
// (InstallProtocol, ...) have the same effects, notifications included, but
// are neither logged nor failed: they are the platform and test harness
// setting the scene, not the code under test.
//
// Parts, each in its own file: HandleDatabase (protocols, notifications),
// Events (events, TPL), Memory (pages, pool), ConfigTable, CallLog,
// FaultInjector, TextConsole (ConOut and StdErr); the EFIAPI entry points live in BootServices.cpp,
// UnsupportedServices.cpp and RuntimeServices.cpp. Later parts of the
// platform extend it through these: install protocols, attach a variable
// store, use Events() for timers.
//
// Single-threaded: call the tables and the helpers from one thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Emulator/Dxe/CallLog.h"
#include "Emulator/Dxe/ConfigTable.h"
#include "Emulator/Dxe/Events.h"
#include "Emulator/Dxe/FaultInjector.h"
#include "Emulator/Dxe/HandleDatabase.h"
#include "Emulator/Dxe/Memory.h"
#include "Emulator/Dxe/OpaqueIds.h"
#include "Emulator/Dxe/TextConsole.h"
#include "Emulator/Dxe/VariableStore.h"
#include "Uefi/UefiSystemTable.h"

namespace emu {

class DxeServices {
 public:
  static constexpr UINT32 kFirmwareRevision = 0x00010000;

  // Aborts with a message if another instance exists (a harness bug); throws
  // std::runtime_error if the page arena cannot be mapped.
  DxeServices();
  ~DxeServices();
  DxeServices(const DxeServices &) = delete;
  DxeServices &operator=(const DxeServices &) = delete;

  // The current instance; a table call with none is a harness bug and aborts.
  static DxeServices &Current();
  static DxeServices *CurrentOrNull();

  EFI_SYSTEM_TABLE *SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_services_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtime_services_; }

  CallLog &Log() { return log_; }
  FaultInjector &Faults() { return faults_; }
  emu::Memory &Mem() { return memory_; }
  emu::Events &EventQueue() { return events_; }
  HandleDatabase &HandleDb() { return handles_; }
  ConfigTable &ConfigTables() { return config_; }
  // The console of the system table's ConOut and StdErr.
  TextConsole &Console() { return console_; }

  // ---- Host-side helpers (not logged, never failed) ---------------------------
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  VOID *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) const { return handles_.Find(Handle, Protocol); }
  std::vector<EFI_HANDLE> Handles() const { return handles_.Handles(); }
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const { return handles_.HandlesWith(Protocol); }
  EFI_TPL CurrentTpl() const { return events_.CurrentTpl(); }
  // Same effects as the boot service: event group of Guid signalled.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table);
  VOID *FindConfigurationTable(const EFI_GUID &Guid) const { return config_.Find(Guid); }
  size_t OpenEventCount() const { return events_.OpenCount(); }
  UINT64 StalledMicroseconds() const { return stalled_microseconds_; }

  // Null detaches; the store must outlive its attachment.
  void AttachVariableStore(VariableStore *Store) { variables_ = Store; }
  VariableStore *Variables() const { return variables_; }

  // ---- For the EFIAPI entry points ---------------------------------------------
  // Logs the call and asks the fault injector; a value means "return this
  // status and do nothing".
  std::optional<EFI_STATUS> Enter(std::string_view Service, std::span<const EFI_GUID> Guids = {});
  std::optional<EFI_STATUS> Enter(std::string_view Service, const EFI_GUID *Guid);
  // For the platform's protocol members ("Pcd.Set64"...): Enter on the
  // current core, or nothing when no core is alive (a protocol tested on
  // its own).
  static std::optional<EFI_STATUS> EnterProtocolMember(std::string_view Member, const EFI_GUID *Guid = nullptr);
  // Enter + record as unsupported; EFI_UNSUPPORTED unless a fault says otherwise.
  EFI_STATUS Unsupported(std::string_view Service, const EFI_GUID *Guid = nullptr);

  // Core operations shared by the table and the helpers.
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS InstallConfigurationTableCore(const EFI_GUID *Guid, VOID *Table);
  UINT64 NextMonotonicCount() { return monotonic_count_++; }
  void Stall(UINTN Microseconds) { stalled_microseconds_ += Microseconds; }

 private:
  // First member: claims the current slot before anything else is built and
  // gives it back if a later member's constructor throws.
  struct CurrentClaim {
    explicit CurrentClaim(DxeServices *Self);
    ~CurrentClaim();
  };

  CurrentClaim claim_;
  CallLog log_;
  FaultInjector faults_;
  OpaqueIds ids_;
  emu::Memory memory_;
  emu::Events events_;
  HandleDatabase handles_;
  TextConsole console_;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  ConfigTable config_;
  VariableStore *variables_ = nullptr;
  UINT64 monotonic_count_ = 0;
  UINT64 stalled_microseconds_ = 0;
};

}  // namespace emu
