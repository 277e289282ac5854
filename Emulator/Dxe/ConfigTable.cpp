// The configuration table array of the emulated system table.
#include "Emulator/Dxe/ConfigTable.h"

#include "Emulator/Dxe/Crc32.h"

namespace emu {
namespace {

// Room for every table a boot installs without moving the array; it may still
// grow (and move) past this, as the firmware core's pool copy would.
constexpr size_t kInitialCapacity = 32;

}  // namespace

ConfigTable::ConfigTable(EFI_SYSTEM_TABLE &SystemTable) : SystemTable_(SystemTable) {
  Entries_.reserve(kInitialCapacity);
  Publish();
}

EFI_STATUS ConfigTable::Install(const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto It = Entries_.begin(); It != Entries_.end(); ++It) {
    if (CompareGuid(It->VendorGuid, *Guid)) {
      if (Table == nullptr) {
        Entries_.erase(It);
      } else {
        It->VendorTable = Table;
      }
      Publish();
      return EFI_SUCCESS;
    }
  }
  if (Table == nullptr) {
    return EFI_NOT_FOUND;
  }
  Entries_.push_back(EFI_CONFIGURATION_TABLE{*Guid, Table});
  Publish();
  return EFI_SUCCESS;
}

VOID *ConfigTable::Find(const EFI_GUID &Guid) const {
  for (const EFI_CONFIGURATION_TABLE &E : Entries_) {
    if (CompareGuid(E.VendorGuid, Guid)) {
      return E.VendorTable;
    }
  }
  return nullptr;
}

void ConfigTable::Publish() {
  SystemTable_.ConfigurationTable = Entries_.data();  // non-null: capacity is reserved
  SystemTable_.NumberOfTableEntries = Entries_.size();
  SealTableHeader(SystemTable_.Hdr);
}

}  // namespace emu
