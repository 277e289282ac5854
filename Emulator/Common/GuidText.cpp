/*
 * Converts GUIDs to and from their dashed hex text. Formatting is a single print; parsing checks
 * the layout first, gathers the digits without the dashes, then cuts them into eleven numbers and
 * gives nullopt if one of them does not parse.
 */
#include "Emulator/Common/GuidText.h"

#include <cstdio>

#include "Emulator/Common/Text.h"

namespace emu {

std::string FormatGuid(const EFI_GUID &g) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Data1-Data2-Data3-Data4[0..1]-Data4[2..7], as the text is laid out.
  constexpr size_t kLength = 36;
  constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (text.size() != kLength) {
    return std::nullopt;
  }
  std::string digits;
  for (size_t at = 0; at < text.size(); at++) {
    const bool dash_place = at == kDashes[0] || at == kDashes[1] || at == kDashes[2] || at == kDashes[3];
    // Rejects a missing dash as well as a stray one, so exactly 32 characters end up in digits and
    // the offsets used below stay in range.
    if (dash_place != (text[at] == '-')) {
      return std::nullopt;
    }
    if (!dash_place) {
      digits += text[at];
    }
  }
  // ParseUnsigned reads "0x" plus the field; anything but hex digits fails it.
  auto field = [&](size_t at, size_t length) { return ParseUnsigned("0x" + digits.substr(at, length)); };
  std::optional<uint64_t> fields[11] = {field(0, 8), field(8, 4), field(12, 4)};
  // Two digits per Data4 byte: for 31CE593D-108A-485D-ADB2-78F21F2966BE, i = 2 reads at offset 20
  // and yields 0x78.
  for (size_t i = 0; i < 8; i++) {
    fields[3 + i] = field(16 + 2 * i, 2);
  }
  for (const auto &value : fields) {
    if (!value) {
      return std::nullopt;
    }
  }
  EFI_GUID guid;
  guid.Data1 = static_cast<UINT32>(*fields[0]);
  guid.Data2 = static_cast<UINT16>(*fields[1]);
  guid.Data3 = static_cast<UINT16>(*fields[2]);
  for (size_t i = 0; i < 8; i++) {
    guid.Data4[i] = static_cast<UINT8>(*fields[3 + i]);
  }
  return guid;
}

}  // namespace emu
