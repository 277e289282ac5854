// Text forms shared by the emulated platform; see Text.h.
#include "Emulator/Common/Text.h"

#include <cinttypes>
#include <cstdio>

namespace emu {

namespace {

// The value of one hex digit, or -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

std::string HexUpper(uint64_t value, int digits) {
  char text[24];
  // `digits` counts only the digits after 0x and is a minimum, so a longer value is not cut: 0x1F
  // with 4 gives 0x001F, 0x12345 with 4 gives 0x12345.
  std::snprintf(text, sizeof(text), "0x%0*" PRIX64, digits, value);
  return text;
}

std::string HexByteList(std::span<const uint8_t> bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    // The text is still empty only for the first byte, which therefore gets no space. The buffer
    // holds a space, two digits and the NUL.
    std::snprintf(byte, sizeof(byte), "%s%02X", text.empty() ? "" : " ", b);
    text += byte;
  }
  return text;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  uint64_t base = 10;
  // A lone "0x" is too short for this test, stays decimal and is refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    // HexDigit also accepts a to f, so decimal text needs the comparison with the base.
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) {
      return std::nullopt;
    }
    // With max 255 and value 25, digit 5 passes because (255 - 5) / 10 is 25, while digit 6 gives
    // 249 / 10 = 24 and is refused. The first test keeps max - digit from wrapping when max is
    // below the digit.
    if (static_cast<uint64_t>(digit) > max || value > (max - static_cast<uint64_t>(digit)) / base) {
      return std::nullopt;  // beyond max (and never wrapping past 64 bits)
    }
    value = value * base + static_cast<uint64_t>(digit);
  }
  return value;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  int high = -1;  // the first digit of a byte, while the second is awaited
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      // A separator may only stand between whole bytes, so "0 1" is refused instead of being read
      // as 01.
      if (high >= 0) {
        return std::nullopt;  // a group of odd length
      }
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) {
      return std::nullopt;
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    return std::nullopt;
  }
  return bytes;
}

void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits go into the lead byte and two groups of 6 bits
    // follow. Surrogate values are not filtered out and take this form too.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace emu
