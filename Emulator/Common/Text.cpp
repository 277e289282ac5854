// Text forms shared by the emulated platform; see Text.h.
#include "Emulator/Common/Text.h"

#include <cinttypes>
#include <cstdio>

namespace emu {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

std::string HexUpper(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*" PRIX64, digits, value);
  return text;
}

}  // namespace emu
