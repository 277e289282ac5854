// Text for a firmware console: lines built in a fixed buffer with status
// names, GUIDs and numbers spelled as the platform's own tools spell them,
// and written on the system table's ConOut.
#pragma once

#include "Uefi/UefiSystemTable.h"

// A line under construction in a caller's buffer: what does not fit is cut,
// and Text stays zero-terminated.
struct CONSOLE_TEXT {
  CHAR8 *Text;
  UINTN Size;    // of the buffer, the zero byte included
  UINTN Length;  // characters stored
};

VOID ConsoleTextInit(CONSOLE_TEXT *Line, CHAR8 *Buffer, UINTN Size);
VOID ConsoleTextAppend(CONSOLE_TEXT *Line, const CHAR8 *Text);
VOID ConsoleTextAppendChar(CONSOLE_TEXT *Line, CHAR8 Character);
// As AsciiSPrint formats (Library/PrintLib.h).
VOID ConsoleTextAppendFormat(CONSOLE_TEXT *Line, const CHAR8 *Format, ...);
VOID ConsoleTextAppendVFormat(CONSOLE_TEXT *Line, const CHAR8 *Format, va_list Marker);
// 8-4-4-4-12 upper-case hex.
VOID ConsoleTextAppendGuid(CONSOLE_TEXT *Line, const EFI_GUID *Guid);
// The console name ("Success", "Invalid Parameter", "Out of Resources", ...),
// or the status in upper-case hex without a prefix when it has none.
VOID ConsoleTextAppendStatus(CONSOLE_TEXT *Line, EFI_STATUS Status);
// "0x" and upper-case hex, at least Digits of them.
VOID ConsoleTextAppendHex(CONSOLE_TEXT *Line, UINT64 Value, UINTN Digits);

// The console name of a status, or null.
const CHAR8 *EfiStatusConsoleName(EFI_STATUS Status);

// Text on ConOut, each "\n" as "\r\n"; nothing when the system has no console.
VOID ConsoleWrite(EFI_SYSTEM_TABLE *SystemTable, const CHAR8 *Text, UINTN Length);
// Line->Text and a line end.
VOID ConsoleWriteLine(EFI_SYSTEM_TABLE *SystemTable, const CONSOLE_TEXT *Line);
