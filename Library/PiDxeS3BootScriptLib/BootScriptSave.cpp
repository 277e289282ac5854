// The S3 boot script table: placement of entries in each phase of the boot,
// and the control record's life cycle across the lock and runtime
// notifications, with the hand-off into SMM through lock boxes.
//
// The control record is shared by every image that records entries, one
// after another: another image may have grown and moved the table since our
// last call, so every operation reads TableAddress, UsedLength and PageCount
// from the record in use anew and keeps nothing of them.
#include "BuildSettings.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LockBoxLib.h"
#include "Library/PcdLib.h"
#include "Library/PiDxeS3BootScriptLib/BootScriptInternal.h"
#include "Library/PiDxeS3BootScriptLib/BootScriptSites.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "ModuleIdentity.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmPhases.h"

BOOT_SCRIPT_TABLE_CONTROL *mS3BootScriptTablePtr = nullptr;
BOOT_SCRIPT_TABLE_CONTROL *mS3BootScriptSmmCopyPtr = nullptr;
EFI_EVENT mEventDxeSmmReadyToLock = nullptr;
BOOLEAN mS3BootScriptControlCreated = FALSE;
BOOLEAN mS3BootScriptSmmCopyCreated = FALSE;
EFI_SMM_SYSTEM_TABLE2 *mSmst = nullptr;
VOID *mSmmExitBootServicesRegistration = nullptr;
VOID *mSmmLegacyBootRegistration = nullptr;
VOID *mSmmReadyToLockRegistration = nullptr;
EFI_SMRAM_DESCRIPTOR mSmramRanges[kMaxSmramRanges] = {};
UINTN mSmramRangeCount = 0;
BOOLEAN mSmramRangesKnown = FALSE;

VOID S3BootScriptLibResetForTest() {
  mS3BootScriptTablePtr = nullptr;
  mS3BootScriptSmmCopyPtr = nullptr;
  mEventDxeSmmReadyToLock = nullptr;
  mS3BootScriptControlCreated = FALSE;
  mS3BootScriptSmmCopyCreated = FALSE;
  mSmst = nullptr;
  mSmmExitBootServicesRegistration = nullptr;
  mSmmLegacyBootRegistration = nullptr;
  mSmmReadyToLockRegistration = nullptr;
  mSmramRangeCount = 0;
  mSmramRangesKnown = FALSE;
}

namespace {
// The S3 resume executor reads the table with paging off: it and the
// control record must lie below 4 GiB.
constexpr EFI_PHYSICAL_ADDRESS kBelow4GiB = 0xFFFFFFFF;
constexpr UINT32 kPageBytes = 4096;
constexpr UINT32 kTerminatorLength = sizeof(BOOT_SCRIPT_TERMINATOR_ENTRY);
constexpr UINT32 kMaxEntryLength = 255;  // the entry's Length is one byte
// Pages of a new table beyond the configured ones: room for the header and
// the first entries before the first growth.
constexpr UINT16 kExtraPages = 2;
constexpr UINTN kControlRecordPages = 1;
constexpr UINTN kMaxPageCount = 0xFFFF;  // PageCount is 16 bits

UINT8 *TableBytes(UINT64 Address) { return (UINT8 *)(UINTN)Address; }

// The first address above the memory the resume reads with paging off.
constexpr UINT64 kFourGiB = 0x100000000;

// Does [Address, Address + Length) share a byte with one of SMRAM's ranges?
// Address + Length is known not to wrap; a range's own end may.
BOOLEAN OverlapsSmram(UINT64 Address, UINT64 Length) {
  for (UINTN Index = 0; Index < mSmramRangeCount; Index++) {
    UINT64 Start = mSmramRanges[Index].CpuStart;
    UINT64 Size = mSmramRanges[Index].PhysicalSize;
    if (Size == 0 || Start >= Address + Length) {
      continue;
    }
    if (Address < Start || Address - Start < Size) {
      return TRUE;
    }
  }
  return FALSE;
}
}  // namespace

// Before SMM writes through an address that ordinary memory, a setting or a
// lock box's answer gave it, or saves one into a lock box: the whole range
// must lie outside SMRAM, end at or below 4 GiB (the resume reads it with
// paging off) and not wrap. Address 0 is no table and passes. Outside SMM
// there is nothing to guard (every range passes); inside it, with SMRAM's
// ranges unknown, nothing but address 0 does.
BOOLEAN S3BootScriptSmmRangeIsSafe(UINT64 Address, UINT64 Length) {
  if (mSmst == nullptr || Address == 0) {
    return TRUE;
  }
  if (mSmramRangesKnown && Length <= kFourGiB && Address <= kFourGiB - Length && !OverlapsSmram(Address, Length)) {
    return TRUE;
  }
  return S3BootScriptSmmRefuseRange(Address, Length);
}

BOOLEAN S3BootScriptSmmRefuseRange(UINT64 Address, UINT64 Length) {
  DEBUG(DEBUG_ERROR, "S3BootScript: %Lu bytes at 0x%Lx are not outside SMRAM below 4 GiB: refused\n", Length, Address);
  ASSERT_FAIL(kBootScriptSiteSmmRange);
  return FALSE;
}

namespace {
// The table's whole range, reserve included.
BOOLEAN TableIsSafe(const BOOT_SCRIPT_TABLE_CONTROL *Control) {
  return S3BootScriptSmmRangeIsSafe(Control->TableAddress, (UINT64)Control->PageCount * kPageBytes);
}

BOOLEAN RestoreBootTimePartOf(BOOT_SCRIPT_TABLE_CONTROL *Control);

// Boot time: the table grows as needed and carries no terminator; room for
// one always stays below the reserve pages.
UINT8 *PlaceAtBootTime(BOOT_SCRIPT_TABLE_CONTROL *Control, UINT8 EntryLength) {
  if (!TableIsSafe(Control)) {
    return nullptr;  // inside SMM: a table the record points into SMRAM or above 4 GiB
  }
  if (Control->TableAddress == 0) {
    UINTN Pages = (UINTN)PcdBootScriptInitialPages + PcdBootScriptReservePages + kExtraPages;
    EFI_PHYSICAL_ADDRESS Table = kBelow4GiB;
    EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, Pages, &Table);
    ASSERT_EFI_ERROR(Status, kBootScriptSiteCreateTable);
    if (EFI_ERROR(Status)) {
      return nullptr;
    }
    // The header's reserved bytes are left as they are.
    BOOT_SCRIPT_HEADER_ENTRY Header;
    Header.OpCode = BOOT_SCRIPT_TABLE_OPCODE;
    Header.Length = sizeof(BOOT_SCRIPT_HEADER_ENTRY);
    Header.Version = BOOT_SCRIPT_TABLE_VERSION;
    Header.TableLength = 0;
    CopyMem(TableBytes(Table), &Header, offsetof(BOOT_SCRIPT_HEADER_ENTRY, Reserved));
    Control->UsedLength = sizeof(BOOT_SCRIPT_HEADER_ENTRY);
    Control->TableAddress = Table;
    Control->PageCount = (UINT16)Pages;
  }

  // In 64 bits: a record in ordinary memory may say anything, and a sum or
  // difference that wrapped would pass the test and place the entry far
  // outside the pages. A PageCount below the reserve has no boot-time room.
  UINT64 Reserve = PcdBootScriptReservePages;
  UINT64 PageCount = Control->PageCount;
  UINT64 Capacity = PageCount > Reserve ? (PageCount - Reserve) * kPageBytes : 0;
  UINT64 Needed = (UINT64)Control->UsedLength + EntryLength + kTerminatorLength;
  if (Capacity < Needed) {
    // Two pages more than the table holds: one step is enough for any entry
    // of a record this library wrote. One that needs more, or whose used
    // bytes do not lie inside its pages, gets no place.
    UINT64 Pages = PageCount + 2;
    if (Pages > kMaxPageCount || Needed > (Pages - Reserve) * kPageBytes ||
        Control->UsedLength > PageCount * kPageBytes) {
      return nullptr;
    }
    EFI_PHYSICAL_ADDRESS Table = kBelow4GiB;
    EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, Pages, &Table);
    ASSERT_EFI_ERROR(Status, kBootScriptSiteGrowTable);
    if (EFI_ERROR(Status)) {
      return nullptr;
    }
    CopyMem(TableBytes(Table), TableBytes(Control->TableAddress), Control->UsedLength);
    // Not checked: the old pages are ours; if they cannot be freed they are lost, not used.
    (VOID) gBS->FreePages(Control->TableAddress, Control->PageCount);
    Control->TableAddress = Table;
    Control->PageCount = (UINT16)Pages;
  }

  UINT8 *Place = TableBytes(Control->TableAddress) + Control->UsedLength;
  Control->UsedLength += EntryLength;
  return Place;
}

// The terminator behind the used bytes, and the header's TableLength.
VOID WriteTerminator(const BOOT_SCRIPT_TABLE_CONTROL *Control) {
  UINT8 *Table = TableBytes(Control->TableAddress);
  BOOT_SCRIPT_TERMINATOR_ENTRY Terminator;
  Terminator.OpCode = BOOT_SCRIPT_TERMINATE_OPCODE;
  Terminator.Length = kTerminatorLength;
  CopyMem(Table + Control->UsedLength, &Terminator, sizeof(Terminator));
  UINT32 TableLength = Control->UsedLength + kTerminatorLength;
  CopyMem(Table + offsetof(BOOT_SCRIPT_HEADER_ENTRY, TableLength), &TableLength, sizeof(TableLength));
}

// After the lock, inside SMM: no growth (SMRAM is locked, the pages the table
// has are all it gets, reserve included), and a terminator behind every entry
// so that the table is complete at every moment the resume may read it.
UINT8 *PlaceAfterLock(BOOT_SCRIPT_TABLE_CONTROL *Control, UINT8 EntryLength) {
  // No table (address 0) has no room, whatever PageCount says: an entry
  // there would land at UsedLength bytes from address 0.
  if (Control->TableAddress == 0 ||
      (UINT64)Control->UsedLength + EntryLength + kTerminatorLength > (UINT64)Control->PageCount * kPageBytes) {
    return nullptr;
  }
  if (!TableIsSafe(Control)) {
    return nullptr;
  }
  UINT8 *Place = TableBytes(Control->TableAddress) + Control->UsedLength;
  Control->UsedLength += EntryLength;
  WriteTerminator(Control);  // checked above: the table is outside SMRAM and has room for it
  return Place;
}

// The placement for the phase Control's flags name, in the order the phases
// are tested in.
UINT8 *ReserveIn(BOOT_SCRIPT_TABLE_CONTROL *Control, UINT8 EntryLength) {
  if (Control->Locked == 0) {
    return PlaceAtBootTime(Control, EntryLength);
  }
  if (Control->InsideSmm == 0) {
    DEBUG(DEBUG_ERROR, "FATAL ERROR: Set boot script outside SMM after SmmReadyToLock!!!\n");
    return nullptr;
  }
  if (Control->RestoredOnResume == 1) {
    if (!RestoreBootTimePartOf(Control)) {
      return nullptr;  // the flag stays: every placement until a good resume is refused
    }
    Control->RestoredOnResume = 0;
  }
  return PlaceAfterLock(Control, EntryLength);
}
}  // namespace

UINT8 *S3BootScriptReserveEntry(UINT8 EntryLength) {
  BOOT_SCRIPT_TABLE_CONTROL *Control = mS3BootScriptTablePtr;
  if (Control == nullptr) {
    return nullptr;  // the library found or made no record at start-up
  }
  if (mSmst == nullptr || Control == mS3BootScriptSmmCopyPtr) {
    return ReserveIn(Control, EntryLength);
  }
  // Inside SMM before this image's SMM ready-to-lock, the record in use is
  // the shared one, in ordinary memory where any code or device may change
  // it. It is read once into SMRAM, checked and used from there (its flags
  // in the usual order, then the range of whatever it points at), and what
  // the placement changed is written back to it.
  if (!S3BootScriptSmmRangeIsSafe((UINT64)(UINTN)Control, sizeof(*Control))) {
    return nullptr;
  }
  BOOT_SCRIPT_TABLE_CONTROL Staged;
  CopyMem(&Staged, Control, sizeof(Staged));
  UINT8 *Place = ReserveIn(&Staged, EntryLength);
  CopyMem(Control, &Staged, sizeof(Staged));
  return Place;
}

UINT8 *S3BootScriptAppendTerminator() {
  BOOT_SCRIPT_TABLE_CONTROL *Control = mS3BootScriptTablePtr;
  if (Control == nullptr || Control->TableAddress == 0) {
    return nullptr;
  }
  if ((UINT64)Control->UsedLength + kTerminatorLength > (UINT64)Control->PageCount * kPageBytes && mSmst != nullptr) {
    return nullptr;  // inside SMM: the terminator would land past the table's pages
  }
  if (!TableIsSafe(Control)) {
    return nullptr;
  }
  WriteTerminator(Control);
  return TableBytes(Control->TableAddress);
}

VOID S3BootScriptSyncEntryToLockBox(const UINT8 *Entry) {
  BOOT_SCRIPT_TABLE_CONTROL *Control = mS3BootScriptTablePtr;
  if (Control == nullptr) {
    return;
  }
  BOOT_SCRIPT_TABLE_CONTROL Staged;  // read once: the record may be the shared one
  CopyMem(&Staged, Control, sizeof(Staged));
  if (Staged.Locked == 0 || Staged.InsideSmm == 0 || !TableIsSafe(&Staged)) {
    return;
  }
  // The entry and the terminator behind it, inside the table's pages, read
  // once: inside SMM into SMRAM, and the lock box gets that copy, whatever
  // a device writes into the table meanwhile.
  UINT64 Room = (UINT64)Staged.PageCount * kPageBytes;
  UINT64 Offset = (UINT64)(UINTN)Entry - Staged.TableAddress;
  if ((UINT64)(UINTN)Entry < Staged.TableAddress || Offset >= Room) {
    return;
  }
  UINT8 Copy[kMaxEntryLength + kTerminatorLength];
  UINTN Available = Room - Offset < sizeof(Copy) ? (UINTN)(Room - Offset) : sizeof(Copy);
  CopyMem(Copy, Entry, Available);
  UINTN Length = (UINTN)Copy[offsetof(BOOT_SCRIPT_ENTRY_HEAD, Length)] + kTerminatorLength;
  if (Available < sizeof(BOOT_SCRIPT_ENTRY_HEAD) || Length > Available) {
    return;  // the entry would end past the table's pages
  }
  EFI_STATUS Status =
      UpdateLockBox(&gBootScriptDataLockBoxGuid, (UINT32)Offset, mSmst != nullptr ? Copy : Entry, Length);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSyncEntry);
}

namespace {
// FALSE when the table or the boot-time length is refused (reported): then
// nothing is restored or saved, and no entry is placed.
BOOLEAN RestoreBootTimePartOf(BOOT_SCRIPT_TABLE_CONTROL *Control) {
  if (!TableIsSafe(Control)) {
    return FALSE;  // nothing restored into, or saved from, a table SMM may not touch
  }
  // The boot-time part is the header and its terminator at least, inside
  // the table's pages; anything else is not what the runtime save kept.
  UINT64 BootTimeLength = Control->BootTimeLength;
  if (BootTimeLength < sizeof(BOOT_SCRIPT_HEADER_ENTRY) + kTerminatorLength ||
      BootTimeLength > (UINT64)Control->PageCount * kPageBytes) {
    return S3BootScriptSmmRefuseRange(Control->TableAddress, BootTimeLength);
  }
  UINTN Length = Control->BootTimeLength;
  EFI_STATUS Status = RestoreLockBox(&gBootScriptBootTimeLockBoxGuid, TableBytes(Control->TableAddress), &Length);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteRestoreBootTime);
  // Only a table that came back from its lock box goes into the data lock
  // box: what sits in memory otherwise is whatever was written there since
  // the last boot, and the next resume would replay it.
  if (!EFI_ERROR(Status) && Length <= BootTimeLength) {  // never more than the room the restore was given
    Status = UpdateLockBox(&gBootScriptDataLockBoxGuid, 0, TableBytes(Control->TableAddress), Length);
    ASSERT_EFI_ERROR(Status, kBootScriptSiteRestoreUpdate);
  }
  // The next entry goes over the boot-time terminator.
  Control->UsedLength = Control->BootTimeLength - kTerminatorLength;
  return TRUE;
}
}  // namespace

VOID S3BootScriptRestoreBootTimePart() {
  if (mS3BootScriptTablePtr != nullptr) {
    (VOID) RestoreBootTimePartOf(mS3BootScriptTablePtr);  // a refusal is reported where it is made
  }
}

EFI_STATUS S3BootScriptRecordMemWrite(UINT32 Width, UINT64 Address, UINT64 Count, const VOID *Buffer) {
  UINT8 ValueSize = (UINT8)(1u << (Width & 3));
  // One entry holds at most 236 data bytes; a larger request would wrap the
  // one-byte Length and corrupt the table, so it is refused whole.
  if (Count > (kMaxEntryLength - sizeof(BOOT_SCRIPT_MEM_WRITE_ENTRY)) / ValueSize) {
    DEBUG(DEBUG_ERROR, "S3BootScriptRecordMemWrite: %Lu values of %u bytes do not fit in one entry\n", Count,
          (UINT32)ValueSize);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN DataLength = (UINTN)ValueSize * (UINTN)Count;
  UINT8 EntryLength = (UINT8)(sizeof(BOOT_SCRIPT_MEM_WRITE_ENTRY) + DataLength);

  UINT8 *Entry = S3BootScriptReserveEntry(EntryLength);
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOT_SCRIPT_MEM_WRITE_ENTRY Head;
  Head.OpCode = EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE;
  Head.Length = EntryLength;
  Head.Width = Width;
  Head.Count = (UINT32)Count;
  Head.Address = Address;
  CopyMem(Entry, &Head, sizeof(Head));
  CopyMem(Entry + sizeof(Head), Buffer, DataLength);
  S3BootScriptSyncEntryToLockBox(Entry);
  return EFI_SUCCESS;
}

// ---- Life cycle -------------------------------------------------------------------

namespace {
// The table (Control's address and page count) and its address into their
// lock boxes. The address box is saved from AddressField, the record's own
// field, so that the resume writes it back there.
VOID SaveTableToLockBoxes(const BOOT_SCRIPT_TABLE_CONTROL *Control, UINT64 *AddressField) {
  if (!TableIsSafe(Control)) {
    return;  // inside SMM: neither the table nor its address goes into a box
  }
  EFI_STATUS Status = SaveLockBox(&gBootScriptDataLockBoxGuid, TableBytes(Control->TableAddress),
                                  (UINTN)Control->PageCount * kPageBytes);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSaveData);
  Status = SetLockBoxAttributes(&gBootScriptDataLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteDataAttributes);
  Status = SaveLockBox(&gBootScriptHeaderLockBoxGuid, AddressField, sizeof(*AddressField));
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSaveHeader);
  Status = SetLockBoxAttributes(&gBootScriptHeaderLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteHeaderAttributes);
}
}  // namespace

VOID S3BootScriptSaveTableToLockBoxes() {
  SaveTableToLockBoxes(mS3BootScriptTablePtr, &mS3BootScriptTablePtr->TableAddress);
}

VOID EFIAPI S3BootScriptOnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context) {
  if (mS3BootScriptTablePtr == nullptr) {
    return;  // no record to close
  }
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) {
    return;  // not announced yet: the first run right after registration
  }
  if (mS3BootScriptTablePtr->Locked == 1) {
    return;
  }
  (VOID) S3BootScriptAppendTerminator();  // none when nothing was ever recorded: then there is nothing to close
  mS3BootScriptTablePtr->Locked = 1;
  S3BootScriptSaveTableToLockBoxes();
}

namespace {
// The table address the DXE lock saved, restored into SMRAM.
EFI_STATUS RestoreSavedTableAddress(UINT64 *TableAddress) {
  UINTN Length = sizeof(*TableAddress);
  *TableAddress = 0;
  EFI_STATUS Status = RestoreLockBox(&gBootScriptHeaderLockBoxGuid, TableAddress, &Length);
  if (!EFI_ERROR(Status) && Length != sizeof(*TableAddress)) {
    *TableAddress = 0;
    return EFI_COMPROMISED_DATA;  // not what the lock saved: 8 bytes
  }
  return Status;
}

// The table as the DXE lock saved it, written back over its pages; its
// length and the closed table's TableLength give PageCount and UsedLength.
// Nothing of it is read from ordinary memory before the restore has
// rewritten it, and SMM runs alone until it returns.
// A range SMM refuses sets *Refused (reported as such already).
EFI_STATUS RestoreSavedTable(UINT64 TableAddress, UINT16 *PageCount, UINT32 *UsedLength, BOOLEAN *Refused) {
  UINT8 *Table = TableBytes(TableAddress);
  // First with no room: the handler answers the kept length and writes
  // nothing. The lock saved whole pages and closed the table inside them;
  // their range is checked before the restore writes them.
  UINTN Length = 0;
  EFI_STATUS Status = RestoreLockBox(&gBootScriptDataLockBoxGuid, Table, &Length);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_COMPROMISED_DATA;  // a whole table in no room
  }
  const UINTN Kept = Length;
  if (Kept == 0 || Kept % kPageBytes != 0 || Kept / kPageBytes > kMaxPageCount) {
    return EFI_COMPROMISED_DATA;
  }
  if (!S3BootScriptSmmRangeIsSafe(TableAddress, Kept)) {
    *Refused = TRUE;
    return EFI_ACCESS_DENIED;
  }
  Status = RestoreLockBox(&gBootScriptDataLockBoxGuid, Table, &Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Length != Kept) {
    return EFI_COMPROMISED_DATA;  // not the length the handler answered a moment ago
  }
  UINT32 TableLength;
  CopyMem(&TableLength, Table + offsetof(BOOT_SCRIPT_HEADER_ENTRY, TableLength), sizeof(TableLength));
  if (TableLength < sizeof(BOOT_SCRIPT_HEADER_ENTRY) + kTerminatorLength || TableLength > Kept) {
    return EFI_COMPROMISED_DATA;
  }
  *PageCount = (UINT16)(Kept / kPageBytes);
  *UsedLength = TableLength - kTerminatorLength;
  return EFI_SUCCESS;
}

// Does the data box answer that it holds nothing? Asked with no room, so
// the handler writes nothing whatever it holds.
BOOLEAN DataBoxIsMissing() {
  UINT8 NoRoom = 0;
  UINTN Length = 0;
  return RestoreLockBox(&gBootScriptDataLockBoxGuid, &NoRoom, &Length) == EFI_NOT_FOUND;
}

// What the DXE lock would have done, from inside SMM, with the shared record
// read once into SMRAM and checked: the record itself, the table's whole
// range and the terminator's place inside its pages. The table saved is
// what sits in ordinary memory now, since nothing better exists; that is
// reported, and anything refused writes and saves nothing.
VOID CloseSharedTableFromSmm() {
  BOOT_SCRIPT_TABLE_CONTROL *Shared = mS3BootScriptTablePtr;
  if (!S3BootScriptSmmRangeIsSafe((UINT64)(UINTN)Shared, sizeof(*Shared))) {
    return;
  }
  BOOT_SCRIPT_TABLE_CONTROL Staged;
  CopyMem(&Staged, Shared, sizeof(Staged));
  if (!TableIsSafe(&Staged)) {
    return;
  }
  if (Staged.TableAddress != 0) {
    if (Staged.UsedLength < sizeof(BOOT_SCRIPT_HEADER_ENTRY) ||
        (UINT64)Staged.UsedLength + kTerminatorLength > (UINT64)Staged.PageCount * kPageBytes) {
      (VOID) S3BootScriptSmmRefuseRange(Staged.TableAddress + Staged.UsedLength, kTerminatorLength);
      return;  // reported: the terminator would land outside the table
    }
    DEBUG(DEBUG_ERROR, "S3BootScript: no lock box holds the table: SMM saves it from ordinary memory\n");
    WriteTerminator(&Staged);
  }
  Shared->TableAddress = Staged.TableAddress;  // the address box is saved from here: what was checked
  Shared->Locked = 1;
  SaveTableToLockBoxes(&Staged, &Shared->TableAddress);
}

// Fills the SMM copy from what the DXE lock saved into the lock boxes. The
// shared record sits in ordinary memory: code outside SMM that ran since the
// lock may have pointed it anywhere, SMRAM included, so nothing of it is
// taken. When the lock boxes cannot tell, the copy has no table and every
// placement after the lock is refused rather than written anywhere.
VOID FillSmmCopyFromLockBoxes(BOOT_SCRIPT_TABLE_CONTROL *Copy) {
  UINT64 TableAddress = 0;
  EFI_STATUS Status = RestoreSavedTableAddress(&TableAddress);
  if (Status == EFI_NOT_FOUND && DataBoxIsMissing()) {
    // Neither box holds anything: the DXE lock never ran, or both its saves
    // failed. Close and save the table from the shared record, then read
    // back what was saved. Only then: with either box saved, the record in
    // memory is no one's to trust, and closing it would write where it says.
    CloseSharedTableFromSmm();
    Status = RestoreSavedTableAddress(&TableAddress);
  }
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSmmRestoreHeader);
  UINT16 PageCount = 0;
  UINT32 UsedLength = 0;
  if (!EFI_ERROR(Status) && TableAddress != 0) {  // 0: nothing was recorded before the lock
    BOOLEAN Refused = FALSE;
    Status = RestoreSavedTable(TableAddress, &PageCount, &UsedLength, &Refused);
    if (!Refused) {  // a refused range is reported as such already
      ASSERT_EFI_ERROR(Status, kBootScriptSiteSmmRestoreData);
    }
  }
  ZeroMem(Copy, sizeof(BOOT_SCRIPT_TABLE_CONTROL));
  if (!EFI_ERROR(Status)) {
    Copy->TableAddress = TableAddress;
    Copy->UsedLength = UsedLength;
    Copy->PageCount = PageCount;
  }
  Copy->Locked = 1;
  Copy->InsideSmm = 1;
}
}  // namespace

EFI_STATUS EFIAPI S3BootScriptOnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  if (mS3BootScriptTablePtr == mS3BootScriptSmmCopyPtr) {
    return EFI_SUCCESS;
  }
  // The first SMM image to get here fills the copy for all of them; a filled
  // copy means the lock boxes hold the closed table already.
  if (mS3BootScriptSmmCopyPtr->TableAddress == 0) {
    FillSmmCopyFromLockBoxes(mS3BootScriptSmmCopyPtr);
  }
  mS3BootScriptTablePtr = mS3BootScriptSmmCopyPtr;
  return EFI_SUCCESS;
}

VOID S3BootScriptSaveBootTimePart() {
  BOOT_SCRIPT_TABLE_CONTROL *Control = mS3BootScriptTablePtr;
  // The saved table back over memory first: entries are placed in SMRAM's
  // copy of the truth, not in what code outside SMM may have changed.
  EFI_STATUS Status = RestoreLockBox(&gBootScriptDataLockBoxGuid, nullptr, nullptr);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteRestoreData);
  if (!TableIsSafe(Control)) {
    return;  // the boot-time part is not saved from a table SMM may not touch
  }
  Status = SaveLockBox(&gBootScriptBootTimeLockBoxGuid, TableBytes(Control->TableAddress), Control->BootTimeLength);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSaveBootTime);
}

VOID S3BootScriptSaveSmmControl() {
  BOOT_SCRIPT_TABLE_CONTROL *Control = mS3BootScriptTablePtr;
  // Saved with RestoredOnResume set, so the record written back on resume
  // tells the next placement to reset the table first.
  Control->RestoredOnResume = 1;
  EFI_STATUS Status = SaveLockBox(&gBootScriptSmmControlLockBoxGuid, Control, sizeof(BOOT_SCRIPT_TABLE_CONTROL));
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSaveSmmControl);
  Status = SetLockBoxAttributes(&gBootScriptSmmControlLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSmmControlAttributes);
  Control->RestoredOnResume = 0;
}

EFI_STATUS EFIAPI S3BootScriptOnSmmRuntime(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  BOOT_SCRIPT_TABLE_CONTROL *Control = mS3BootScriptTablePtr;
  if (Control == nullptr || Control->RuntimeReached == 1) {
    return EFI_SUCCESS;
  }
  if (Control != mS3BootScriptSmmCopyPtr && !S3BootScriptSmmRangeIsSafe((UINT64)(UINTN)Control, sizeof(*Control))) {
    return EFI_SUCCESS;  // the shared record in use, where SMM may not write
  }
  if (!TableIsSafe(Control)) {
    return EFI_SUCCESS;  // neither the boot-time part nor a record naming that table is saved
  }
  Control->BootTimeLength = Control->UsedLength + kTerminatorLength;
  S3BootScriptSaveBootTimePart();
  Control->RuntimeReached = 1;
  S3BootScriptSaveSmmControl();
  return EFI_SUCCESS;
}

namespace {
EFI_SMM_BASE2_PROTOCOL *LocateSmmBase() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase))) {
    return nullptr;
  }
  return SmmBase;
}

// The first DXE image: a zeroed record in reserved memory below 4 GiB,
// published for the others, and the lock notification.
VOID CreateSharedRecord() {
  EFI_PHYSICAL_ADDRESS Record = kBelow4GiB;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kControlRecordPages, &Record);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteControlAllocate);
  if (EFI_ERROR(Status)) {
    return;  // no record: neither published nor used, and nothing to close at the lock
  }
  mS3BootScriptControlCreated = TRUE;
  Status = LibPcdSetEx64S(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken, Record);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteControlPublish);
  if (EFI_ERROR(Status)) {
    // A record nobody else can find would split the table: the next image
    // would make its own, and only one of them could reach the lock boxes.
    // Not checked: the page was ours a moment ago; if it cannot go back it
    // is lost, not used.
    (VOID) gBS->FreePages(Record, kControlRecordPages);
    mS3BootScriptControlCreated = FALSE;
    return;  // as with no page: neither published nor used, nothing registered
  }
  ZeroMem((VOID *)(UINTN)Record, sizeof(BOOT_SCRIPT_TABLE_CONTROL));
  // In use before the notification's first run: with the lock already
  // announced, that run closes this very record.
  mS3BootScriptTablePtr = (BOOT_SCRIPT_TABLE_CONTROL *)(UINTN)Record;
  VOID *Registration = nullptr;
  mEventDxeSmmReadyToLock = CreateProtocolNotifyEvent(&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK,
                                                      S3BootScriptOnDxeSmmReadyToLock, nullptr, &Registration);
  ASSERT(mEventDxeSmmReadyToLock != nullptr, kBootScriptSiteEventCreated);
}

// SMRAM's ranges, once, from the chipset's SMM access protocol: what SMM
// owns, so that no address from ordinary memory, a setting or a lock box
// steers a write into it. Kept in the image's own data (SMRAM for an SMM
// image), in room for more ranges than a chipset describes; a map that does
// not fit, or no answer, leaves SMRAM unknown, and then SMM writes through
// no table address at all.
VOID TakeSmramRanges() {
  mSmramRangeCount = 0;
  mSmramRangesKnown = FALSE;
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, (VOID **)&Access);
  if (!EFI_ERROR(Status)) {
    UINTN MapSize = sizeof(mSmramRanges);
    Status = Access->GetCapabilities(Access, &MapSize, mSmramRanges);
    if (!EFI_ERROR(Status) && (MapSize > sizeof(mSmramRanges) || MapSize % sizeof(EFI_SMRAM_DESCRIPTOR) != 0)) {
      Status = EFI_COMPROMISED_DATA;  // more than was room for, or part of a descriptor
    }
    if (!EFI_ERROR(Status)) {
      mSmramRangeCount = MapSize / sizeof(EFI_SMRAM_DESCRIPTOR);
      mSmramRangesKnown = TRUE;
    }
  }
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSmramRanges);
}

// The first SMM image: the SMM copy in SMM pool, published for the other SMM
// images, and the runtime notifications, which must run once for all.
BOOT_SCRIPT_TABLE_CONTROL *CreateSmmCopy() {
  BOOT_SCRIPT_TABLE_CONTROL *Copy = nullptr;
  EFI_STATUS Status = mSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_TABLE_CONTROL), (VOID **)&Copy);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSmmCopyAllocate);
  if (EFI_ERROR(Status) || Copy == nullptr) {
    return nullptr;  // neither published nor used
  }
  mS3BootScriptSmmCopyCreated = TRUE;
  Status = LibPcdSetEx64S(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptSmmControlPtrToken, (UINT64)(UINTN)Copy);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteSmmCopyPublish);
  if (EFI_ERROR(Status)) {
    // The next SMM image would make a copy of its own, and two copies placing
    // entries after the lock would write over each other's.
    // Not checked: the block was ours a moment ago; if it cannot go back it
    // is lost, not used.
    (VOID) mSmst->SmmFreePool(Copy);
    mS3BootScriptSmmCopyCreated = FALSE;
    return nullptr;  // as with no pool: neither published nor used
  }
  ZeroMem(Copy, sizeof(BOOT_SCRIPT_TABLE_CONTROL));
  Status = mSmst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, S3BootScriptOnSmmRuntime,
                                            &mSmmExitBootServicesRegistration);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteRegisterExitBoot);
  Status = mSmst->SmmRegisterProtocolNotify(&gSmmLegacyBootProtocolGuid, S3BootScriptOnSmmRuntime,
                                            &mSmmLegacyBootRegistration);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteRegisterLegacyBoot);
  return Copy;
}
}  // namespace

EFI_STATUS S3BootScriptLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BOOLEAN InSmm = FALSE;
  EFI_SMM_BASE2_PROTOCOL *SmmBase = LocateSmmBase();
  if (SmmBase != nullptr) {
    (VOID) SmmBase->InSmm(SmmBase, &InSmm);  // a failed answer leaves FALSE: we run in DXE
  }

  if (!InSmm) {
    UINT64 Record = LibPcdGetEx64(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken);
    if (Record == 0) {
      CreateSharedRecord();
      if (mS3BootScriptTablePtr == nullptr) {
        return EFI_SUCCESS;  // no record: nothing to record into, close or hand over
      }
    } else {
      mS3BootScriptTablePtr = (BOOT_SCRIPT_TABLE_CONTROL *)(UINTN)Record;
    }
    if (LocateSmmBase() == nullptr) {
      return EFI_SUCCESS;
    }
  }

  // Only SMM images get here with no shared record: they never create one,
  // as the resume path must find it in memory that stays outside SMRAM.
  mS3BootScriptTablePtr =
      (BOOT_SCRIPT_TABLE_CONTROL *)(UINTN)LibPcdGetEx64(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken);
  ASSERT(mS3BootScriptTablePtr != nullptr, kBootScriptSiteTablePtrFound);
  if (mS3BootScriptTablePtr == nullptr && InSmm) {
    return EFI_SUCCESS;  // nothing to switch to a copy of: register nothing
  }

  SmmBase = LocateSmmBase();
  if (SmmBase == nullptr) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &mSmst))) {
    mSmst = nullptr;
    return EFI_SUCCESS;  // outside SMM: no SMM system table
  }
  TakeSmramRanges();

  BOOT_SCRIPT_TABLE_CONTROL *Copy = (BOOT_SCRIPT_TABLE_CONTROL *)(UINTN)LibPcdGetEx64(
      &gS3BootScriptTokenSpaceGuid, PcdS3BootScriptSmmControlPtrToken);
  if (Copy == nullptr) {
    Copy = CreateSmmCopy();
    if (Copy == nullptr) {
      return EFI_SUCCESS;  // without a copy, the lock inside SMM would switch to nothing
    }
  }
  mS3BootScriptSmmCopyPtr = Copy;
  EFI_STATUS Status = mSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, S3BootScriptOnSmmReadyToLock,
                                                       &mSmmReadyToLockRegistration);
  ASSERT_EFI_ERROR(Status, kBootScriptSiteRegisterReadyToLock);
  return EFI_SUCCESS;
}

EFI_STATUS S3BootScriptLibDeinitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  DEBUG(DEBUG_INFO, "%a() in %a module\n", "S3BootScriptLibDeinitialize", gModuleBaseName);
  EFI_STATUS Status;
  if (mEventDxeSmmReadyToLock != nullptr) {
    Status = gBS->CloseEvent(mEventDxeSmmReadyToLock);
    ASSERT_EFI_ERROR(Status, kBootScriptSiteCloseEvent);
  }
  if (mSmst != nullptr) {
    if (mSmmExitBootServicesRegistration != nullptr) {
      Status = mSmst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, nullptr,
                                                &mSmmExitBootServicesRegistration);
      ASSERT_EFI_ERROR(Status, kBootScriptSiteCancelExitBoot);
    }
    if (mSmmLegacyBootRegistration != nullptr) {
      Status = mSmst->SmmRegisterProtocolNotify(&gSmmLegacyBootProtocolGuid, nullptr, &mSmmLegacyBootRegistration);
      ASSERT_EFI_ERROR(Status, kBootScriptSiteCancelLegacyBoot);
    }
    if (mSmmReadyToLockRegistration != nullptr) {
      Status = mSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr, &mSmmReadyToLockRegistration);
      ASSERT_EFI_ERROR(Status, kBootScriptSiteCancelReadyToLock);
    }
  }
  if (mS3BootScriptControlCreated) {
    Status = gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)mS3BootScriptTablePtr, kControlRecordPages);
    ASSERT_EFI_ERROR(Status, kBootScriptSiteControlFree);
    Status = LibPcdSetEx64S(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptControlPtrToken, 0);
    ASSERT_EFI_ERROR(Status, kBootScriptSiteControlClear);
  }
  if (mSmst != nullptr && mS3BootScriptSmmCopyCreated) {
    Status = mSmst->SmmFreePool(mS3BootScriptSmmCopyPtr);
    ASSERT_EFI_ERROR(Status, kBootScriptSiteSmmCopyFree);
    Status = LibPcdSetEx64S(&gS3BootScriptTokenSpaceGuid, PcdS3BootScriptSmmControlPtrToken, 0);
    ASSERT_EFI_ERROR(Status, kBootScriptSiteSmmCopyClear);
  }
  return EFI_SUCCESS;
}
