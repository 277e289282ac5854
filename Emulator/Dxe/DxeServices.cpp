// Ownership, current instance, table headers and the call gate of the
// emulated firmware core.
#include "Emulator/Dxe/DxeServices.h"

#include <cstdio>
#include <cstdlib>

#include "Emulator/Dxe/Crc32.h"
#include "Emulator/Dxe/ServiceTables.h"

namespace emu {
namespace {

// Ties the parts of the emulated core together and guards the way in. The constructor claims
// g_current, fills and seals both service tables, then links them into the system table and seals
// that last. Enter logs a call and then asks the fault injector; a returned status ends the call
// there. The host-side helpers skip this gate and go straight to the handle database, the
// configuration table and the events.
DxeServices *g_current = nullptr;

// The system table names its firmware vendor through a mutable CHAR16 pointer.
CHAR16 g_firmware_vendor[] = u"Emulated DXE platform";

void InitHeader(EFI_TABLE_HEADER &Header, UINT64 Signature, UINT32 Size) {
  Header.Signature = Signature;
  Header.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  Header.HeaderSize = Size;
  Header.Reserved = 0;
  // Sealing comes last because the checksum covers the fields set above and, through HeaderSize,
  // the rest of the table behind the header.
  SealTableHeader(Header);
}

}  // namespace

DxeServices::CurrentClaim::CurrentClaim(DxeServices *Self) {
  if (g_current != nullptr) {
    std::fprintf(stderr, "emu::DxeServices: a second instance was constructed while one is current\n");
    std::abort();
  }
  g_current = Self;
}

// No check is needed: the constructor aborts when the slot is taken, so it can only hold this
// instance.
DxeServices::CurrentClaim::~CurrentClaim() { g_current = nullptr; }

DxeServices::DxeServices()
    : claim_(this), memory_(log_), events_(ids_, log_), handles_(ids_, events_, memory_), config_(system_table_) {
  FillBootServices(boot_services_);
  FillUnsupportedBootServices(boot_services_);
  FillRuntimeServices(runtime_services_);
  // The function pointers must be in place by now, since they are part of the summed bytes.
  InitHeader(boot_services_.Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES));
  InitHeader(runtime_services_.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES));
  system_table_.FirmwareVendor = g_firmware_vendor;
  system_table_.FirmwareRevision = kFirmwareRevision;
  system_table_.BootServices = &boot_services_;
  system_table_.RuntimeServices = &runtime_services_;
  // One console for both: what an image writes to either is shown in order.
  system_table_.ConOut = console_.Protocol();
  system_table_.StdErr = console_.Protocol();
  // config_ already points the table at its (empty) array.
  InitHeader(system_table_.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
}

DxeServices::~DxeServices() = default;

DxeServices &DxeServices::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "emu::DxeServices: a boot or runtime service was called with no DxeServices alive\n");
    std::abort();
  }
  return *g_current;
}

DxeServices *DxeServices::CurrentOrNull() { return g_current; }

std::optional<EFI_STATUS> DxeServices::Enter(std::string_view Service, std::span<const EFI_GUID> Guids) {
  // Logged before the fault check, so a call that is made to fail still appears in the log.
  log_.Record(Service, Guids);
  return faults_.Check(Service, Guids);
}

std::optional<EFI_STATUS> DxeServices::Enter(std::string_view Service, const EFI_GUID *Guid) {
  // Without a GUID, only rules that count calls can fire.
  if (Guid == nullptr) {
    return Enter(Service);
  }
  return Enter(Service, std::span<const EFI_GUID>(Guid, 1));
}

std::optional<EFI_STATUS> DxeServices::EnterProtocolMember(std::string_view Member, const EFI_GUID *Guid) {
  DxeServices *dxe = CurrentOrNull();
  if (dxe == nullptr) {
    return std::nullopt;
  }
  return dxe->Enter(Member, Guid);
}

EFI_STATUS DxeServices::Unsupported(std::string_view Service, const EFI_GUID *Guid) {
  if (auto fault = Enter(Service, Guid)) {
    return *fault;
  }
  log_.RecordUnsupported(Service);
  return EFI_UNSUPPORTED;
}

EFI_STATUS DxeServices::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface) {
  // The pair lives only for this call. Install copies the GUID into its entry, so the caller's
  // GUID need not outlive it.
  const ProtocolInterface p{&Protocol, Interface};
  return handles_.Install(Handle, std::span(&p, 1));
}

EFI_STATUS DxeServices::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  const ProtocolInterface p{&Protocol, Interface};
  return handles_.Uninstall(Handle, std::span(&p, 1));
}

EFI_STATUS DxeServices::InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table) {
  return InstallConfigurationTableCore(&Guid, Table);
}

EFI_STATUS DxeServices::InstallConfigurationTableCore(const EFI_GUID *Guid, VOID *Table) {
  const EFI_STATUS status = config_.Install(Guid, Table);
  if (!EFI_ERROR(status)) {
    // Whoever created an event in the table's group wants to hear of the change.
    events_.SignalGroup(*Guid);
  }
  return status;
}

EFI_STATUS DxeServices::CloseEvent(EFI_EVENT Event) {
  const EFI_STATUS status = events_.Close(Event);
  if (!EFI_ERROR(status)) {
    // A registration left behind would go on collecting interfaces for an event that no longer
    // exists.
    handles_.DropRegistrationsOf(Event);
  }
  return status;
}

}  // namespace emu
