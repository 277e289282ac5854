// The walk over a debug message's format string that finds its arguments.
//
// The image never formats a message: it stores up to twelve 8-byte argument
// slots next to the format string, and the listener must find, conversion by
// conversion, which slot belongs to which. The walk is the rule both sides
// share:
//   - a character other than '%' is plain text;
//   - after '%' the 64-bit flag is cleared and the following characters are
//     read: '.', '-', '+', ' ', '0'-'9' are flags, width and precision;
//     'l'/'L' set the 64-bit flag; '*' takes the next slot as the width (or
//     the precision, after '.'); the first other character is the conversion;
//   - d, u, x, X take one slot (low 32 bits unless 64-bit); p, s, S, a, g, t,
//     c, r take one slot; any other conversion, '%' included, takes none;
//   - a conversion that would need a 13th slot ends the walk there.
// Pure on the format text (values are not looked at), so a fuzzer can drive it
// directly. FormatDebugMessage (DebugRecord.h) prints the items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace emu {

constexpr size_t kDebugSlotCount = 12;
// Width and precision beyond this are clamped: no console line needs more,
// and a hostile format must not make the listener allocate without bound.
constexpr int kMaxFieldWidth = 256;

struct FormatItem {
  enum class Kind : uint8_t {
    Text,        // `text` printed as is
    Conversion,  // a known conversion
    Percent,     // "%%" prints '%'
    Unknown,     // unknown conversion or a '%' at the end: `text` printed literally
  };
  Kind kind = Kind::Text;
  std::string_view text;  // the plain text, or the whole conversion from '%' on
  char conversion = 0;
  bool is64 = false;
  bool left = false;        // '-'
  bool zero = false;        // '0' as the first width character
  bool plus = false;        // '+'
  bool space = false;       // ' '
  int width = -1;           // -1: none
  int precision = -1;       // -1: none
  int width_slot = -1;      // '*' width: slot index, else -1
  int precision_slot = -1;  // '*' precision: slot index, else -1
  int value_slot = -1;      // the argument's slot, -1 for none
};

struct FormatWalk {
  std::vector<FormatItem> items;
  size_t slots_used = 0;
  bool out_of_slots = false;  // stopped at a conversion needing a 13th slot
};

FormatWalk WalkFormat(std::string_view format);

// Whether the conversion character takes an argument slot, and whether that
// slot is always read as 64 bits.
bool ConversionTakesSlot(char conversion);
bool ConversionIsAlways64(char conversion);

}  // namespace emu
