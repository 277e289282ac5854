// A peer driver: stands in for the other images of a real platform that
// record S3 boot script entries beside LegacyInterrupt.efi.
//
// It joins the shared control record the way every boot script recorder
// does, through the PCD protocol's dynamic-ex setting PcdS3BootScriptControlPtr
// (token space gS3BootScriptTokenSpaceGuid, token 0x30000), and places
// memory-write entries exactly as the recorder places boot-time entries: the
// first recording creates the table (reserved pages below 4 GiB: the initial
// and reserve pages of Include/BuildSettings.h and two more, 8 as shipped;
// the 13-byte header), an entry that would leave no room for a terminator
// inside the boot-time pages (all but the reserve pages) grows the table by
// two pages (AllocatePages, the used bytes copied, the old pages freed), and
// no terminator is written. So the real image and the peer share one table, and
// either may move it under the other.
//
// After the DXE SMM ready-to-lock point the shared record reads Locked, and a
// recorder outside SMM is refused: so is the peer ("after the lock, outside
// SMM"). With a record that reads InsideSmm (the SMM copy, named by the
// setting of token 0x30001) the peer places as SMM code does after the lock:
// into the pages the table holds, a terminator behind every entry, and the
// entry with its terminator copied into the data lock box through the SMM
// communication protocol.
//
// The record and the table are the image's memory: the peer touches them only
// after checking that they lie in pages the DXE core has handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Guid/S3BootScriptTable.h"

namespace emu {

// One register write for the peer to record: a boot-script width code and a
// value of that width (one value, count 1).
struct PeerWrite {
  uint64_t address = 0;
  uint32_t width = 0;
  uint64_t value = 0;

  bool operator==(const PeerWrite &) const = default;
};

// A move of the table to more pages.
struct TableGrowth {
  uint64_t old_address;
  uint16_t old_pages;
  uint64_t new_address;
  uint16_t new_pages;
  uint32_t bytes_copied;
};

// The shared control record as it stands, read without faulting, and its
// address; none without a PCD protocol, a setting or readable bytes there.
struct SharedControlRecord {
  uint64_t address;
  BOOT_SCRIPT_TABLE_CONTROL record;
};
std::optional<SharedControlRecord> ReadSharedControlRecord(Platform &platform);

class PeerDriver {
 public:
  // Which record the peer works through: the shared one (a DXE image), or
  // the SMM copy (an SMM image after SMM ready-to-lock).
  enum class Record { Shared, SmmCopy };

  explicit PeerDriver(Platform &platform, Record record = Record::Shared);

  // Places one memory-write entry of `count` values (`values` holds them,
  // count x the width's size bytes). EFI_SUCCESS, or an error with the reason
  // in LastRefusal(): EFI_NOT_STARTED without a PCD protocol or a record (or
  // one outside the core's pages), EFI_OUT_OF_RESOURCES where the recorder
  // refuses too (after the lock outside SMM, no room, no pages) and for a
  // table outside the core's pages, EFI_INVALID_PARAMETER for values that do
  // not fit one entry; a failed lock box update's status after the lock.
  EFI_STATUS RecordMemWrite(uint32_t width, uint64_t address, uint32_t count, std::span<const uint8_t> values);
  EFI_STATUS RecordWrite(const PeerWrite &write);

  const std::string &LastRefusal() const { return last_refusal_; }
  const std::vector<TableGrowth> &Growths() const { return growths_; }

 private:
  BOOT_SCRIPT_TABLE_CONTROL *FindRecord();
  bool Held(uint64_t address, uint64_t length) const;
  EFI_STATUS Refuse(EFI_STATUS status, std::string reason);
  // The place of a new entry, or 0 (the refusal is set).
  uint64_t PlaceAtBootTime(BOOT_SCRIPT_TABLE_CONTROL &record, uint8_t length);
  uint64_t PlaceAfterLock(BOOT_SCRIPT_TABLE_CONTROL &record, uint8_t length);
  EFI_STATUS UpdateDataLockBox(const BOOT_SCRIPT_TABLE_CONTROL &record, uint64_t entry);

  Platform &platform_;
  Record record_;
  std::string last_refusal_;
  std::vector<TableGrowth> growths_;
};

}  // namespace emu
