// Formatted ASCII print into a buffer (Include/Library/PrintLib.h).
#include "Library/PrintLib.h"

namespace {

// The output position; every store checks the room, so a cut piece still
// ends in a zero byte inside the buffer.
struct PRINT_CURSOR {
  CHAR8 *Buffer;
  UINTN Room;  // characters that still fit before the zero byte
  // Characters stored so far, and the index of the next one. It never passes Room, so
  // Buffer[Count] is still free for the zero byte.
  UINTN Count;
};

// A character that does not fit is dropped and not counted, so the print's result is the length
// stored, not the length the full text would have had.
VOID PutChar(PRINT_CURSOR *Cursor, CHAR8 Character) {
  if (Cursor->Count < Cursor->Room) {
    Cursor->Buffer[Cursor->Count++] = Character;
  }
}

VOID PutNumber(PRINT_CURSOR *Cursor, UINT64 Value, BOOLEAN Negative, UINT32 Base, BOOLEAN Upper, UINTN Width,
               BOOLEAN ZeroPad) {
  // 20 digits hold the largest 64-bit decimal value.
  CHAR8 Digits[24];
  UINTN Length = 0;
  const CHAR8 *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are printed from the end. The test sits after the body so
  // that zero still yields one digit.
  do {
    Digits[Length++] = Set[Value % Base];
    Value /= Base;
  } while (Value != 0);
  UINTN Total = Length + (Negative ? 1 : 0);
  // The sign goes before zero padding but after space padding: -42 in width 6 prints as "-00042"
  // or as "   -42".
  if (Negative && ZeroPad) {
    PutChar(Cursor, '-');
  }
  for (; Total < Width; Total++) {
    PutChar(Cursor, ZeroPad ? '0' : ' ');
  }
  if (Negative && !ZeroPad) {
    PutChar(Cursor, '-');
  }
  while (Length > 0) {
    PutChar(Cursor, Digits[--Length]);
  }
}

}  // namespace

UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, va_list Marker) {
  if (StartOfBuffer == nullptr || BufferSize == 0) {
    return 0;
  }
  // One byte is held back for the terminator; a BufferSize of 1 leaves Room 0 and gives an empty
  // string.
  PRINT_CURSOR Cursor = {StartOfBuffer, BufferSize - 1, 0};
  if (FormatString == nullptr) {
    StartOfBuffer[0] = 0;
    return 0;
  }
  for (const CHAR8 *Format = FormatString; *Format != 0; Format++) {
    if (*Format != '%') {
      PutChar(&Cursor, *Format);
      continue;
    }
    Format++;
    BOOLEAN ZeroPad = FALSE;
    BOOLEAN Long = FALSE;
    UINTN Width = 0;
    if (*Format == '0') {
      ZeroPad = TRUE;
      Format++;
    }
    while (*Format >= '0' && *Format <= '9') {
      Width = Width * 10 + (UINTN)(*Format - '0');
      Format++;
    }
    while (*Format == 'l' || *Format == 'L') {
      Long = TRUE;
      Format++;
    }
    switch (*Format) {
      // Stepping back lets the loop's own increment land on the zero byte again and stop, instead
      // of reading past the end of the format.
      case 0:
        // A format that ends inside a conversion: nothing more to print.
        Format--;
        break;
      case 'd': {
        // Without 'l' a 32-bit argument is taken and sign-extended. The argument must match the
        // prefix, or this and later conversions read wrong values.
        INT64 Value = Long ? va_arg(Marker, INT64) : (INT64)va_arg(Marker, INT32);
        BOOLEAN Negative = Value < 0;
        // Negating as unsigned also covers the lowest INT64, whose magnitude, 2^63, has no signed
        // form.
        UINT64 Magnitude = Negative ? (UINT64)0 - (UINT64)Value : (UINT64)Value;
        PutNumber(&Cursor, Magnitude, Negative, 10, FALSE, Width, ZeroPad);
        break;
      }
      case 'u':
        PutNumber(&Cursor, Long ? va_arg(Marker, UINT64) : va_arg(Marker, UINT32), FALSE, 10, FALSE, Width, ZeroPad);
        break;
      case 'x':
      case 'X':
        PutNumber(&Cursor, Long ? va_arg(Marker, UINT64) : va_arg(Marker, UINT32), FALSE, 16, *Format == 'X', Width,
                  ZeroPad);
        break;
      case 'a': {
        const CHAR8 *String = va_arg(Marker, const CHAR8 *);
        if (String == nullptr) {
          String = "<null string>";
        }
        for (; *String != 0; String++) {
          PutChar(&Cursor, *String);
        }
        break;
      }
      case 'c':
        PutChar(&Cursor, (CHAR8)va_arg(Marker, INT32));
        break;
      default:
        // '%' itself, and letters this print does not convert.
        PutChar(&Cursor, *Format);
        break;
    }
  }
  StartOfBuffer[Cursor.Count] = 0;
  return Cursor.Count;
}

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}
