// The system table's configuration table array.
//
// Keeps EFI_SYSTEM_TABLE.ConfigurationTable / NumberOfTableEntries pointing at
// an array of the installed (GUID, table) pairs that code in the process can
// walk, and re-seals the system table CRC after each change. Entries keep
// their install order; removing one closes the gap, as the firmware core does.
// Owned by DxeServices.
#pragma once

#include <vector>

#include "Uefi/UefiSystemTable.h"

namespace emu {

class ConfigTable {
 public:
  explicit ConfigTable(EFI_SYSTEM_TABLE &SystemTable);

  // Adds Table under Guid, replaces the table already there, or with a null
  // Table removes the entry (EFI_NOT_FOUND if there is none).
  EFI_STATUS Install(const EFI_GUID *Guid, VOID *Table);
  VOID *Find(const EFI_GUID &Guid) const;
  size_t Count() const { return entries_.size(); }

 private:
  void Publish();

  EFI_SYSTEM_TABLE &system_table_;
  std::vector<EFI_CONFIGURATION_TABLE> entries_;
};

}  // namespace emu
