// Lines for a firmware console, in a fixed buffer, and their way to ConOut.
#include "Library/ConsoleTextLib.h"
#include "Library/PrintLib.h"
#include "Protocol/SimpleTextOut.h"

namespace {

struct STATUS_CONSOLE_NAME {
  EFI_STATUS Status;
  const CHAR8 *Name;
};

// Spelled as firmware consoles have always spelled them, odd capitals included.
constexpr STATUS_CONSOLE_NAME mStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {EFI_CRC_ERROR, "CRC Error"},
    {EFI_END_OF_MEDIA, "End of Media"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
    {EFI_NOT_AVAILABLE_YET, "Not Available Yet"},
};

constexpr CHAR8 kHexDigits[] = "0123456789ABCDEF";
// UTF-16 code units ConOut gets at a time, the terminator included.
constexpr UINTN kConsoleChunk = 128;

VOID AppendHexDigits(CONSOLE_TEXT *Line, UINT64 Value, UINTN Digits) {
  CHAR8 Reversed[16];
  UINTN Count = 0;
  do {
    Reversed[Count++] = kHexDigits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0 && Count < sizeof(Reversed));
  for (UINTN Pad = Count; Pad < Digits && Pad < sizeof(Reversed); Pad++) {
    ConsoleTextAppendChar(Line, '0');
  }
  while (Count > 0) {
    ConsoleTextAppendChar(Line, Reversed[--Count]);
  }
}

}  // namespace

VOID ConsoleTextInit(CONSOLE_TEXT *Line, CHAR8 *Buffer, UINTN Size) {
  Line->Text = Buffer;
  Line->Size = Size;
  Line->Length = 0;
  if (Size > 0) {
    Buffer[0] = '\0';
  }
}

VOID ConsoleTextAppendChar(CONSOLE_TEXT *Line, CHAR8 Character) {
  if (Line->Length + 1 >= Line->Size) {
    return;  // full: the rest of the line is cut
  }
  Line->Text[Line->Length++] = Character;
  Line->Text[Line->Length] = '\0';
}

VOID ConsoleTextAppend(CONSOLE_TEXT *Line, const CHAR8 *Text) {
  for (; Text != nullptr && *Text != '\0'; Text++) {
    ConsoleTextAppendChar(Line, *Text);
  }
}

VOID ConsoleTextAppendVFormat(CONSOLE_TEXT *Line, const CHAR8 *Format, va_list Marker) {
  if (Line->Length + 1 >= Line->Size) {
    return;
  }
  Line->Length += AsciiVSPrint(Line->Text + Line->Length, Line->Size - Line->Length, Format, Marker);
}

VOID ConsoleTextAppendFormat(CONSOLE_TEXT *Line, const CHAR8 *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  ConsoleTextAppendVFormat(Line, Format, Marker);
  va_end(Marker);
}

VOID ConsoleTextAppendGuid(CONSOLE_TEXT *Line, const EFI_GUID *Guid) {
  AppendHexDigits(Line, Guid->Data1, 8);
  ConsoleTextAppendChar(Line, '-');
  AppendHexDigits(Line, Guid->Data2, 4);
  ConsoleTextAppendChar(Line, '-');
  AppendHexDigits(Line, Guid->Data3, 4);
  ConsoleTextAppendChar(Line, '-');
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      ConsoleTextAppendChar(Line, '-');
    }
    AppendHexDigits(Line, Guid->Data4[Index], 2);
  }
}

const CHAR8 *EfiStatusConsoleName(EFI_STATUS Status) {
  for (const STATUS_CONSOLE_NAME &Entry : mStatusNames) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return nullptr;
}

VOID ConsoleTextAppendStatus(CONSOLE_TEXT *Line, EFI_STATUS Status) {
  const CHAR8 *Name = EfiStatusConsoleName(Status);
  if (Name != nullptr) {
    ConsoleTextAppend(Line, Name);
  } else {
    AppendHexDigits(Line, Status, 1);
  }
}

VOID ConsoleTextAppendHex(CONSOLE_TEXT *Line, UINT64 Value, UINTN Digits) {
  ConsoleTextAppend(Line, "0x");
  AppendHexDigits(Line, Value, Digits);
}

VOID ConsoleWrite(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Text, UINTN Length) {
  auto *ConOut = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)SystemTable->ConOut;
  if (ConOut == nullptr) {
    return;
  }
  // The console takes UTF-16; the text is ASCII, so each byte widens to one
  // code unit. A chunk ends early where a line end needs two.
  CHAR16 Wide[kConsoleChunk];
  UINTN Used = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Used + 3 > kConsoleChunk) {
      Wide[Used] = u'\0';
      (VOID) ConOut->OutputString(ConOut, Wide);  // a console that cannot show text leaves nothing else to try
      Used = 0;
    }
    if (Text[Index] == '\n') {
      Wide[Used++] = u'\r';
    }
    Wide[Used++] = (CHAR16)(UINT8)Text[Index];
  }
  Wide[Used] = u'\0';
  (VOID) ConOut->OutputString(ConOut, Wide);  // as above
}

VOID ConsoleWriteLine(EFI_SYSTEM_TABLE *SystemTable, const CONSOLE_TEXT *Line) {
  ConsoleWrite(SystemTable, Line->Text, Line->Length);
  ConsoleWrite(SystemTable, "\n", 1);
}
