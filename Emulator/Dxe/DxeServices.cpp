// Ownership, current instance, table headers and the call gate of the
// emulated firmware core.
#include "Emulator/Dxe/DxeServices.h"

#include <cstdio>
#include <cstdlib>

#include "Emulator/Dxe/Crc32.h"
#include "Emulator/Dxe/ServiceTables.h"

namespace emu {
namespace {

DxeServices *gCurrent = nullptr;

// The system table names its firmware vendor through a mutable CHAR16 pointer.
CHAR16 gFirmwareVendor[] = u"Emulated DXE platform";

void InitHeader(EFI_TABLE_HEADER &Header, UINT64 Signature, UINT32 Size) {
  Header.Signature = Signature;
  Header.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  Header.HeaderSize = Size;
  Header.Reserved = 0;
  SealTableHeader(Header);
}

}  // namespace

DxeServices::CurrentClaim::CurrentClaim(DxeServices *Self) {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "emu::DxeServices: a second instance was constructed while one is current\n");
    std::abort();
  }
  gCurrent = Self;
}

DxeServices::CurrentClaim::~CurrentClaim() { gCurrent = nullptr; }

DxeServices::DxeServices()
    : Claim_(this), Memory_(Log_), Events_(Ids_, Log_), Handles_(Ids_, Events_, Memory_), Config_(SystemTable_) {
  FillBootServices(BootServices_);
  FillUnsupportedBootServices(BootServices_);
  FillRuntimeServices(RuntimeServices_);
  InitHeader(BootServices_.Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES));
  InitHeader(RuntimeServices_.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES));
  SystemTable_.FirmwareVendor = gFirmwareVendor;
  SystemTable_.FirmwareRevision = kFirmwareRevision;
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  // Config_ already points the table at its (empty) array.
  InitHeader(SystemTable_.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
}

DxeServices::~DxeServices() = default;

DxeServices &DxeServices::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "emu::DxeServices: a boot or runtime service was called with no DxeServices alive\n");
    std::abort();
  }
  return *gCurrent;
}

DxeServices *DxeServices::CurrentOrNull() { return gCurrent; }

std::optional<EFI_STATUS> DxeServices::Enter(std::string_view Service, std::span<const EFI_GUID> Guids) {
  Log_.Record(Service, Guids);
  return Faults_.Check(Service, Guids);
}

std::optional<EFI_STATUS> DxeServices::Enter(std::string_view Service, const EFI_GUID *Guid) {
  if (Guid == nullptr) {
    return Enter(Service);
  }
  return Enter(Service, std::span<const EFI_GUID>(Guid, 1));
}

EFI_STATUS DxeServices::Unsupported(std::string_view Service, const EFI_GUID *Guid) {
  if (auto Fault = Enter(Service, Guid)) {
    return *Fault;
  }
  Log_.RecordUnsupported(Service);
  return EFI_UNSUPPORTED;
}

EFI_STATUS DxeServices::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface) {
  const ProtocolInterface P{&Protocol, Interface};
  return Handles_.Install(Handle, std::span(&P, 1));
}

EFI_STATUS DxeServices::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  const ProtocolInterface P{&Protocol, Interface};
  return Handles_.Uninstall(Handle, std::span(&P, 1));
}

EFI_STATUS DxeServices::InstallConfigurationTable(const EFI_GUID &Guid, VOID *Table) {
  return InstallConfigurationTableCore(&Guid, Table);
}

EFI_STATUS DxeServices::InstallConfigurationTableCore(const EFI_GUID *Guid, VOID *Table) {
  const EFI_STATUS Status = Config_.Install(Guid, Table);
  if (!EFI_ERROR(Status)) {
    // Whoever created an event in the table's group wants to hear of the change.
    Events_.SignalGroup(*Guid);
  }
  return Status;
}

EFI_STATUS DxeServices::CloseEvent(EFI_EVENT Event) {
  const EFI_STATUS Status = Events_.Close(Event);
  if (!EFI_ERROR(Status)) {
    Handles_.DropRegistrationsOf(Event);
  }
  return Status;
}

}  // namespace emu
