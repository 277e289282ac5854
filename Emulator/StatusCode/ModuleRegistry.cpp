/*
 * Maps file GUIDs to display names, falling back to the GUID's text. Registering the same GUID
 * again replaces its name.
 */
#include "Emulator/StatusCode/ModuleRegistry.h"

#include <cstring>

#include "Emulator/Common/GuidText.h"

namespace emu {

namespace {
// std::map needs an ordered key; a byte array brings its own comparison, and only equality matters
// for lookups.
std::array<uint8_t, sizeof(EFI_GUID)> Key(const EFI_GUID &guid) {
  std::array<uint8_t, sizeof(EFI_GUID)> key;
  std::memcpy(key.data(), &guid, sizeof(guid));
  return key;
}
}  // namespace

void ModuleRegistry::Register(const EFI_GUID &file_guid, std::string name) { names_[Key(file_guid)] = std::move(name); }

std::string ModuleRegistry::NameOf(const EFI_GUID *caller) const {
  if (caller == nullptr) {
    return "<no caller>";
  }
  auto it = names_.find(Key(*caller));
  return it != names_.end() ? it->second : FormatGuid(*caller);
}

}  // namespace emu
