// The life-cycle report of the probe: what the driver left in the PCD
// settings, the boot script table and the lock boxes, read where a board
// without SMM keeps them, and printed as the platform runner prints them so
// that the two transcripts compare line for line.
#include "Application/PirqProbe/LifeCycle.h"

#include "Guid/MmcfgTable.h"
#include "Guid/S3BootScriptTable.h"
#include "Guid/SmmLockBox.h"
#include "Library/ConsoleTextLib.h"
#include "Protocol/BoardShim.h"
#include "Protocol/Pcd.h"

namespace {

constexpr UINTN kMaxLine = 256;
// The two values go to WritePirq and into the first report line, so they stay in step. 0x0B has
// bit 7 clear and 11 in its low four bits, which the probe's router listing reads as routed to IRQ
// 11; index 3 is its PIRQD.
constexpr UINT8 kWrittenPirq = 3;
constexpr UINT8 kWrittenRoute = 0x0B;
// Bytes of a lock box shown, 16 a line; the rest is counted.
constexpr UINT64 kShownLockBoxBytes = 128;
constexpr UINT64 kBytesPerLine = 16;

// The reports take no parameters and work from these three pointers. LifeCycleBoard sets mShim and
// mPcd, ProbeLifeCycle sets mSystemTable, and none of them is checked again later.
EFI_SYSTEM_TABLE *mSystemTable = nullptr;
const BOARD_SHIM_PROTOCOL *mShim = nullptr;
EFI_PCD_PROTOCOL *mPcd = nullptr;

// One console line that is written when the object goes out of scope. An early return or continue
// therefore still prints what has been gathered so far, and the scope a LINE is declared in
// decides where it lands among the others.
struct LINE {
  CHAR8 Buffer[kMaxLine];
  CONSOLE_TEXT Text;
  explicit LINE(const CHAR8 *Start) {
    ConsoleTextInit(&Text, Buffer, sizeof(Buffer));
    ConsoleTextAppend(&Text, Start);
  }
  ~LINE() { ConsoleWriteLine(mSystemTable, &Text); }
};

// Copies byte by byte, so Offset needs no alignment; boot script entries are packed and often
// start at odd offsets. Nothing is bounds-checked here: the caller must know that sizeof(T) bytes
// are readable at Offset.
template <typename T>
T ReadAt(const UINT8 *Bytes, UINTN Offset) {
  T Value;
  for (UINTN Index = 0; Index < sizeof(T); Index++) {
    ((UINT8 *)&Value)[Index] = Bytes[Offset + Index];
  }
  return Value;
}

// A Length of zero gives TRUE without touching either pointer, so a null setting of size 0 can be
// compared.
BOOLEAN SameBytes(const UINT8 *A, const UINT8 *B, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// "empty", "segment 0 at 0x...", or why segment 0 cannot be resolved.
VOID AppendSegmentMap(CONSOLE_TEXT *Line, const UINT8 *Bytes, UINTN Size) {
  if (Size < sizeof(MMCFG_TABLE_HEADER)) {
    // Even a block too short for the full header counts as empty if it reaches past Length and
    // Length is zero. The size test comes first so that the four bytes at offset 4 are read only
    // when they exist.
    if (Size >= offsetof(MMCFG_TABLE_HEADER, Length) + 4 && ReadAt<UINT32>(Bytes, 4) == 0) {
      ConsoleTextAppend(Line, "empty");
      return;
    }
    ConsoleTextAppendFormat(Line, "%lu bytes, shorter than its header", (UINT64)Size);
    return;
  }
  const auto Header = ReadAt<MMCFG_TABLE_HEADER>(Bytes, 0);
  if (Header.Length == 0) {
    ConsoleTextAppend(Line, "empty");
  } else if (Header.SegMax == 0 || (Header.ValidSegMap & 1) == 0) {
    // Bit 0 of ValidSegMap stands for segment 0. Both fields are printed because either one alone
    // can rule the segment out.
    ConsoleTextAppendFormat(Line, "segment 0 not valid (SegMax %u, ValidSegMap ", (UINT32)Header.SegMax);
    ConsoleTextAppendHex(Line, Header.ValidSegMap, 4);
    ConsoleTextAppendChar(Line, ')');
  } else if (Size < sizeof(MMCFG_TABLE_HEADER) + sizeof(UINT64)) {
    ConsoleTextAppend(Line, "no entry for segment 0");
  } else {
    ConsoleTextAppend(Line, "segment 0 at ");
    // The entries follow the header directly, so the first UINT64 behind it belongs to segment 0.
    // The size check in the branch above guarantees that all eight bytes are there.
    ConsoleTextAppendHex(Line, ReadAt<UINT64>(Bytes, sizeof(MMCFG_TABLE_HEADER)), 1);
  }
}

VOID ReportSegmentMap() {
  const auto *Now = (const UINT8 *)mPcd->GetPtr(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken);
  // A null pointer is given size 0, which keeps the comparison and AppendSegmentMap from reading
  // through it.
  const UINTN Size = Now == nullptr ? 0 : mPcd->GetSize(&gEfiTamrikPkgTokenSpaceGuid, PcdMmcfgTableToken);
  LINE Line("PirqProbe: segment map: ");
  // The sizes are compared first, so SameBytes never runs past the end of the shorter copy.
  if (Size == mShim->SegmentMapSize && SameBytes(Now, mShim->SegmentMapAtStart, Size)) {
    ConsoleTextAppend(&Line.Text, "left as it was, ");
  } else {
    const BOOLEAN WasEmpty = ReadAt<UINT32>(mShim->SegmentMapAtStart, offsetof(MMCFG_TABLE_HEADER, Length)) == 0;
    // Length occupies bytes 4 to 7, hence the minimum of 8 before Now is read.
    const BOOLEAN IsEmpty = Size >= 8 && ReadAt<UINT32>(Now, offsetof(MMCFG_TABLE_HEADER, Length)) == 0;
    ConsoleTextAppend(&Line.Text, WasEmpty && !IsEmpty ? "filled by the image, " : "changed by the image, ");
  }
  AppendSegmentMap(&Line.Text, Now, Size);
}

// kNames is indexed by the width value itself, so its order must follow the enumeration: 2 gives
// Uint32 and 10 gives FillUint32. A new width below the maximum needs a name here, or the lookup
// runs off the array.
const CHAR8 *WidthName(UINT32 Width) {
  static const CHAR8 *const kNames[] = {"Uint8",     "Uint16",     "Uint32",     "Uint64",
                                        "FifoUint8", "FifoUint16", "FifoUint32", "FifoUint64",
                                        "FillUint8", "FillUint16", "FillUint32", "FillUint64"};
  return Width < EfiBootScriptWidthMaximum ? kNames[Width] : "unknown";
}

// The table entry by entry, as the runner decodes it; the first entry it
// cannot read ends the listing with the reason.
VOID ReportBootScriptTable() {
  const UINT64 RecordAddress = mPcd->Get64(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken);
  if (RecordAddress == 0) {
    return;  // no record: the runner prints nothing either
  }
  const auto Record = ReadAt<BOOT_SCRIPT_TABLE_CONTROL>((const UINT8 *)(UINTN)RecordAddress, 0);
  {
    // The inner scope ends this line before the table is looked at, so the record is reported even
    // when it holds no table address.
    LINE Line("boot-script: control record at ");
    ConsoleTextAppendHex(&Line.Text, RecordAddress, 1);
    ConsoleTextAppend(&Line.Text, ": table at ");
    ConsoleTextAppendHex(&Line.Text, Record.TableAddress, 1);
    ConsoleTextAppendFormat(&Line.Text, ", %u pages, %u bytes used, %a", (UINT32)Record.PageCount, Record.UsedLength,
                            Record.Locked != 0 ? "locked" : "open (no terminator before the lock)");
  }
  if (Record.TableAddress == 0) {
    return;
  }
  const auto *Table = (const UINT8 *)(UINTN)Record.TableAddress;
  // Open: the entries in use only; locked: up to and with the terminator.
  const UINT64 Limit = Record.Locked != 0 ? (UINT64)Record.PageCount * 4096 : Record.UsedLength;
  // Offsets in the listing only make sense behind a proper header entry, so both its opcode and
  // its exact length are checked before anything else is decoded.
  const auto Header = ReadAt<BOOT_SCRIPT_HEADER_ENTRY>(Table, 0);
  if (Header.OpCode != BOOT_SCRIPT_TABLE_OPCODE || Header.Length != sizeof(BOOT_SCRIPT_HEADER_ENTRY)) {
    LINE Line("boot-script: malformed: the table does not start with its header entry");
    return;
  }
  {
    LINE Line("boot-script: 0x0000 header version ");
    ConsoleTextAppendFormat(&Line.Text, "%u, table length %u at the last close", (UINT32)Header.Version,
                            Header.TableLength);
  }
  // The condition makes sure a whole entry head lies below Limit before it is read. With a 13-byte
  // header and a 23-byte Uint32 write, the offsets run 0x000D, 0x0024 and so on. An open table
  // simply ends at Limit, with no terminator line.
  for (UINT64 Offset = sizeof(BOOT_SCRIPT_HEADER_ENTRY); Offset + sizeof(BOOT_SCRIPT_ENTRY_HEAD) <= Limit;) {
    const auto Head = ReadAt<BOOT_SCRIPT_ENTRY_HEAD>(Table, (UINTN)Offset);
    LINE Line("boot-script: ");
    ConsoleTextAppendHex(&Line.Text, Offset, 4);
    ConsoleTextAppendChar(&Line.Text, ' ');
    if (Head.OpCode == BOOT_SCRIPT_TERMINATE_OPCODE && Head.Length == sizeof(BOOT_SCRIPT_TERMINATOR_ENTRY)) {
      ConsoleTextAppend(&Line.Text, "terminator");
      return;
    }
    // Only memory writes are decoded; another opcode ends the listing. The minimum length keeps
    // the read of the fixed part inside the entry and makes Offset advance on each pass, so a zero
    // length cannot loop forever. The last test keeps the data bytes within Limit.
    if (Head.OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || Head.Length < sizeof(BOOT_SCRIPT_MEM_WRITE_ENTRY) ||
        Offset + Head.Length > Limit) {
      ConsoleTextAppendFormat(&Line.Text, "malformed: opcode 0x%04X, length %u", (UINT32)Head.OpCode,
                              (UINT32)Head.Length);
      return;
    }
    const auto Write = ReadAt<BOOT_SCRIPT_MEM_WRITE_ENTRY>(Table, (UINTN)Offset);
    ConsoleTextAppendFormat(&Line.Text, "mem-write width %u (%a) count %u at ", Write.Width, WidthName(Write.Width),
                            Write.Count);
    ConsoleTextAppendHex(&Line.Text, Write.Address, 8);
    ConsoleTextAppendChar(&Line.Text, ':');
    // The number of data bytes comes from the entry's length, not from width times count. A length
    // of 23 leaves 4 bytes behind the 19-byte fixed part.
    for (UINTN Index = sizeof(BOOT_SCRIPT_MEM_WRITE_ENTRY); Index < Head.Length; Index++) {
      ConsoleTextAppendFormat(&Line.Text, " %02X", (UINT32)Table[Offset + Index]);
    }
    Offset += Head.Length;
  }
}

// Each name carries its own leading space and an unknown GUID yields an empty string, so the
// caller can append the result unconditionally.
const CHAR8 *LockBoxName(const EFI_GUID &Guid) {
  if (CompareGuid(Guid, gBootScriptDataLockBoxGuid)) {
    return " (boot script table)";
  }
  if (CompareGuid(Guid, gBootScriptHeaderLockBoxGuid)) {
    return " (boot script header)";
  }
  if (CompareGuid(Guid, gBootScriptBootTimeLockBoxGuid)) {
    return " (boot-time part)";
  }
  if (CompareGuid(Guid, gBootScriptSmmControlLockBoxGuid)) {
    return " (SMM control record)";
  }
  return "";
}

VOID ReportLockBoxes() {
  for (UINT64 Index = 0; Index < mShim->LockBoxCount; Index++) {
    const BOARD_SHIM_LOCK_BOX &Box = mShim->LockBoxes[Index];
    LINE Line("boot-script: lock box ");
    ConsoleTextAppendGuid(&Line.Text, &Box.Guid);
    ConsoleTextAppend(&Line.Text, LockBoxName(Box.Guid));
    // The raw attribute value is printed whole, so bits other than restore-in-place, the one that
    // gets a name, still show.
    ConsoleTextAppendFormat(&Line.Text, ": %lu bytes, attributes 0x%lx%a, saved from ", Box.Length, Box.Attributes,
                            (Box.Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0 ? " (restore in place)" : "");
    ConsoleTextAppendHex(&Line.Text, Box.SavedFrom, 1);
  }
}

// A box of 130 bytes gives eight full lines and then "2 bytes past the first 128 not shown"; one
// of 20 bytes gives a line of 16 and a line of 4. An empty box prints nothing and its data pointer
// is not followed.
VOID ReportLockBoxBytes() {
  for (UINT64 Index = 0; Index < mShim->LockBoxCount; Index++) {
    const BOARD_SHIM_LOCK_BOX &Box = mShim->LockBoxes[Index];
    const auto *Data = (const UINT8 *)(UINTN)Box.Data;
    const UINT64 Shown = Box.Length < kShownLockBoxBytes ? Box.Length : kShownLockBoxBytes;
    for (UINT64 Offset = 0; Offset < Shown; Offset += kBytesPerLine) {
      LINE Line("lock-box: ");
      ConsoleTextAppendGuid(&Line.Text, &Box.Guid);
      ConsoleTextAppend(&Line.Text, " bytes ");
      ConsoleTextAppendHex(&Line.Text, Offset, 4);
      ConsoleTextAppendChar(&Line.Text, ':');
      for (UINT64 At = Offset; At < Offset + kBytesPerLine && At < Shown; At++) {
        ConsoleTextAppendFormat(&Line.Text, " %02X", (UINT32)Data[At]);
      }
    }
    if (Box.Length > Shown) {
      LINE Line("lock-box: ");
      ConsoleTextAppendGuid(&Line.Text, &Box.Guid);
      ConsoleTextAppendFormat(&Line.Text, ": %lu bytes past the first %lu not shown", Box.Length - Shown, Shown);
    }
  }
}

VOID ReportMessages() {
  for (UINT64 Index = 0; Index < mShim->MessageCount; Index++) {
    const BOARD_SHIM_MESSAGE &Message = mShim->Messages[Index];
    LINE Line("lock-box: message ");
    CONSOLE_TEXT *Text = &Line.Text;
    ConsoleTextAppendFormat(Text, "%lu: ", Index + 1);
    // A body under four bytes cannot hold a command, so 0 stands in; such a message is caught by
    // the size check on the parameter head below.
    const UINT32 Command = Message.Size >= 4 ? ReadAt<UINT32>(Message.Body, 0) : 0;
    const UINTN Needed = LockBoxParametersSize(Command);
    BOOLEAN Restore = FALSE;
    if (Message.Size < sizeof(LOCK_BOX_PARAMETER_HEADER)) {
      ConsoleTextAppendFormat(Text, "%lu bytes, too short for the parameter head", Message.Size);
    } else if (Needed == 0 || Message.Size < Needed) {
      // A needed size of 0 means the command has no known parameter layout. Those messages, and
      // ones shorter than their layout, are shown by number only, because the branches below read
      // the full structure from the body.
      ConsoleTextAppendFormat(Text, "command %u, %lu bytes", Command, Message.Size);
    } else if (Command == LOCK_BOX_COMMAND_SAVE) {
      const auto P = ReadAt<LOCK_BOX_SAVE_PARAMETERS>(Message.Body, 0);
      ConsoleTextAppend(Text, "save ");
      ConsoleTextAppendGuid(Text, &P.Guid);
      ConsoleTextAppend(Text, ", buffer ");
      ConsoleTextAppendHex(Text, P.Buffer, 1);
      ConsoleTextAppendFormat(Text, ", length %lu", P.Length);
    } else if (Command == LOCK_BOX_COMMAND_SET_ATTRIBUTES) {
      const auto P = ReadAt<LOCK_BOX_SET_ATTRIBUTES_PARAMETERS>(Message.Body, 0);
      ConsoleTextAppend(Text, "set attributes of ");
      ConsoleTextAppendGuid(Text, &P.Guid);
      ConsoleTextAppend(Text, " to ");
      ConsoleTextAppendHex(Text, P.Attributes, 1);
    } else if (Command == LOCK_BOX_COMMAND_UPDATE) {
      const auto P = ReadAt<LOCK_BOX_UPDATE_PARAMETERS>(Message.Body, 0);
      ConsoleTextAppend(Text, "update ");
      ConsoleTextAppendGuid(Text, &P.Guid);
      ConsoleTextAppend(Text, " at offset ");
      ConsoleTextAppendHex(Text, P.Offset, 1);
      ConsoleTextAppend(Text, ", buffer ");
      ConsoleTextAppendHex(Text, P.Buffer, 1);
      ConsoleTextAppendFormat(Text, ", length %lu", P.Length);
    } else {
      // Whatever command is left with a known size is decoded as a restore. If
      // LockBoxParametersSize learns another command, it needs a branch of its own above this one.
      const auto P = ReadAt<LOCK_BOX_RESTORE_PARAMETERS>(Message.Body, 0);
      ConsoleTextAppend(Text, "restore ");
      ConsoleTextAppendGuid(Text, &P.Guid);
      ConsoleTextAppend(Text, ", buffer ");
      ConsoleTextAppendHex(Text, P.Buffer, 1);
      ConsoleTextAppendFormat(Text, ", length %lu", P.Length);
      Restore = TRUE;
    }
    ConsoleTextAppend(Text, ": ");
    // When the message was not handled, the handler's status is shown in place of ReturnStatus.
    // The continue still prints the line, since it ends the scope of Line.
    if (Message.Handled != EFI_SUCCESS) {
      ConsoleTextAppend(Text, "no answer (");
      ConsoleTextAppendStatus(Text, Message.Handled);
      ConsoleTextAppendChar(Text, ')');
      continue;
    }
    ConsoleTextAppendStatus(Text, Message.ReturnStatus);
    // The length returned is shown for a restore that succeeded or whose buffer was too small;
    // with other statuses it is left out.
    if (Restore && (Message.ReturnStatus == EFI_SUCCESS || Message.ReturnStatus == EFI_BUFFER_TOO_SMALL)) {
      ConsoleTextAppendFormat(Text, ", length %lu", Message.RestoreLength);
    }
  }
  if (mShim->MessagesLost != 0) {
    LINE Line("lock-box: ");
    ConsoleTextAppendFormat(&Line.Text, "%lu more messages not kept", mShim->MessagesLost);
  }
}

VOID ReportConsole() {
  {
    // The inner scope writes the heading before the console text goes out directly. Without it,
    // the heading would appear after the text it introduces.
    LINE Line("---- console: ");
    ConsoleTextAppendFormat(&Line.Text, "%lu status code records ----", mShim->RecordCount);
  }
  ConsoleWrite(mSystemTable, mShim->Console, (UINTN)mShim->ConsoleLength);
  LINE Line("---- end ----");
}

}  // namespace

BOOLEAN LifeCycleBoard(EFI_BOOT_SERVICES *BootServices) {
  VOID *Shim = nullptr;
  VOID *Pcd = nullptr;
  // Both protocols are required, and the pointers are stored only once both are found.
  if (EFI_ERROR(BootServices->LocateProtocol(&gBoardShimProtocolGuid, nullptr, &Shim)) ||
      EFI_ERROR(BootServices->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &Pcd))) {
    return FALSE;
  }
  mShim = (const BOARD_SHIM_PROTOCOL *)Shim;
  mPcd = (EFI_PCD_PROTOCOL *)Pcd;
  // The pointers are already set when the revision differs, so callers must go by the return
  // value. The report reads the shim's fields by this revision's layout.
  return mShim->Revision == BOARD_SHIM_PROTOCOL_REVISION;
}

// Call this only after LifeCycleBoard has returned TRUE, and with a router that is not null. The
// system table is stored first because each LINE prints through it.
VOID ProbeLifeCycle(EFI_SYSTEM_TABLE *SystemTable, EFI_LEGACY_INTERRUPT_PROTOCOL *Router) {
  mSystemTable = SystemTable;
  {
    LINE Line("PirqProbe: WritePirq(");
    ConsoleTextAppendFormat(&Line.Text, "%u, 0x%02X): ", (UINT32)kWrittenPirq, (UINT32)kWrittenRoute);
    // The write happens while its line is still being built, before any report reads the state, so
    // the listings below include whatever it changed.
    ConsoleTextAppendStatus(&Line.Text, Router->WritePirq(Router, kWrittenPirq, kWrittenRoute));
  }
  ReportSegmentMap();
  ReportBootScriptTable();
  ReportLockBoxes();
  ReportMessages();
  ReportLockBoxBytes();
  ReportConsole();
}
