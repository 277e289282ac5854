// Text forms shared by every part of the emulated platform: hexadecimal
// numbers and byte lists, unsigned numbers as command lines give them, and
// the value mask of an access width. GUID text and status names sit beside
// these in this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// "0x1f": lower-case digits with a 0x prefix, as loader refusals and fault
// reports print addresses and offsets.
std::string Hex(uint64_t value);
// "0x1F", or zero-padded to `digits` ("0x001F"): as register values print.
std::string HexUpper(uint64_t value, int digits = 0);
// "02 00 0A": two upper-case digits per byte, space-separated.
std::string HexByteList(std::span<const uint8_t> bytes);

// All ones in the low `width` bytes; width 8 (or more) gives all 64 bits.
constexpr uint64_t WidthMask(uint32_t width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

// A decimal number, or hex after "0x"/"0X", at most `max`. No sign, no
// spaces, no overflow: "-1", " 5", "0x" and "18446744073709551616" are not
// numbers. Leading zeros are decimal ("0501" is 501).
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max = UINT64_MAX);

// Two-digit hex bytes in groups separated by commas, spaces, tabs or
// nothing: "00,01,02", "00 01 02", "000102", "0001 02". Empty groups are
// skipped, so "" and "," give no bytes; a group of odd length or any other
// character gives nullopt.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);

// Appends one Unicode code point as UTF-8 (1 to 4 bytes), as the consoles
// keep what images write in UTF-16.
void AppendUtf8(std::string &out, uint32_t code_point);

}  // namespace emu
