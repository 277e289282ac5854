/*
 * Turns the raw bytes of a debug record into a level, argument slots and a format string, and
 * prints such a message as text. Decoding leaves the header check to SplitRecord, so offsets here
 * count from a body known to lie inside the record. For printing, WalkFormat pairs each conversion
 * with its slots, Printer renders one conversion at a time and FormatDebugMessage joins the
 * pieces. A slot is a plain number until a conversion such as %a or %g takes it as an address,
 * which is then read through the MemoryReader; a failed read becomes a marker in the text, not an
 * error.
 */
#include "Emulator/StatusCode/DebugRecord.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Emulator/Common/GuidText.h"
#include "Emulator/Common/StatusNames.h"
#include "Emulator/Common/Text.h"
#include "Emulator/StatusCode/RecordHeader.h"
#include "Guid/Guids.h"
#include "Pi/PiStatusCode.h"

namespace emu {

// ---- Decoding -----------------------------------------------------------------

std::optional<DebugRecord> DecodeDebugRecord(std::span<const uint8_t> record, std::string *error) {
  auto fail = [error](const char *why) -> std::optional<DebugRecord> {
    if (error != nullptr) {
      *error = why;
    }
    return std::nullopt;
  };
  const auto view = SplitRecord(record, error);
  if (!view) {
    return std::nullopt;
  }
  if (!CompareGuid(view->type, gEfiStatusCodeDataTypeDebugGuid)) {
    return fail("data type is not the debug message GUID");
  }
  const std::span<const uint8_t> body = view->body;
  // At least one format byte must exist: a body of exactly 100 bytes holds level and slots but no
  // terminator, so it is refused. Passing this check also covers the two fixed-size copies below.
  if (body.size() <= EFI_DEBUG_INFO_FORMAT_OFFSET) {
    return fail("debug record too short for level, slots and format");
  }
  DebugRecord out;
  // Copied bytewise because the span promises no alignment, and the 64-bit slots start at offset
  // 4.
  std::memcpy(&out.error_level, body.data() + offsetof(EFI_DEBUG_INFO, ErrorLevel), sizeof(out.error_level));
  std::memcpy(out.slots.data(), body.data() + offsetof(EFI_DEBUG_INFO, Slots), sizeof(out.slots));
  const auto text = body.subspan(EFI_DEBUG_INFO_FORMAT_OFFSET);
  // The search stops at the nearer of the body's end and the format limit: a 130-byte body leaves
  // 30 bytes to search, a 300-byte body 104 rather than 200.
  const size_t limit = std::min<size_t>(text.size(), EFI_DEBUG_INFO_MAX_FORMAT);
  const auto end = std::find(text.begin(), text.begin() + limit, uint8_t{0});
  if (end == text.begin() + limit) {
    return fail("debug format not terminated within its 104 bytes");
  }
  out.format.assign(text.begin(), end);
  return out;
}

// ---- Formatting ---------------------------------------------------------------

namespace {

// EFI_TIME, as far as %t prints it.
#pragma pack(push, 1)
struct EfiTime {
  uint16_t year;
  uint8_t month, day, hour, minute, second, pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight, pad2;
};
#pragma pack(pop)
// The struct is filled by a raw copy from the argument's address, so fields that are not printed
// must stay to keep the size and offsets.
static_assert(sizeof(EfiTime) == 16, "EFI_TIME");

// The longest result is 28 characters: 11 before the digits, 16 hex digits and the closing
// bracket.
std::string BadPointer(uint64_t address) {
  char text[40];
  std::snprintf(text, sizeof(text), "<bad ptr 0x%" PRIX64 ">", address);
  return text;
}

// Puts `sign` and `digits` in a field of `width`: spaces on the right when
// left-justified, zeros between sign and digits for '0', else spaces before.
std::string Pad(int width, bool left, std::string sign, std::string digits, bool zero_pad) {
  const size_t used = sign.size() + digits.size();
  // Comparing before subtracting keeps the unsigned difference from wrapping. Content wider than
  // the field gets no fill and is never cut.
  const size_t fill = width > 0 && static_cast<size_t>(width) > used ? width - used : 0;
  if (left) {
    return sign + digits + std::string(fill, ' ');
  }
  // With %+05d and 42, the sign is "+", the digits "42" and the fill 2, giving "+0042".
  if (zero_pad) {
    return sign + std::string(fill, '0') + digits;
  }
  return std::string(fill, ' ') + sign + digits;
}

// The largest 64-bit value has 20 decimal digits, so 24 bytes hold it with its terminator.
std::string Digits(uint64_t value, bool hex, bool upper) {
  char text[24];
  std::snprintf(text, sizeof(text), hex ? (upper ? "%" PRIX64 : "%" PRIx64) : "%" PRIu64, value);
  return text;
}

// Renders one Conversion item. It keeps references, so the slots and the reader must outlive it.
// Slot indexes are used without a range check because WalkFormat hands out only 0 to 11 and drops
// an item it has no slot for.
class Printer {
 public:
  Printer(const std::array<uint64_t, kDebugSlotCount> &slots, const MemoryReader &reader)
      : slots_(slots), reader_(reader) {}

  std::string Print(const FormatItem &item) const {
    int width = item.width;
    bool left = item.left;
    if (item.width_slot >= 0) {
      // A negative '*' width means left-justified, as in C.
      const int64_t w = static_cast<int64_t>(slots_[item.width_slot]);
      left = left || w < 0;
      // Negating as unsigned also works for the most negative int64, which has no positive
      // counterpart. A slot holding -8 gives a left-justified field of 8.
      width = static_cast<int>(std::min<uint64_t>(w < 0 ? 0 - static_cast<uint64_t>(w) : w, kMaxFieldWidth));
    }
    int precision = item.precision;
    if (item.precision_slot >= 0) {
      const int64_t p = static_cast<int64_t>(slots_[item.precision_slot]);
      // A negative '*' precision counts as none, as in C, which also lets the '0' flag take effect
      // again.
      precision = p < 0 ? -1 : static_cast<int>(std::min<int64_t>(p, kMaxFieldWidth));
    }
    const uint64_t raw = slots_[item.value_slot];
    // Without l or L, the upper half of a number's slot is ignored: 0xFFFFFFFF00000005 prints as 5
    // for %u. Pointers and the other always-64-bit conversions keep the whole slot.
    const uint64_t value = item.is64 || ConversionIsAlways64(item.conversion) ? raw : (raw & 0xFFFFFFFFu);

    switch (item.conversion) {
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        std::string sign;
        uint64_t magnitude = value;
        if (item.conversion == 'd') {
          // The sign comes from bit 31 or bit 63 depending on the length flag: a slot of
          // 0xFFFFFFFF prints -1 for %d but 4294967295 for %ld.
          const int64_t v = item.is64 ? static_cast<int64_t>(raw) : static_cast<int32_t>(raw);
          magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          sign = v < 0 ? "-" : item.plus ? "+" : item.space ? " " : "";
        }
        std::string digits =
            Digits(magnitude, item.conversion == 'x' || item.conversion == 'X', item.conversion == 'X');
        // Precision is a minimum digit count, so %.4d of 42 gives "0042" and longer numbers stay
        // whole.
        if (precision >= 0 && digits.size() < static_cast<size_t>(precision)) {
          digits.insert(0, precision - digits.size(), '0');
        }
        // A precision switches zero padding off, as in C: %08.3d of 5 gives five spaces and then
        // "005".
        return Pad(width, left, sign, digits, item.zero && precision < 0);
      }
      case 'p': {
        char text[17];
        std::snprintf(text, sizeof(text), "%016" PRIX64, value);
        return Pad(width, left, "", text, false);
      }
      case 'a':
      case 's':
      case 'S': {
        auto text = item.conversion == 'a' ? ReadAsciiString(reader_, value) : ReadUtf16String(reader_, value);
        std::string shown = text ? *text : BadPointer(value);
        // Precision shortens only text that was really read; the bad-pointer marker is kept whole
        // so that the address stays visible.
        if (text && precision >= 0 && shown.size() > static_cast<size_t>(precision)) {
          shown.resize(precision);
        }
        return Pad(width, left, "", shown, false);
      }
      case 'g': {
        EFI_GUID guid;
        const bool ok = ReadExact(reader_, value, &guid, sizeof(guid));
        return Pad(width, left, "", ok ? FormatGuid(guid) : BadPointer(value), false);
      }
      case 't': {
        EfiTime time;
        if (!ReadExact(reader_, value, &time, sizeof(time))) {
          return Pad(width, left, "", BadPointer(value), false);
        }
        char text[40];
        std::snprintf(text, sizeof(text), "%02u/%02u/%04u  %02u:%02u", time.month, time.day, time.year, time.hour,
                      time.minute);
        return Pad(width, left, "", text, false);
      }
      case 'c': {
        std::string text;
        // Only the low 16 bits of the slot count as the character.
        AppendUtf8(text, static_cast<uint16_t>(value));
        return Pad(width, left, "", text, false);
      }
      case 'r':
        return Pad(width, left, "", StatusText(value), false);
      default:
        return std::string(item.text);  // not reached: the walk only marks known conversions
    }
  }

 private:
  const std::array<uint64_t, kDebugSlotCount> &slots_;
  const MemoryReader &reader_;
};

}  // namespace

std::string FormatDebugMessage(std::string_view format, const std::array<uint64_t, kDebugSlotCount> &slots,
                               const MemoryReader &reader) {
  // The items hold views into `format`, so its storage must stay alive until the loop ends. If the
  // walk ran out of slots, the output simply stops before the conversion that lacked one.
  const FormatWalk walk = WalkFormat(format);
  const Printer printer(slots, reader);
  std::string out;
  for (const FormatItem &item : walk.items) {
    switch (item.kind) {
      case FormatItem::Kind::Text:
      // An unknown conversion prints its own source text, so "%5q" appears unchanged.
      case FormatItem::Kind::Unknown:
        out += item.text;
        break;
      case FormatItem::Kind::Percent:
        out += '%';
        break;
      case FormatItem::Kind::Conversion:
        out += printer.Print(item);
        break;
    }
  }
  return out;
}

}  // namespace emu
