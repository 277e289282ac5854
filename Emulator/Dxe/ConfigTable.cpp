// The configuration table array of the emulated system table.
#include "Emulator/Dxe/ConfigTable.h"

#include "Emulator/Dxe/Crc32.h"

namespace emu {
namespace {

// Room for every table a boot installs without moving the array; it may still
// grow (and move) past this, as the firmware core's pool copy would.
constexpr size_t kInitialCapacity = 32;

}  // namespace

ConfigTable::ConfigTable(EFI_SYSTEM_TABLE &SystemTable) : system_table_(SystemTable) {
  entries_.reserve(kInitialCapacity);
  Publish();
}

EFI_STATUS ConfigTable::Install(const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (CompareGuid(it->VendorGuid, *Guid)) {
      if (Table == nullptr) {
        entries_.erase(it);
      } else {
        it->VendorTable = Table;
      }
      Publish();
      return EFI_SUCCESS;
    }
  }
  if (Table == nullptr) {
    return EFI_NOT_FOUND;
  }
  entries_.push_back(EFI_CONFIGURATION_TABLE{*Guid, Table});
  Publish();
  return EFI_SUCCESS;
}

VOID *ConfigTable::Find(const EFI_GUID &Guid) const {
  for (const EFI_CONFIGURATION_TABLE &e : entries_) {
    if (CompareGuid(e.VendorGuid, Guid)) {
      return e.VendorTable;
    }
  }
  return nullptr;
}

void ConfigTable::Publish() {
  system_table_.ConfigurationTable = entries_.data();  // non-null: capacity is reserved
  system_table_.NumberOfTableEntries = entries_.size();
  SealTableHeader(system_table_.Hdr);
}

}  // namespace emu
