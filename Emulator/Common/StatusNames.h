// EFI_STATUS values by name, in both spellings: the one a debug console
// prints for %r ("Out of Resources") and the C name of the constant
// ("EFI_OUT_OF_RESOURCES"), which command lines take. One table serves
// printing and parsing, so a status the console can name can also be asked
// for. Unknown values print as hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Uefi/UefiBaseType.h"

namespace emu {

// "Out of Resources".
std::optional<std::string_view> StatusName(EFI_STATUS status);
// The name, or the value in upper-case hex without prefix (e.g. 800000000000001E).
std::string StatusText(EFI_STATUS status);
// "EFI_OUT_OF_RESOURCES".
std::optional<std::string_view> StatusCName(EFI_STATUS status);

// The C name with or without its "EFI_" prefix ("EFI_DEVICE_ERROR",
// "DEVICE_ERROR"), or a number in decimal or 0x hex.
std::optional<EFI_STATUS> ParseStatus(std::string_view text);

}  // namespace emu
