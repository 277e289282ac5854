// GUID as a console prints it and as command lines give it: 8-4-4-4-12 hex,
// e.g. 31CE593D-108A-485D-ADB2-78F21F2966BE. The console prints upper case
// (for %g and for unknown callers); either case is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Uefi/UefiBaseType.h"

namespace emu {

std::string FormatGuid(const EFI_GUID &guid);
// The 8-4-4-4-12 form only: 36 characters, hex digits and four dashes.
std::optional<EFI_GUID> ParseGuid(std::string_view text);

}  // namespace emu
