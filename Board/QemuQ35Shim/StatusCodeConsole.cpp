// The status code listener of this board: U-Boot has none, and the driver's
// every debug message and assertion leaves it as a status code. Each record
// is decoded here into the text a serial debug console prints for it - the
// message formatted from its format string and raw argument slots, an
// assertion as "ASSERT [module] file(line): condition" - and kept, for the
// probe to print in one block after the run.
#include "Board/QemuQ35Shim/BoardShimInternal.h"
#include "Guid/Guids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/ConsoleTextLib.h"

namespace {

// Counts the closing null as well, so the kept text is at most 16383 characters.
constexpr UINTN kConsoleBytes = 16 * 1024;
// Compared with a record's whole value, so another software error of the same class is listed as a
// plain status code and not decoded as an assertion.
constexpr UINT32 kAssertValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
// Longest string a %a, %s or %S shows: a pointer without a terminator near
// it must not run the listener through memory.
constexpr UINTN kMaxStringArgument = 256;
// Size of the stack buffer in which one record's line is built before it is copied to the console.
constexpr UINTN kMaxRecordText = 512;

// The modules of this boot that report, by file GUID.
constexpr EFI_GUID gBootScriptPeerFileGuid = {
    0x3A7C91E4, 0x52B8, 0x4F0D, {0xA6, 0x1E, 0x8D, 0x2B, 0x47, 0xC5, 0x90, 0x13}};
struct MODULE_NAME {
  const EFI_GUID *File;
  const CHAR8 *Name;
};
// A caller that is not in this table is still reported, by its GUID instead of a name.
constexpr MODULE_NAME mModules[] = {
    {&gLegacyInterruptFileGuid, "LegacyInterrupt"},
    {&gBootScriptPeerFileGuid, "BootScriptPeer"},
};

// Both pointers are set by StatusCodeConsoleInit. ReportStatusCode uses them without a check, so
// the init must have succeeded before the first record arrives.
BOARD_SHIM_PROTOCOL *mReport = nullptr;
CHAR8 *mConsole = nullptr;

// Writes the caller's table name, its GUID when the table has none, or a marker when the record
// came without a caller.
VOID AppendModule(CONSOLE_TEXT *Line, const EFI_GUID *Caller) {
  if (Caller == nullptr) {
    ConsoleTextAppend(Line, "<no caller>");
    return;
  }
  for (const MODULE_NAME &Module : mModules) {
    if (CompareGuid(*Module.File, *Caller)) {
      ConsoleTextAppend(Line, Module.Name);
      return;
    }
  }
  ConsoleTextAppendGuid(Line, Caller);
}

// Sign and digits in a field of Width: spaces after when left-justified,
// zeros between sign and digits for '0', else spaces before.
VOID AppendField(CONSOLE_TEXT *Line, UINTN Width, BOOLEAN Left, BOOLEAN ZeroPad, const CHAR8 *Sign, const CHAR8 *Digits,
                 UINTN DigitCount) {
  UINTN SignLength = 0;
  while (Sign[SignLength] != '\0') {
    SignLength++;
  }
  const UINTN Used = SignLength + DigitCount;
  // Text wider than the field is never cut: Fill is then 0. With Width 8, sign "-" and digits
  // "42", Used is 3 and Fill 5, giving "-0000042" with zeros or five spaces and then "-42".
  const UINTN Fill = Width > Used ? Width - Used : 0;
  if (!Left && !ZeroPad) {
    for (UINTN Index = 0; Index < Fill; Index++) {
      ConsoleTextAppendChar(Line, ' ');
    }
  }
  ConsoleTextAppend(Line, Sign);
  // Left wins over ZeroPad: zeros after the digits would change the number that is read.
  if (!Left && ZeroPad) {
    for (UINTN Index = 0; Index < Fill; Index++) {
      ConsoleTextAppendChar(Line, '0');
    }
  }
  for (UINTN Index = 0; Index < DigitCount; Index++) {
    ConsoleTextAppendChar(Line, Digits[Index]);
  }
  if (Left) {
    for (UINTN Index = 0; Index < Fill; Index++) {
      ConsoleTextAppendChar(Line, ' ');
    }
  }
}

// Writes the digits of Value without a terminator and returns their count. Digits needs room for
// 20 characters, the length of the largest 64-bit value in base 10.
UINTN NumberDigits(UINT64 Value, UINT32 Base, BOOLEAN Upper, CHAR8 *Digits) {
  const CHAR8 *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  CHAR8 Reversed[24];
  UINTN Count = 0;
  // The remainders come lowest digit first, so they are collected and then reversed: 0x2F in base
  // 16 yields "f", "2" and is written as "2f". The body runs at least once, so 0 gives one digit.
  do {
    Reversed[Count++] = Set[Value % Base];
    Value /= Base;
  } while (Value != 0);
  for (UINTN Index = 0; Index < Count; Index++) {
    Digits[Index] = Reversed[Count - 1 - Index];
  }
  return Count;
}

// A piece of text (already whole) in a field.
VOID AppendTextField(CONSOLE_TEXT *Line, UINTN Width, BOOLEAN Left, const CHAR8 *Text, UINTN Length) {
  AppendField(Line, Width, Left, FALSE, "", Text, Length);
}

// Expands Format in one pass. Arguments are taken from Slots strictly in order, a '*' width first,
// then a '*' precision, then the value, so a step that skipped or added a Next call would shift
// all later arguments. Format must be null-terminated.
VOID FormatMessage(CONSOLE_TEXT *Line, const CHAR8 *Format, const UINT64 *Slots) {
  UINTN Slot = 0;
  // Once the slots are used up, further arguments read as 0, so a format with too many conversions
  // prints zeros or the bad pointer marker and does not read past the array.
  auto Next = [&]() -> UINT64 { return Slot < EFI_DEBUG_INFO_SLOT_COUNT ? Slots[Slot++] : 0; };
  for (const CHAR8 *At = Format; *At != '\0'; At++) {
    if (*At != '%') {
      ConsoleTextAppendChar(Line, *At);
      continue;
    }
    const CHAR8 *Start = At++;
    BOOLEAN Left = FALSE, ZeroPad = FALSE, Plus = FALSE, Space = FALSE, Is64 = FALSE;
    // Flags may come in any order and number. '#' and ',' are accepted but have no effect on the
    // output.
    for (;; At++) {
      if (*At == '-') {
        Left = TRUE;
      } else if (*At == '0') {
        ZeroPad = TRUE;
      } else if (*At == '+') {
        Plus = TRUE;
      } else if (*At == ' ') {
        Space = TRUE;
      } else if (*At != '#' && *At != ',') {
        break;
      }
    }
    UINTN Width = 0;
    if (*At == '*') {
      // A negative width from a slot means left-justified in its magnitude: -8 acts like "%-8".
      const INT64 W = (INT64)Next();
      Left = Left || W < 0;
      Width = (UINTN)(W < 0 ? -W : W);
      At++;
    }
    while (*At >= '0' && *At <= '9') {
      Width = Width * 10 + (UINTN)(*At++ - '0');
    }
    // Minus one stands for no precision, which differs from a precision of 0: "%.a" shows an empty
    // string, while "%a" shows the whole one. A negative value taken from a slot counts as none
    // too.
    INT64 Precision = -1;
    if (*At == '.') {
      At++;
      Precision = 0;
      if (*At == '*') {
        Precision = (INT64)Next();
        At++;
      }
      while (*At >= '0' && *At <= '9') {
        Precision = Precision * 10 + (*At++ - '0');
      }
    }
    // Without an 'l' only the low 32 bits of an integer's slot count.
    while (*At == 'l' || *At == 'L') {
      Is64 = TRUE;
      At++;
    }
    CHAR8 Digits[40];
    switch (*At) {
      case '%':
        ConsoleTextAppendChar(Line, '%');
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        const UINT64 Raw = Next();
        UINT64 Magnitude = Is64 ? Raw : (Raw & 0xFFFFFFFFu);
        const CHAR8 *Sign = "";
        if (*At == 'd') {
          // The 32-bit case narrows first, so that the sign comes from bit 31: a slot of
          // 0xFFFFFFFE prints as -2, not 4294967294.
          const INT64 Value = Is64 ? (INT64)Raw : (INT64)(INT32)(UINT32)Raw;
          // Negating in unsigned arithmetic also works for the lowest INT64, whose magnitude has
          // no signed form.
          Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
          Sign = Value < 0 ? "-" : Plus ? "+" : Space ? " " : "";
        }
        const BOOLEAN Hex = *At == 'x' || *At == 'X';
        CHAR8 Number[24];
        const UINTN Count = NumberDigits(Magnitude, Hex ? 16 : 10, *At == 'X', Number);
        UINTN Length = 0;
        // Precision is a minimum digit count: "%.4x" of 0x2F adds two zeros for "002f". The limit
        // of 16 zeros plus at most 20 digits keeps the result within Digits.
        for (; Precision > 0 && (UINTN)Precision > Count + Length && Length < 16; Length++) {
          Digits[Length] = '0';
        }
        CopyMem(Digits + Length, Number, Count);
        // A given precision switches zero padding off, so "%08.4x" of 0x2F is four spaces and
        // "002f".
        AppendField(Line, Width, Left, ZeroPad && Precision < 0, Sign, Digits, Length + Count);
        break;
      }
      case 'p': {
        CHAR8 Number[24];
        const UINT64 Value = Next();
        UINTN Count = NumberDigits(Value, 16, TRUE, Number);
        UINTN Length = 0;
        // Pointers are shown at their full 16 digits whatever the value, so 0x2F becomes
        // "000000000000002F".
        for (; Count + Length < 16; Length++) {
          Digits[Length] = '0';
        }
        CopyMem(Digits + Length, Number, Count);
        AppendTextField(Line, Width, Left, Digits, Length + Count);
        break;
      }
      case 'a':
      case 's':
      case 'S': {
        const UINT64 Pointer = Next();
        // Holds the characters without a terminator; Length alone says where they end.
        CHAR8 Text[kMaxStringArgument];
        UINTN Length = 0;
        if (Pointer == 0) {
          CONSOLE_TEXT Bad;
          ConsoleTextInit(&Bad, Text, sizeof(Text));
          ConsoleTextAppend(&Bad, "<bad ptr 0x0>");
          Length = Bad.Length;
        } else if (*At == 'a') {
          const CHAR8 *String = (const CHAR8 *)(UINTN)Pointer;
          for (; Length < sizeof(Text) && String[Length] != '\0'; Length++) {
            Text[Length] = String[Length];
          }
        } else {
          const CHAR16 *String = (const CHAR16 *)(UINTN)Pointer;
          for (; Length < sizeof(Text) && String[Length] != 0; Length++) {
            // One output character per 16-bit unit; what is outside ASCII becomes a question mark.
            Text[Length] = String[Length] < 0x80 ? (CHAR8)String[Length] : '?';
          }
        }
        // Precision shortens a string, so "%.3a" of "abcdef" shows "abc". The null pointer marker
        // is exempt, to stay recognisable.
        if (Pointer != 0 && Precision >= 0 && Length > (UINTN)Precision) {
          Length = (UINTN)Precision;
        }
        AppendTextField(Line, Width, Left, Text, Length);
        break;
      }
      case 'g': {
        const UINT64 Pointer = Next();
        CHAR8 Text[48];
        CONSOLE_TEXT Guid;
        ConsoleTextInit(&Guid, Text, sizeof(Text));
        if (Pointer == 0) {
          ConsoleTextAppend(&Guid, "<bad ptr 0x0>");
        } else {
          ConsoleTextAppendGuid(&Guid, (const EFI_GUID *)(UINTN)Pointer);
        }
        AppendTextField(Line, Width, Left, Text, Guid.Length);
        break;
      }
      case 'c': {
        // Only the low seven bits are kept, which limits the output to ASCII.
        const CHAR8 Character = (CHAR8)(Next() & 0x7F);
        AppendTextField(Line, Width, Left, &Character, 1);
        break;
      }
      case 'r': {
        CHAR8 Text[40];
        CONSOLE_TEXT Status;
        ConsoleTextInit(&Status, Text, sizeof(Text));
        ConsoleTextAppendStatus(&Status, (EFI_STATUS)Next());
        AppendTextField(Line, Width, Left, Text, Status.Length);
        break;
      }
      default:
        // Not a conversion of the records' grammar: the text as it stands.
        for (const CHAR8 *Copy = Start; Copy <= At && *Copy != '\0'; Copy++) {
          ConsoleTextAppendChar(Line, *Copy);
        }
        // For a format that ends inside a conversion, At already stands on the terminator.
        // Stepping back lets the loop's own increment land on it again and stop, where it would
        // otherwise run past the end.
        if (*At == '\0') {
          At--;
        }
        break;
    }
  }
}

// Lists the record's header values without touching the payload, so it also serves for records
// that DecodeRecord rejected. Data may be null; its part is then left out.
VOID Describe(CONSOLE_TEXT *Line, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
              const EFI_GUID *Caller, const EFI_STATUS_CODE_DATA *Data) {
  ConsoleTextAppend(Line, "type=");
  ConsoleTextAppendHex(Line, Type, 8);
  ConsoleTextAppend(Line, " value=");
  ConsoleTextAppendHex(Line, Value, 8);
  ConsoleTextAppend(Line, " instance=");
  ConsoleTextAppendHex(Line, Instance, 1);
  ConsoleTextAppend(Line, " caller=");
  AppendModule(Line, Caller);
  if (Data != nullptr) {
    ConsoleTextAppend(Line, " data=");
    ConsoleTextAppendGuid(Line, &Data->Type);
    ConsoleTextAppendFormat(Line, " size=%u", (UINT32)Data->Size);
  }
}

// The text of one record; FALSE with Reason set when its bytes do not decode.
BOOLEAN DecodeRecord(CONSOLE_TEXT *Line, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, const EFI_GUID *Caller,
                     const EFI_STATUS_CODE_DATA *Data, const CHAR8 **Reason) {
  const UINT8 *Body = (const UINT8 *)Data + Data->HeaderSize;
  if (Data->HeaderSize != sizeof(EFI_STATUS_CODE_DATA)) {
    *Reason = "header size is not 20";
    return FALSE;
  }
  // The caller passes only debug and assertion records with non-null Data, so whatever is not of
  // the debug class is treated as an assertion below.
  if ((Type & EFI_STATUS_CODE_TYPE_MASK) == EFI_DEBUG_CODE) {
    // An equal size is refused too: it would leave no byte for even the format's terminator.
    if (Data->Size <= EFI_DEBUG_INFO_FORMAT_OFFSET) {
      *Reason = "debug record too short for level, slots and format";
      return FALSE;
    }
    const CHAR8 *Format = (const CHAR8 *)Body + EFI_DEBUG_INFO_FORMAT_OFFSET;
    // The search for the terminator stops at the end of the payload or at the longest allowed
    // format, whichever comes first.
    const UINTN Limit = Data->Size - EFI_DEBUG_INFO_FORMAT_OFFSET < EFI_DEBUG_INFO_MAX_FORMAT
                            ? Data->Size - EFI_DEBUG_INFO_FORMAT_OFFSET
                            : EFI_DEBUG_INFO_MAX_FORMAT;
    UINTN Length = 0;
    while (Length < Limit && Format[Length] != '\0') {
      Length++;
    }
    if (Length == Limit) {
      *Reason = "debug format not terminated within its 104 bytes";
      return FALSE;
    }
    UINT64 Slots[EFI_DEBUG_INFO_SLOT_COUNT];
    // Behind a 20-byte header the slots need not be aligned for UINT64, so they are copied out and
    // not read in place.
    CopyMem(Slots, Body + offsetof(EFI_DEBUG_INFO, Slots), sizeof(Slots));
    FormatMessage(Line, Format, Slots);
    return TRUE;
  }
  // The two extra bytes are the terminators of an empty file name and an empty condition, the
  // smallest strings that can follow.
  if (Data->Size < sizeof(EFI_DEBUG_ASSERT_DATA) + 2) {
    *Reason = "assertion record too short";
    return FALSE;
  }
  UINT32 LineNumber = 0;
  CopyMem(&LineNumber, Body + offsetof(EFI_DEBUG_ASSERT_DATA, LineNumber), sizeof(LineNumber));
  const CHAR8 *File = (const CHAR8 *)Body + sizeof(EFI_DEBUG_ASSERT_DATA);
  const UINTN Room = Data->Size - sizeof(EFI_DEBUG_ASSERT_DATA);
  UINTN FileLength = 0;
  while (FileLength < Room && File[FileLength] != '\0') {
    FileLength++;
  }
  UINTN ConditionLength = 0;
  const CHAR8 *Condition = File + FileLength + 1;
  // The bound is tested before the read, so a file name that fills the whole room leaves Condition
  // unread.
  while (FileLength + 1 + ConditionLength < Room && Condition[ConditionLength] != '\0') {
    ConditionLength++;
  }
  // Reaching Room means the terminator was not found. Both strings must pass before anything is
  // appended, since they are printed as C strings below.
  if (FileLength == Room || FileLength + 1 + ConditionLength == Room) {
    *Reason = FileLength == Room ? "assertion file name not terminated" : "assertion condition not terminated";
    return FALSE;
  }
  ConsoleTextAppend(Line, "ASSERT [");
  AppendModule(Line, Caller);
  ConsoleTextAppend(Line, "] ");
  ConsoleTextAppend(Line, File);
  ConsoleTextAppendFormat(Line, "(%u): ", LineNumber);
  ConsoleTextAppend(Line, Condition);
  ConsoleTextAppendChar(Line, '\n');
  return TRUE;
}

// Builds the line on the stack, then appends it to the shared console. Malformed and cut records
// also return EFI_SUCCESS.
EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  CHAR8 Text[kMaxRecordText];
  CONSOLE_TEXT Line;
  ConsoleTextInit(&Line, Text, sizeof(Text));
  const UINT32 Class = Type & EFI_STATUS_CODE_TYPE_MASK;
  // The class alone is not enough: the data GUID must match as well before the payload is read in
  // that layout. Data is tested for null before its type is read.
  const BOOLEAN IsDebug =
      Class == EFI_DEBUG_CODE && Data != nullptr && CompareGuid(Data->Type, gEfiStatusCodeDataTypeDebugGuid);
  const BOOLEAN IsAssert = Class == EFI_ERROR_CODE && Value == kAssertValue && Data != nullptr &&
                           CompareGuid(Data->Type, gEfiStatusCodeSpecificDataGuid);
  if (IsDebug || IsAssert) {
    const CHAR8 *Reason = nullptr;
    if (!DecodeRecord(&Line, Type, Value, CallerId, Data, &Reason)) {
      ConsoleTextInit(&Line, Text, sizeof(Text));
      ConsoleTextAppend(&Line, "MALFORMED STATUS CODE (");
      ConsoleTextAppend(&Line, Reason);
      ConsoleTextAppend(&Line, ") ");
      Describe(&Line, Type, Value, Instance, CallerId, Data);
      ConsoleTextAppendChar(&Line, '\n');
    }
  } else {
    ConsoleTextAppend(&Line, "STATUS CODE ");
    Describe(&Line, Type, Value, Instance, CallerId, Data);
    ConsoleTextAppendChar(&Line, '\n');
  }
  // ConsoleLength never exceeds kConsoleBytes - 1 here, so the subtraction cannot wrap. At length
  // 16300 there is room for 83 characters, and a line of 200 is cut to those.
  const UINTN Room = kConsoleBytes - 1 - (UINTN)mReport->ConsoleLength;
  const UINTN Taken = Line.Length < Room ? Line.Length : Room;
  CopyMem(mConsole + mReport->ConsoleLength, Text, Taken);
  mReport->ConsoleLength += Taken;
  // Terminated after every record, so the console can be read as a C string between any two
  // reports.
  mConsole[mReport->ConsoleLength] = '\0';
  // Counts records whose text was cut or no longer fitted, so the count can exceed the lines kept.
  mReport->RecordCount++;
  return EFI_SUCCESS;
}

EFI_STATUS_CODE_PROTOCOL mStatusCode = {ReportStatusCode};

}  // namespace

// Takes the console buffer from Region and links it to Report, which must stay valid as long as
// records arrive. When the region has no room, Report's fields are left as they were.
EFI_STATUS StatusCodeConsoleInit(SHIM_REGION *Region, BOARD_SHIM_PROTOCOL *Report) {
  mReport = Report;
  mConsole = (CHAR8 *)ShimRegionTake(Region, kConsoleBytes);
  if (mConsole == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  mConsole[0] = '\0';
  Report->Console = mConsole;
  Report->ConsoleLength = 0;
  Report->RecordCount = 0;
  return EFI_SUCCESS;
}

// The protocol may be handed out at any time, but calls through it need a successful
// StatusCodeConsoleInit first.
EFI_STATUS_CODE_PROTOCOL *StatusCodeConsoleProtocol() { return &mStatusCode; }
