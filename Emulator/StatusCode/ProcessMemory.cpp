#include "Emulator/StatusCode/ProcessMemory.h"

#include <algorithm>

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Common/Text.h"

namespace emu {

namespace {

// Strings are read in pieces that never cross a page boundary, so a string
// that ends just before an unmapped page is still read whole.
constexpr uint64_t kPage = 4096;
constexpr size_t kStringChunk = 256;

// At address 0x1FF0 with 256 wanted, 16 bytes remain in the page, so 16 is returned; the next
// chunk then starts on the page boundary.
size_t ChunkAt(uint64_t address, size_t wanted) {
  return static_cast<size_t>(std::min<uint64_t>(wanted, kPage - address % kPage));
}

}  // namespace

MemoryReader ProcessMemoryReader() { return ReadSelfMemoryHere; }

bool ReadExact(const MemoryReader &reader, uint64_t address, void *out, size_t length) {
  if (address + length < address) {
    return false;
  }
  // On failure `out` may already hold some of the bytes, so callers must not use it unless this
  // returns true.
  return reader(address, out, length) == length;
}

std::optional<std::string> ReadAsciiString(const MemoryReader &reader, uint64_t address, size_t max_chars) {
  std::string text;
  char chunk[kStringChunk];
  bool first = true;
  while (text.size() < max_chars) {
    const size_t want = ChunkAt(address, std::min(sizeof(chunk), max_chars - text.size()));
    const size_t got = address + want < address ? 0 : reader(address, chunk, want);
    // Failing on the first chunk means a bad pointer; failing later ends the string with what was
    // gathered. An empty string is therefore distinct from nullopt.
    if (got == 0) {
      if (first) {
        return std::nullopt;
      }
      break;
    }
    first = false;
    const char *end = std::find(chunk, chunk + got, '\0');
    text.append(chunk, static_cast<size_t>(end - chunk));
    if (end != chunk + got || got < want) {
      break;
    }
    address += got;
  }
  return text;
}

std::optional<std::string> ReadUtf16String(const MemoryReader &reader, uint64_t address, size_t max_chars) {
  std::u16string units;
  char16_t chunk[kStringChunk / 2];
  bool first = true;
  while (units.size() < max_chars) {
    const size_t want_units = std::min(std::size(chunk), max_chars - units.size());
    // Keep whole code units within a page, so an odd address still makes progress.
    size_t want = ChunkAt(address, want_units * 2);
    if (want < 2) {
      want = 2;
    }
    const size_t got = (address + want < address ? 0 : reader(address, chunk, want)) / 2;
    if (got == 0) {
      if (first) {
        return std::nullopt;
      }
      break;
    }
    first = false;
    const char16_t *end = std::find(chunk, chunk + got, u'\0');
    units.append(chunk, static_cast<size_t>(end - chunk));
    if (end != chunk + got || got * 2 < want) {
      break;
    }
    address += got * 2;
  }
  std::string text;
  for (size_t i = 0; i < units.size(); i++) {
    const uint32_t u = units[i];
    // A high and a low surrogate combine into one code point: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. The extra increment skips the low half. A pair split by the character
    // limit leaves a lone high half, which becomes '?'.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      AppendUtf8(text, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u < 0xE000) {
      text += '?';
    } else {
      AppendUtf8(text, u);
    }
  }
  return text;
}

}  // namespace emu
