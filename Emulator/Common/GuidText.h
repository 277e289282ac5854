// GUID as a console prints it: 8-4-4-4-12 upper-case hex, e.g.
// 31CE593D-108A-485D-ADB2-78F21F2966BE. Used for %g and for unknown callers.
#pragma once

#include <string>

#include "Uefi/UefiBaseType.h"

namespace emu {

std::string FormatGuid(const EFI_GUID &guid);

}  // namespace emu
