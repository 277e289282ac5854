// Debug messages and assertions, sent as status codes.
//
// Nothing is formatted here: a debug record carries the format string and the
// raw argument values, and the platform's listener formats it. The record is
// built on the stack so that reporting never allocates and a report made
// while another is being built cannot disturb it.
#include "Library/DebugLib.h"

#include "Guid/Guids.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugPrintErrorLevelLib.h"
#include "Library/DebugSupportLib/DebugSupportLibSites.h"
#include "Library/ReportStatusCodeLib.h"

namespace {
// Local buffer of the debug record. The record starts 4 bytes in, so that the
// argument slots behind the 4-byte level fall on 8-byte boundaries.
constexpr UINTN kDebugBufferSize = 208;
constexpr UINTN kDebugRecordOffset = 4;
constexpr UINTN kDebugMaxRecord = kDebugBufferSize - kDebugRecordOffset;  // 204
static_assert(kDebugMaxRecord == EFI_DEBUG_INFO_FORMAT_OFFSET + EFI_DEBUG_INFO_MAX_FORMAT, "record fits");

constexpr UINTN kAssertFixedPart = sizeof(EFI_DEBUG_ASSERT_DATA);  // 40
constexpr UINTN kAssertMaxRecord = EFI_DEBUG_ASSERT_MAX_RECORD;    // 200

bool IsFlagCharacter(CHAR8 C) { return C == '.' || C == '-' || C == '+' || C == ' ' || (C >= '0' && C <= '9'); }
}  // namespace

VOID DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...) {
  if (Format == nullptr) {
    ASSERT(Format != nullptr, kDebugLibSiteNullFormat);
    return;
  }
  if ((ErrorLevel & GetDebugPrintErrorLevel()) == 0) {
    return;
  }

  // Formats of more than 103 characters do not fit the record: dropped.
  UINTN FormatSize = AsciiStrnLenS(Format, EFI_DEBUG_INFO_MAX_FORMAT) + 1;
  if (FormatSize > EFI_DEBUG_INFO_MAX_FORMAT) {
    return;
  }

  alignas(8) UINT8 Buffer[kDebugBufferSize];
  UINT8 *Record = Buffer + kDebugRecordOffset;
  UINT32 Level = (UINT32)ErrorLevel;
  __builtin_memcpy(Record + offsetof(EFI_DEBUG_INFO, ErrorLevel), &Level, sizeof(Level));
  CopyMem(Record + EFI_DEBUG_INFO_FORMAT_OFFSET, Format, FormatSize);

  UINT64 *Slots = (UINT64 *)(Record + offsetof(EFI_DEBUG_INFO, Slots));  // 8-byte aligned, see above
  UINTN SlotCount = 0;

  va_list Args;
  va_start(Args, Format);
  const CHAR8 *Cursor = Format;
  while (*Cursor != 0) {
    if (*Cursor++ != '%') {
      continue;
    }
    bool Long = false;
    bool NeedSlot = false;
    UINT64 Value = 0;
    CHAR8 Conversion;
    // Flags, width and precision need no slot, except a '*', which takes the
    // next argument; 'l' and 'L' widen the conversion to 64 bits.
    for (;; Cursor++) {
      Conversion = *Cursor;
      if (IsFlagCharacter(Conversion)) {
        continue;
      }
      if (Conversion == 'l' || Conversion == 'L') {
        Long = true;
        continue;
      }
      if (Conversion == '*') {
        if (SlotCount == EFI_DEBUG_INFO_SLOT_COUNT) {
          goto TooManyArguments;
        }
        Slots[SlotCount++] = va_arg(Args, UINT64);
        continue;
      }
      break;
    }
    if (Conversion == 0) {
      break;  // the format ended inside a conversion
    }
    Cursor++;
    switch (Conversion) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
        Value = Long ? va_arg(Args, UINT64) : (UINT64)va_arg(Args, UINT32);
        NeedSlot = true;
        break;
      case 'p':
      case 's':
      case 'S':
      case 'a':
      case 'g':
      case 't':
      case 'c':
      case 'r':
        Value = va_arg(Args, UINT64);
        NeedSlot = true;
        break;
      default:
        break;  // '%%' and unknown conversions take no argument
    }
    if (NeedSlot) {
      if (SlotCount == EFI_DEBUG_INFO_SLOT_COUNT) {
        goto TooManyArguments;
      }
      Slots[SlotCount++] = Value;
    }
  }
  va_end(Args);

  if ((PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED) != 0) {
    // Status ignored: reporting never fails the caller.
    (VOID) ReportStatusCodeEx(EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED, 0, nullptr,
                              &gEfiStatusCodeDataTypeDebugGuid, Record, EFI_DEBUG_INFO_FORMAT_OFFSET + FormatSize);
  }
  return;

TooManyArguments:
  va_end(Args);
  ASSERT_FAIL(kDebugLibSiteTooManyArguments);
}

VOID DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  UINTN FileNameSize = AsciiStrSize(FileName);
  UINTN DescriptionSize = AsciiStrSize(Description);

  // Cut to 200 bytes: the description gives way first; a file name too long
  // even alone keeps its first 158 characters and the description goes.
  if (kAssertFixedPart + FileNameSize + DescriptionSize > kAssertMaxRecord) {
    if (kAssertFixedPart + FileNameSize < kAssertMaxRecord) {
      DescriptionSize = kAssertMaxRecord - kAssertFixedPart - FileNameSize;
    } else {
      FileNameSize = kAssertMaxRecord - kAssertFixedPart - 1;
      DescriptionSize = 1;
    }
  }

  alignas(8) UINT8 Buffer[kAssertMaxRecord];
  ZeroMem(Buffer, kAssertFixedPart);
  UINT32 Line = (UINT32)LineNumber;
  __builtin_memcpy(Buffer + offsetof(EFI_DEBUG_ASSERT_DATA, LineNumber), &Line, sizeof(Line));
  CHAR8 *FileNameCopy = (CHAR8 *)Buffer + kAssertFixedPart;
  CopyMem(FileNameCopy, FileName, FileNameSize);
  FileNameCopy[FileNameSize - 1] = 0;
  CHAR8 *DescriptionCopy = FileNameCopy + FileNameSize;
  CopyMem(DescriptionCopy, Description, DescriptionSize);
  DescriptionCopy[DescriptionSize - 1] = 0;

  if ((PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED) != 0) {
    // Status ignored: reporting never fails the caller.
    (VOID) ReportStatusCodeEx(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED,
                              EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE, 0, nullptr, nullptr,
                              Buffer, kAssertFixedPart + FileNameSize + DescriptionSize);
  }

  if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop();
  }
}
