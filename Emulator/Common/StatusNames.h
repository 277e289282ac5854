// EFI_STATUS values by the names a debug console prints for %r
// ("Success", "Invalid Parameter", ...). Unknown values print as hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Uefi/UefiBaseType.h"

namespace emu {

std::optional<std::string_view> StatusName(EFI_STATUS status);
// The name, or the value in upper-case hex without prefix (e.g. 800000000000001E).
std::string StatusText(EFI_STATUS status);

}  // namespace emu
