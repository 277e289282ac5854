// ASCII string helpers.
#include "BuildSettings.h"
#include "Library/BaseLib.h"

// Measures strings up to a cap, so a missing zero byte cannot run the scan past it.
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0) {
    Length++;
  }
  return Length;
}

UINTN AsciiStrSize(const CHAR8 *String) {
  if (String == nullptr) {
    return 0;
  }
  // Counts the terminator: "" gives 1.
  return AsciiStrnLenS(String, PcdMaximumAsciiStringLength) + 1;
}
