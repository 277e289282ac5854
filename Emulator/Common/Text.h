// Text forms shared by every part of the emulated platform: hexadecimal
// numbers and the value mask of an access width. GUID text and status names
// sit beside these in this folder.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

// "0x1f": lower-case digits with a 0x prefix, as loader refusals and fault
// reports print addresses and offsets.
std::string Hex(uint64_t value);
// "0x1F", or zero-padded to `digits` ("0x001F"): as register values print.
std::string HexUpper(uint64_t value, int digits = 0);

// All ones in the low `width` bytes; width 8 (or more) gives all 64 bits.
constexpr uint64_t WidthMask(uint32_t width) {
  return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
}

}  // namespace emu
