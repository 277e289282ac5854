// The console the emulated core's system table names in ConOut and StdErr:
// a simple text output protocol that keeps what images write as UTF-8 text.
//
// Images write UTF-16 strings with "\r\n" line ends. The console keeps
// them as lines of UTF-8: '\r' is dropped, '\n' ends a line, a surrogate
// pair becomes one character, an unpaired surrogate U+FFFD, and any other
// control character (tab aside) "\xNN", so every kept line is one line of
// text. The string pointer is the image's: it is read without trusting it,
// and one that cannot be read leaves a one-line note instead of its text.
//
// One mode (0: 80 columns, 25 rows); attribute, cursor position and
// visibility are kept in the mode record as images set them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Protocol/SimpleTextOut.h"

namespace emu {

class TextConsole {
 public:
  static constexpr UINTN kColumns = 80;
  static constexpr UINTN kRows = 25;
  // Longest string read from one OutputString call, in UTF-16 code units;
  // a longer one is cut there with a note.
  static constexpr size_t kMaxStringUnits = 1 << 16;

  TextConsole();
  ~TextConsole();
  TextConsole(const TextConsole &) = delete;
  TextConsole &operator=(const TextConsole &) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &protocol_; }
  const EFI_SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return mode_; }

  // The lines completed since the last call, without their line ends.
  std::vector<std::string> TakeLines();
  // TakeLines, and the unfinished last line too (when an image has ended).
  std::vector<std::string> TakeAll();
  // Everything ever written, as UTF-8 with "\n" line ends.
  const std::string &Text() const { return text_; }

  // The protocol's services (EFIAPI, for the images).
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                     UINTN *Rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

 private:
  // The console whose protocol `This` is, or null: the pointer is the
  // image's, so it is looked up among the live consoles, never followed.
  static TextConsole *From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);

  void Write(const std::u16string &units);
  void Append(const std::string &utf8);
  void EndLine();

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol_{};
  EFI_SIMPLE_TEXT_OUTPUT_MODE mode_{};
  std::string text_;
  std::string line_;  // the unfinished line
  std::vector<std::string> lines_;
};

}  // namespace emu
