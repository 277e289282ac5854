// Names of the modules that report status codes, by caller id (file GUID).
// The platform registers the modules its configuration names (a board's
// set-up names the drivers it runs); the console shows an unknown caller as
// its GUID.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "Uefi/UefiBaseType.h"

namespace emu {

class ModuleRegistry {
 public:
  void Register(const EFI_GUID &file_guid, std::string name);
  // The registered name, the GUID in 8-4-4-4-12 form when unknown, or
  // "<no caller>" for a null caller id.
  std::string NameOf(const EFI_GUID *caller) const;

 private:
  std::map<std::array<uint8_t, sizeof(EFI_GUID)>, std::string> names_;
};

}  // namespace emu
