/*
 * Splits a format string into text and conversion items and assigns argument slots in reading
 * order, without looking at slot values. Slots are handed out from one counter, so a '*' takes its
 * slot before the value it applies to: in "%*d %x" the width is slot 0, the number slot 1 and the
 * hex value slot 2.
 */
#include "Emulator/StatusCode/FormatWalk.h"

#include <algorithm>
#include <cstring>

namespace emu {

// strchr also matches the terminator of its list, so a zero character has to be excluded first.
bool ConversionTakesSlot(char c) { return c != 0 && std::strchr("duxXpsSagtcr", c) != nullptr; }
bool ConversionIsAlways64(char c) { return c != 0 && std::strchr("psSagtcr", c) != nullptr; }

FormatWalk WalkFormat(std::string_view format) {
  FormatWalk walk;
  size_t i = 0;
  auto next_slot = [&walk]() -> int {
    if (walk.slots_used == kDebugSlotCount) {
      walk.out_of_slots = true;
      return -1;
    }
    return static_cast<int>(walk.slots_used++);
  };

  while (i < format.size()) {
    if (format[i] != '%') {
      const size_t end = std::min(format.find('%', i), format.size());
      walk.items.push_back(FormatItem{.kind = FormatItem::Kind::Text, .text = format.substr(i, end - i)});
      i = end;
      continue;
    }
    const size_t start = i++;
    FormatItem item;
    bool in_precision = false;
    bool width_started = false;
    bool done = false;
    while (i < format.size() && !done) {
      const char c = format[i++];
      switch (c) {
        case '.':
          in_precision = true;
          item.precision = 0;
          break;
        case '-':
          item.left = true;
          break;
        case '+':
          item.plus = true;
          break;
        case ' ':
          item.space = true;
          break;
        case 'l':
        case 'L':
          item.is64 = true;
          break;
        case '*': {
          const int slot = next_slot();
          // Returning here drops the unfinished item, so items already in the walk are complete
          // and have valid slot indexes.
          if (slot < 0) {
            return walk;
          }
          (in_precision ? item.precision_slot : item.width_slot) = slot;
          width_started = width_started || !in_precision;
          break;
        }
        default:
          if (c >= '0' && c <= '9') {
            if (in_precision) {
              // Clamping after each digit keeps the product small, at most 256 * 10 + 9, however
              // many digits the format holds.
              item.precision = std::min(item.precision * 10 + (c - '0'), kMaxFieldWidth);
            } else if (c == '0' && !width_started) {
              item.zero = true;
            } else {
              width_started = true;
              // Width starts at -1 for none, so it is raised to 0 before the first digit is added.
              item.width = std::min(std::max(item.width, 0) * 10 + (c - '0'), kMaxFieldWidth);
            }
          } else {
            item.conversion = c;
            done = true;
          }
          break;
      }
    }
    item.text = format.substr(start, i - start);
    if (!done) {
      item.kind = FormatItem::Kind::Unknown;  // the format ended inside the conversion
    } else if (item.conversion == '%') {
      item.kind = FormatItem::Kind::Percent;
    } else if (ConversionTakesSlot(item.conversion)) {
      item.kind = FormatItem::Kind::Conversion;
      item.value_slot = next_slot();
      if (item.value_slot < 0) {
        return walk;
      }
    } else {
      // An unknown conversion takes no value slot, but any '*' inside it has already used one,
      // which shifts the arguments after it.
      item.kind = FormatItem::Kind::Unknown;
    }
    walk.items.push_back(item);
  }
  return walk;
}

}  // namespace emu
