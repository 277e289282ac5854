/*
 * Captures what images print through a simple text output protocol and turns it into UTF-8. The
 * constructor fills the protocol with static functions and enters the console in a shared list;
 * each service finds its object by looking up the protocol pointer there, and the destructor takes
 * it out again. OutputString copies the image's string with ReadString, and Write converts it and
 * passes it on to Append and EndLine. These feed two records: lines, which TakeLines and TakeAll
 * hand over and forget, and the full text, which only grows. The other services change or report
 * only the mode data, so clearing the screen loses no captured text.
 */
#include "Emulator/Dxe/TextConsole.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Common/Text.h"

namespace emu {

namespace {

// The consoles alive now; a service looks `This` up here.
std::vector<TextConsole *> &LiveConsoles() {
  // Built on first use, so a console with static storage can register whatever the initialization
  // order, and the list outlives it.
  static std::vector<TextConsole *> consoles;
  return consoles;
}

constexpr UINTN kOnlyMode = 0;
// Light grey on black, as a console starts.
constexpr INT32 kDefaultAttribute = 0x07;
// Foreground in bits 3:0, background in bits 6:4; bit 7 is not an attribute.
constexpr UINTN kAttributeMask = 0x7F;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The NUL-terminated string at `address`, read without trusting it; false
// when its first unit cannot be read or it ends in memory that cannot.
bool ReadString(uint64_t address, std::u16string &units, bool &cut) {
  // `units` must come in empty, since its size also serves as the read offset.
  constexpr size_t kChunk = 256;
  char16_t chunk[kChunk];
  cut = false;
  while (units.size() < TextConsole::kMaxStringUnits) {
    const size_t want = std::min(kChunk, TextConsole::kMaxStringUnits - units.size());
    // The byte count is rounded down to whole units: 7 readable bytes give 3.
    const size_t got =
        ReadSelfMemory(address + units.size() * sizeof(char16_t), chunk, want * sizeof(char16_t)) / sizeof(char16_t);
    // Search for the NUL before judging a short read: a string that ends just before unreadable
    // memory is complete.
    for (size_t i = 0; i < got; i++) {
      if (chunk[i] == u'\0') {
        units.append(chunk, i);
        return true;
      }
    }
    units.append(chunk, got);
    if (got < want) {
      return false;  // the string runs into memory that cannot be read
    }
  }
  // No NUL within 65536 units. A string of exactly that length lands here too, as its terminator
  // is never read.
  cut = true;
  return true;
}

}  // namespace

TextConsole::TextConsole() {
  protocol_.Reset = Reset;
  protocol_.OutputString = OutputString;
  protocol_.TestString = TestString;
  protocol_.QueryMode = QueryMode;
  protocol_.SetMode = SetMode;
  protocol_.SetAttribute = SetAttribute;
  protocol_.ClearScreen = ClearScreen;
  protocol_.SetCursorPosition = SetCursorPosition;
  protocol_.EnableCursor = EnableCursor;
  // Points into this object, so a copied console would share the original's mode record; copying
  // is deleted.
  protocol_.Mode = &mode_;
  mode_.MaxMode = 1;
  mode_.Mode = static_cast<INT32>(kOnlyMode);
  mode_.Attribute = kDefaultAttribute;
  mode_.CursorVisible = TRUE;
  LiveConsoles().push_back(this);
}

// From now on From() answers null for this protocol pointer, and the services return
// EFI_INVALID_PARAMETER.
TextConsole::~TextConsole() { std::erase(LiveConsoles(), this); }

TextConsole *TextConsole::From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  for (TextConsole *console : LiveConsoles()) {
    if (console->Protocol() == This) {
      return console;
    }
  }
  return nullptr;
}

std::vector<std::string> TextConsole::TakeLines() { return std::exchange(lines_, {}); }

// After "ab\ncd" this returns "ab" and "cd", where TakeLines would keep "cd" back. The full text
// gets no extra '\n' for the line closed here.
std::vector<std::string> TextConsole::TakeAll() {
  if (!line_.empty()) {
    lines_.push_back(std::exchange(line_, {}));
  }
  return TakeLines();
}

void TextConsole::Append(const std::string &utf8) {
  line_ += utf8;
  text_ += utf8;
}

// An empty line is kept as an empty string. The row stops at 24, as on a screen that scrolls.
void TextConsole::EndLine() {
  lines_.push_back(std::exchange(line_, {}));
  text_ += '\n';
  mode_.CursorColumn = 0;
  mode_.CursorRow = std::min<INT32>(mode_.CursorRow + 1, static_cast<INT32>(kRows - 1));
}

void TextConsole::Write(const std::u16string &units) {
  std::string piece;
  for (size_t i = 0; i < units.size(); i++) {
    const char16_t unit = units[i];
    if (unit == u'\n') {
      // Flush before ending the line, or this text would land in the next one.
      Append(std::exchange(piece, {}));
      EndLine();
      continue;
    }
    if (unit == u'\r') {
      // Nothing is overwritten in the kept line: "ab\rc" is stored as "abc".
      mode_.CursorColumn = 0;  // the line end is "\r\n"; '\n' alone ends the kept line
      continue;
    }
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A pair split over two OutputString
    // calls is not joined: each half becomes U+FFFD.
    if (IsHighSurrogate(unit) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      AppendUtf8(piece, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      i++;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(piece, U'\uFFFD');
    } else if ((unit < 0x20 && unit != u'\t') || unit == 0x7F) {
      char escaped[8];  // below 0x20, or 0x7F: always two digits
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned>(unit));
      piece += escaped;
    } else {
      AppendUtf8(piece, unit);
    }
    // One column per character, also for a pair, a tab or a four-character escape. The column
    // stops at 79 and does not wrap.
    mode_.CursorColumn = std::min<INT32>(mode_.CursorColumn + 1, static_cast<INT32>(kColumns - 1));
  }
  Append(piece);
}

// Cursor visibility is left as it was, and ExtendedVerification has no effect.
EFI_STATUS EFIAPI TextConsole::Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  TextConsole *console = From(This);
  if (console == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  console->mode_.Attribute = kDefaultAttribute;
  console->mode_.CursorColumn = 0;
  console->mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  TextConsole *console = From(This);
  if (console == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string units;
  bool cut = false;
  const uint64_t address = reinterpret_cast<uint64_t>(String);
  const bool readable = ReadString(address, units, cut);
  // Written even after a failed read, so the units before the unreadable memory are kept, with the
  // note following on the same line.
  console->Write(units);
  if (!readable || cut) {
    char note[112];
    std::snprintf(note, sizeof(note),
                  readable ? "[OutputString: the string at 0x%" PRIX64 " is cut after %zu code units]"
                           : "[OutputString: the string at 0x%" PRIX64 " cannot be read after %zu code units]",
                  address, units.size());
    console->Append(note);
    console->EndLine();
  }
  // A cut string still counts as success; only unreadable memory is reported to the image.
  return readable ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI TextConsole::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  // Every character can be shown: unprintable ones are spelled out.
  return From(This) != nullptr && String != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI TextConsole::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                         UINTN *Rows) {
  if (From(This) == nullptr || Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // On an unknown mode the outputs stay untouched.
  if (ModeNumber != kOnlyMode) {
    return EFI_UNSUPPORTED;
  }
  *Columns = kColumns;
  *Rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  TextConsole *console = From(This);
  if (console == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ModeNumber != kOnlyMode) {
    return EFI_UNSUPPORTED;
  }
  // Setting a mode clears the screen.
  console->mode_.CursorColumn = 0;
  console->mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  TextConsole *console = From(This);
  if (console == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // 0x1F passes, 0x80 is refused and leaves the old attribute. Checking before the cast keeps high
  // bits from being dropped unseen.
  if ((Attribute & ~kAttributeMask) != 0) {
    return EFI_UNSUPPORTED;
  }
  console->mode_.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TextConsole *console = From(This);
  if (console == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  console->mode_.CursorColumn = 0;
  console->mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  TextConsole *console = From(This);
  if (console == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The last valid position is column 79, row 24. Comparing as UINTN before the casts also refuses
  // values too large for INT32.
  if (Column >= kColumns || Row >= kRows) {
    return EFI_UNSUPPORTED;
  }
  console->mode_.CursorColumn = static_cast<INT32>(Column);
  console->mode_.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  TextConsole *console = From(This);
  if (console == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Any nonzero byte becomes exactly TRUE.
  console->mode_.CursorVisible = Visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

}  // namespace emu
