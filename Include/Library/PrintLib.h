// Formatted ASCII print into a caller's buffer.
//
// The firmware has no C library; this covers the conversions its own output
// uses: %d and %u (decimal), %x and %X (hexadecimal), %a (ASCII string),
// %c (character) and %%. An 'l' or 'L' before the letter takes a 64-bit
// argument; without it %d, %u, %x and %X take 32 bits. A '0' flag and a
// decimal field width pad the number on the left. Any other conversion
// letter is printed as it stands, without its percent sign.
#pragma once

#include "Uefi/UefiBaseType.h"

// Formats into StartOfBuffer, at most BufferSize - 1 characters and a zero
// byte after them; what does not fit is cut. Returns the characters stored,
// the zero byte not counted; 0 when the buffer or the format is absent or
// BufferSize is 0.
UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, va_list Marker);
UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
